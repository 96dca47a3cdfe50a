/*
 * Serves embedded files for GET and HEAD with entity tags, modification dates, conditional
 * requests and at most one byte range. serveTree turns a request path into a tree name, refuses
 * names with empty or dot segments, and hands the file to serveFile. serveFile sets the
 * validators, evaluates If-Match or If-Unmodified-Since, then If-None-Match or If-Modified-Since,
 * then Range guarded by If-Range, and finally writes the status, Content-Length and body. The
 * helpers in the anonymous namespace parse tag lists, HTTP dates and Range headers, signalling
 * failure through their return values.
 */
#include "platform/file_server.hpp"

#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

namespace lumivar::http {

namespace {

// Only ASCII letters change, so the result does not depend on the locale.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// Optional whitespace in HTTP is only spaces and tabs.
std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The entity tags of an If-Match / If-None-Match list; "*" stays "*".
std::vector<std::string_view> tagList(std::string_view v) {
    // Empty items and stray commas are skipped, and each tag keeps its quotes and any W/ prefix:
    // W/"a", "b" gives W/"a" and "b". Parsing stops at the first malformed item, keeping the tags
    // found before it.
    std::vector<std::string_view> out;
    while (true) {
        v = trimOWS(v);
        if (v.empty()) break;
        if (v.front() == ',') {
            v.remove_prefix(1);
            continue;
        }
        if (v.front() == '*') {
            out.push_back("*");
            v.remove_prefix(1);
            continue;
        }
        size_t start = 0;
        if (v.substr(0, 2) == "W/") start = 2;
        if (v.size() <= start || v[start] != '"') break;  // malformed: stop here
        size_t close = v.find('"', start + 1);
        if (close == std::string_view::npos) break;
        out.push_back(v.substr(0, close + 1));
        v.remove_prefix(close + 1);
    }
    return out;
}

std::string_view opaque(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

// Strong comparison requires that neither side is weak and that the texts are identical; weakMatch
// ignores W/ on both sides.
bool strongMatch(std::string_view a, std::string_view b) {
    return a.substr(0, 2) != "W/" && b.substr(0, 2) != "W/" && a == b;
}

bool weakMatch(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

// "*" matches any file; when the file has no etag, only "*" can match, since tagList never yields
// an empty tag.
bool anyTag(const std::string& header, std::string_view etag, bool strong) {
    for (std::string_view t : tagList(header)) {
        if (t == "*") return true;
        if (strong ? strongMatch(t, etag) : weakMatch(t, etag)) return true;
    }
    return false;
}

struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
};

// ignore means the whole file is sent with 200, single means one part is sent with 206, and
// unsatisfiable means the answer is 416.
enum class RangeOutcome { ignore, single, unsatisfiable };

// Only plain digits are accepted, and from_chars then rejects values beyond 64 bits, so an
// oversized number makes the whole Range header ignored.
bool parseU64(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

RangeOutcome parseRange(std::string_view header, uint64_t size, ByteRange& chosen) {
    header = trimOWS(header);
    // The unit is compared case-insensitively; any other unit leaves the Range header ignored.
    if (header.size() < 6 || asciiLower(header.substr(0, 6)) != "bytes=") return RangeOutcome::ignore;
    std::string_view rest = header.substr(6);
    std::vector<ByteRange> satisfiable;
    size_t items = 0;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trimOWS(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // Empty items such as those in ", ," are neither counted nor parsed.
        if (item.empty()) continue;
        ++items;
        size_t dash = item.find('-');
        if (dash == std::string_view::npos) return RangeOutcome::ignore;
        std::string_view a = trimOWS(item.substr(0, dash));
        std::string_view b = trimOWS(item.substr(dash + 1));
        ByteRange r;
        if (a.empty()) {
            uint64_t suffix = 0;
            if (!parseU64(b, suffix)) return RangeOutcome::ignore;
            // A zero-length suffix, or any suffix on an empty file, leaves this item
            // unsatisfiable.
            if (suffix == 0 || size == 0) continue;
            // For size 1000, bytes=-300 gives 700-999, and bytes=-5000 gives the whole 0-999.
            r.first = suffix >= size ? 0 : size - suffix;
            r.last = size - 1;
        } else {
            if (!parseU64(a, r.first)) return RangeOutcome::ignore;
            if (b.empty()) {
                r.last = size == 0 ? 0 : size - 1;
            } else {
                if (!parseU64(b, r.last) || r.last < r.first) return RangeOutcome::ignore;
                // A last byte past the end is clamped: for size 1000, bytes=900-5000 gives
                // 900-999.
                if (size > 0 && r.last >= size) r.last = size - 1;
            }
            // A start at or past the end makes the item unsatisfiable, so for an empty file every
            // item is.
            if (r.first >= size) continue;
        }
        satisfiable.push_back(r);
    }
    // "bytes=" with no items is treated as no Range header at all.
    if (items == 0) return RangeOutcome::ignore;
    // The answer is 416 only when no item fits; a single fitting item among unfitting ones is
    // served alone.
    if (satisfiable.empty()) return RangeOutcome::unsatisfiable;
    if (satisfiable.size() > 1) return RangeOutcome::ignore;  // several ranges: send the whole file
    chosen = satisfiable.front();
    return RangeOutcome::single;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
    // A dot counts only inside the last path segment: "a.b/c" has no extension, and "x.JS" is
    // text/javascript because the extension is lowered first.
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const std::string ext = asciiLower(name.substr(dot + 1));
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"xml", "text/xml; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    };
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

// Produces IMF-fixdate in UTC with English names, whatever the locale: 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string formatHTTPDate(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
    // Texts over 64 characters are refused before being copied.
    if (text.size() > 64) return std::nullopt;
    const std::string s(text);
    static const char* const formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    for (const char* f : formats) {
        std::tm tm{};
        const char* end = strptime(s.c_str(), f, &tm);
        // The formats are tried in order, each must consume the whole text, and timegm reads the
        // fields as UTC.
        if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
    }
    return std::nullopt;
}

void serveFile(ResponseWriter& w, const Request& r, const embedded::File& file) {
    const bool head = r.method == "HEAD";
    if (r.method != "GET" && !head) {
        w.header().set("Allow", "GET, HEAD");
        error(w, "Method not allowed", 405);
        return;
    }
    Headers& h = w.header();
    const uint64_t size = file.data.size();
    const bool haveTime = file.modifiedUnix > 0;
    // Validators are set before the preconditions are evaluated, so a 304 answer still carries
    // them.
    if (!file.etag.empty()) h.set("ETag", std::string(file.etag));
    if (haveTime) h.set("Last-Modified", formatHTTPDate(file.modifiedUnix));

    // Preconditions, in the order HTTP evaluates them.
    if (r.headers.has("If-Match")) {
        // If-Match uses strong comparison, while If-Unmodified-Since is consulted only without
        // If-Match and with a known time; an unparsable date is ignored.
        if (!anyTag(r.headers.get("If-Match"), file.etag, true)) {
            error(w, "Precondition failed", 412);
            return;
        }
    } else if (haveTime && r.headers.has("If-Unmodified-Since")) {
        auto since = parseHTTPDate(r.headers.get("If-Unmodified-Since"));
        if (since && file.modifiedUnix > *since) {
            error(w, "Precondition failed", 412);
            return;
        }
    }
    bool notModified = false;
    if (r.headers.has("If-None-Match")) {
        // If-None-Match uses weak comparison and, when present, overrides If-Modified-Since.
        notModified = anyTag(r.headers.get("If-None-Match"), file.etag, false);
    } else if (haveTime && r.headers.has("If-Modified-Since")) {
        auto since = parseHTTPDate(r.headers.get("If-Modified-Since"));
        // A file modified at or before the given second counts as unchanged.
        notModified = since && file.modifiedUnix <= *since;
    }
    if (notModified) {
        // A 304 has no body, so no content headers are sent with it.
        h.erase("Content-Type");
        h.erase("Content-Length");
        w.writeHeader(304);
        return;
    }

    h.set("Accept-Ranges", "bytes");
    h.set("Content-Type", std::string(contentTypeFor(file.path)));

    std::string_view body = file.data;
    int status = 200;
    if (r.headers.has("Range")) {
        bool useRange = true;
        // A quoted or W/ If-Range value must match the etag strongly, so a weak one never matches;
        // any other value must be a date equal to the modification time. On a mismatch the whole
        // file goes out with 200.
        if (r.headers.has("If-Range")) {
            std::string cond(trimOWS(r.headers.get("If-Range")));
            if (!cond.empty() && (cond.front() == '"' || cond.substr(0, 2) == "W/")) {
                useRange = strongMatch(cond, file.etag);
            } else {
                auto at = parseHTTPDate(cond);
                useRange = haveTime && at && *at == file.modifiedUnix;
            }
        }
        ByteRange range;
        RangeOutcome outcome = useRange ? parseRange(r.headers.get("Range"), size, range) : RangeOutcome::ignore;
        if (outcome == RangeOutcome::unsatisfiable) {
            h.set("Content-Range", "bytes */" + std::to_string(size));
            error(w, "Requested range not satisfiable", 416);
            return;
        }
        if (outcome == RangeOutcome::single) {
            status = 206;
            // last is inclusive: the range 0-99 yields 100 bytes.
            body = body.substr(range.first, range.last - range.first + 1);
            h.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(size));
        }
    }
    h.set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    // HEAD gets the same headers, Content-Length included, but no body.
    if (!head && !body.empty()) writeBody(w, body);
}

void serveTree(ResponseWriter& w, const Request& r, const embedded::Tree& tree, std::string_view path) {
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        error(w, "Method not allowed", 405);
        return;
    }
    std::string name(path);
    // A leading slash is dropped, and a folder path, empty or ending in "/", names its index.html:
    // "/docs/" looks up "docs/index.html".
    if (!name.empty() && name.front() == '/') name.erase(name.begin());
    if (name.empty() || name.back() == '/') name += "index.html";
    // Only clean relative paths name files; ".." and "." segments never do.
    const embedded::File* file = nullptr;
    // Names with an empty segment such as "a//b" are refused here as well.
    if (name.find("//") == std::string::npos && name != "." && name != ".." && name.rfind("./", 0) != 0 &&
        name.rfind("../", 0) != 0 && name.find("/./") == std::string::npos && name.find("/../") == std::string::npos) {
        file = tree.find(name);
    }
    if (file == nullptr) {
        error(w, "404 page not found", 404);
        return;
    }
    serveFile(w, r, *file);
}

}  // namespace lumivar::http
