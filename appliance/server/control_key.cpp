/*
 * Checks dashboard control requests: first a bearer key compared byte by byte with no early exit,
 * then, when an Origin header is present, that it names the request's own scheme and host.
 */
#include "server/control_key.hpp"

#include <string>

#include "platform/unicode.hpp"

namespace lumivar::server {

namespace {

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Different lengths return at once. Only keys of equal length are compared in constant time.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool validScheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool sameOrigin(std::string_view origin, const http::Request& r) {
    size_t sep = origin.find("://");
    // The scheme must be a letter followed by letters, digits, "+", "-" or ".", and then "://".
    if (sep == std::string_view::npos || !validScheme(origin.substr(0, sep))) return false;
    const std::string scheme = text::asciiLower(origin.substr(0, sep));
    if (scheme != (r.tls ? "https" : "http")) return false;
    std::string_view rest = origin.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return false;
    if (end != std::string_view::npos && rest[end] == '/') {
        std::string_view path = rest.substr(end, rest.find_first_of("?#", end) - end);
        if (!path.empty()) return false;
    }
    return authority == r.host();
}

bool authorizeControlKey(http::ResponseWriter& w, const http::Request& r, std::string_view key) {
    const std::string expected = "Bearer " + std::string(key);
    if (!constantTimeEqual(r.headers.get("Authorization"), expected)) {
        http::error(w, "Control key required", 401);
        return false;
    }
    // The key is checked first, so a wrong key gets 401 whatever the Origin says.
    if (r.headers.has("Origin") && !sameOrigin(r.headers.get("Origin"), r)) {
        http::error(w, "Same-origin control only", 403);
        return false;
    }
    return true;
}

}  // namespace lumivar::server
