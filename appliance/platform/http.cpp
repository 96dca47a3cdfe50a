/*
 * Implements the plain HTTP helpers: case-insensitive header storage, the request's authority and
 * capped body reading, plain-text and JSON replies, percent-decoding of paths and query values,
 * and reason phrases. Headers keeps its fields as a vector of pairs in arrival order, and every
 * lookup scans it linearly with equalsIgnoreCase, so repeated names stay until set or erase
 * removes them. The reply helpers set fields through header() before writeHeader and then write
 * through writeBody, which drops write errors.
 */
#include "platform/http.hpp"

#include <algorithm>

namespace lumivar::http {

namespace {

// ASCII only: bytes outside 'A'-'Z', including UTF-8 bytes, are returned unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// -1 marks any non-hex character, which unescape treats as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; plusIsSpace for query components.
bool unescape(std::string_view raw, std::string& out, bool plusIsSpace) {
    // The result is built in a local string, so out stays untouched when decoding fails.
    std::string result;
    result.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // Both i+1 and i+2 must lie inside raw: with "a%4" (size 3, i = 1), 3 >= 3 fails, and
            // a trailing "%" fails the same way.
            if (i + 2 >= raw.size()) return false;  // fewer than two digits follow
            int hi = hexValue(raw[i + 1]);
            int lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // "%2F" gives 2*16+15 = 47, which is '/'; decoded bytes are not checked further, so
            // "%00" yields a NUL byte.
            result.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            result.push_back(' ');
        } else {
            result.push_back(c);
        }
    }
    out = std::move(result);
    return true;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

// The first match in arrival order wins.
std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (equalsIgnoreCase(k, name)) return v;
    }
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
        if (equalsIgnoreCase(k, name)) out.push_back(v);
    }
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    // The first field of that name keeps its place; later ones go.
    auto it =
        std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
        return;
    }
    // With fields A:1, B:2, a:3, set("A", "x") leaves A:x, B:2; remove_if starts just after the
    // kept field, so that field stays in its place.
    it->second = std::move(value);
    auto first = it - fields_.begin();
    fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                                 [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                  fields_.end());
}

void Headers::add(std::string_view name, std::string value) {
    // add never merges, so values() returns repeated fields in the order they were added.
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
        fields_.end());
}

std::string Request::authority() const {
    std::string_view t = target;
    size_t scheme = t.find("://");
    // An origin-form target ("/x"), an empty target, one without "://" and one that starts with
    // "://" all fall back to the Host header.
    if (t.empty() || t.front() == '/' || scheme == std::string_view::npos || scheme == 0) return host();
    t.remove_prefix(scheme + 3);
    std::string_view authority = t.substr(0, t.find_first_of("/?#"));
    // Credentials before "@" are not part of the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(authority);
}

Result<std::string> Request::readBody(size_t cap) {
    std::string out;
    // Without a body source the result is "" and nothing is read.
    if (!body) return out;
    char chunk[16384];
    for (;;) {
        Result<size_t> n = body->read(chunk, sizeof chunk);
        if (!n) return n.error();
        if (*n == 0) break;
        // The check runs before appending, so a body of exactly cap bytes passes; the bytes read
        // so far are dropped on failure.
        if (out.size() + *n > cap) {
            return Error("request body too large", kBodyTooLarge);
        }
        out.append(chunk, *n);
    }
    return out;
}

void error(ResponseWriter& w, std::string_view message, int status) {
    Headers& h = w.header();
    // A Content-Length set earlier would describe a different body than this message, so it is
    // removed.
    h.erase("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    // The fields are set first because the ResponseWriter contract does not send fields set after
    // writeHeader.
    w.writeHeader(status);
    std::string body(message);
    body.push_back('\n');
    writeBody(w, body);
}

void writeBody(ResponseWriter& w, std::string_view body) {
    // See the header: a failed write has no one left to report to.
    (void)w.write(body);
}

void writeJSON(ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    writeBody(w, body);
}

// In paths '+' stays literal; only query components turn it into a space.
bool unescapePath(std::string_view raw, std::string& out) { return unescape(raw, out, false); }

std::string queryValue(std::string_view rawQuery, std::string_view key) {
    while (!rawQuery.empty()) {
        size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        // The last pair has no '&', so the rest becomes empty and ends the loop; "a=1&&b=2" yields
        // "a=1", "" and "b=2", and the empty pair is skipped.
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        // A pair holding ';' is refused whole, like a malformed escape.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // A pair without '=' is a key with the value "": "flag" matches key "flag" and returns "",
        // the same as an absent key.
        size_t eq = pair.find('=');
        std::string k, v;
        // Keys are compared after decoding, so "a%62=1" matches key "ab"; a pair whose key or
        // value fails to decode is skipped and later pairs are still tried.
        if (!unescape(pair.substr(0, eq), k, true)) continue;
        if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), v, true)) continue;
        // The first matching pair wins: "a=1&a=2" gives "1".
        if (k == key) return v;
    }
    return {};
}

std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 511: return "Network Authentication Required";
        // Codes not listed, such as 306 or 599, get an empty phrase.
        default: return "";
    }
}

}  // namespace lumivar::http
