/*
 * Splits absolute URLs into the fields of parsedURL, rebuilds them as text, and decodes and
 * re-encodes query strings. parseURL cuts away the fragment first, then the scheme, the query and
 * the path, and leaves splitHost to separate the host from the port in what remains. Percent
 * escapes are checked only in the host, path and fragment; the query stays raw until parseQuery
 * decodes it. Sending an address through parseURL, parseQuery, encodeQuery and str rebuilds it
 * without user information or fragment and with its query pairs sorted.
 */
#include "camera/url.hpp"

#include <algorithm>
#include <cctype>

namespace lumivar::camera {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every "%" starts a two-digit hex escape.
bool escapesValid(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // The test i + 2 >= size demands two characters after "%": in "a%4" (size 3), i = 1 gives
        // 3 and fails, while "%41" passes.
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // "+" decodes to a space as in form encoding; a decoded escape may yield any byte, "%00"
        // included.
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool schemeValid(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool splitHost(std::string_view hostport, parsedURL& u) {
    std::string_view rest;
    // A bracketed host takes everything up to the first "]", and only ":" and a port may follow
    // it, e.g. "[fe80::1]:7441" gives host "fe80::1" and port "7441".
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return false;
        u.host = std::string(hostport.substr(1, close - 1));
        u.bracketed = true;
        rest = hostport.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
    } else {
        // Without brackets, the first ":" ends the host, so "a:b:c" leaves the port "b:c", which
        // the digit check then refuses.
        size_t colon = hostport.find(':');
        u.host = std::string(hostport.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon);
        if (u.host.find_first_of("[]") != std::string::npos) return false;
    }
    if (!rest.empty()) {
        u.hasPort = true;
        // An empty port after ":" still sets hasPort.
        u.port = std::string(rest.substr(1));
        if (!std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
    return escapesValid(u.host);
}

}  // namespace

std::optional<parsedURL> parseURL(std::string_view text) {
    for (char c : text) {
        // A control character anywhere, including tab, CR and LF, refuses the whole text.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    parsedURL u;
    // The fragment is cut first at the first "#", so a "#" inside a query or path ends them there.
    size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        u.hasFragment = true;
        u.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || !schemeValid(text.substr(0, sep))) return std::nullopt;
    u.scheme = std::string(text.substr(0, sep));
    std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    text = text.substr(sep + 3);
    // The first "?" ends the authority or path, so the path never holds one.
    size_t q = text.find('?');
    if (q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = std::string(text.substr(q + 1));
        text = text.substr(0, q);
    }
    size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    if (slash != std::string_view::npos) u.path = std::string(text.substr(slash));
    // The last "@" in the authority ends the user information; only the flag is kept, and an "@"
    // in the path is not looked at.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        u.hasUser = true;
        authority = authority.substr(at + 1);
    }
    // The query's escapes are not checked here; parseQuery checks them when it decodes.
    if (!splitHost(authority, u) || !escapesValid(u.path) || !escapesValid(u.fragment)) return std::nullopt;
    return u;
}

// User information and the fragment are not written back.
std::string parsedURL::str() const {
    std::string out = scheme + "://";
    out += bracketed ? "[" + host + "]" : host;
    if (hasPort) out += ":" + port;
    out += path;
    if (hasQuery) out += "?" + query;
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        // A ";" anywhere in a pair refuses the whole query rather than acting as a separator.
        if (pair.find(';') != std::string_view::npos) return std::nullopt;
        // Empty pairs, such as the middle of "a&&b", are skipped; a name with no "=" gets an empty
        // value, and order and duplicates are kept.
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        auto name = unescape(pair.substr(0, eq));
        auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
    // The stable sort keeps the given order among repeated names.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto escape = [](std::string& out, std::string_view s) {
        static const char* hex = "0123456789ABCDEF";
        for (unsigned char c : s) {
            // A space becomes "%20", never "+", and the hex digits are upper-case.
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += char(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Every pair gets "=", even with an empty value: {("b","1 2"),("a","")} gives
        // "a=&b=1%202".
        if (!out.empty()) out += '&';
        escape(out, name);
        out += '=';
        escape(out, value);
    }
    return out;
}

}  // namespace lumivar::camera
