// Cryptographic random identifiers and digests as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace lumivar {

// nBytes from the system's cryptographic random source, two lower-case
// hexadecimal characters per byte, high nibble first.
Result<std::string> randomHex(size_t nBytes);

// Lower-case hexadecimal SHA-256 of text (64 characters).
std::string sha256Hex(std::string_view text);

// Lower-case hexadecimal of bytes, high nibble first.
std::string hexEncode(const unsigned char* data, size_t size);

}  // namespace lumivar
