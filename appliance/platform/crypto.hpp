// Password key derivation, hexadecimal decoding and comparisons whose time
// does not depend on where two secrets differ.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace lumivar::crypto {

// PBKDF2 with HMAC-SHA-256 (RFC 8018): the password's bytes as key, salt as
// given (raw bytes), one 32-byte block, as 64 lower-case hexadecimal
// characters.
Result<std::string> pbkdf2Sha256Hex(std::string_view password, std::string_view salt, int iterations);

// The bytes of a hexadecimal text (either letter case); nothing when the text
// has an odd length or a character that is not a hex digit.
std::optional<std::string> hexDecode(std::string_view hex);

// Equal lengths, then every byte compared without stopping early.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace lumivar::crypto
