// Standard Base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivar {

std::string base64Encode(std::string_view bytes);

// Decodes padded standard Base64. Carriage returns and line feeds are
// skipped; any other character outside the alphabet, a missing or misplaced
// "=", or a length that does not fill whole groups gives none.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace lumivar
