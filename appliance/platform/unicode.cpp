/*
 * UTF-8 text helpers built on one decoder and one encoder: decodeRune turns bytes into code
 * points, giving U+FFFD and a one-byte step for anything malformed, and appendRune writes code
 * points back in shortest form. Lower-casing looks code points up in a sorted table of runs, and
 * case folding adds a few hand-mapped letters on top of that lookup. The routines that rebuild
 * text (toLower, foldCase) pass malformed input through as U+FFFD rather than failing. The
 * trimming, comparison and folding routines handle ASCII bytes directly and decode only bytes of
 * 0x80 and above.
 */
#include "platform/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace lumivar::text {
namespace {

// One stretch of the lower-case table: count code points starting at first and stride apart, each
// mapping to itself plus delta.
struct LowerRun {
    uint32_t first;
    int32_t count;
    int32_t delta;
    int32_t stride;
};

constexpr LowerRun kLowerRuns[] = {
#include "platform/unicode_tables.inc"
};

}  // namespace

// The caller must keep i < s.size(), because s[i] is read unchecked; continuation bytes past the
// end count as missing. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and advances i by two.
char32_t decodeRune(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // Payload bits of the k-th byte after the lead, or -1 when that byte is past the end or not of
    // the form 10xxxxxx.
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // Leads C0 and C1 are left out because they could only encode code points below 0x80, which is
    // overlong.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 >= 0) {
            i += 2;
            return ((b0 & 0x1F) << 6) | c1;
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
            // Rejects overlong three-byte forms below 0x800 and the surrogate range, which UTF-8
            // may not carry.
            if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
                i += 3;
                return r;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            // Values below 0x10000 are overlong; values above 0x10FFFF lie beyond Unicode, which
            // an F4 lead with a high continuation byte can produce.
            if (r >= 0x10000 && r <= 0x10FFFF) {
                i += 4;
                return r;
            }
        }
    }
    // Any failure consumes only the lead byte, so the next call resynchronises on the byte that
    // follows.
    ++i;
    return 0xFFFD;
}

// Surrogates and values above 0x10FFFF are written as U+FFFD, so every branch emits well-formed
// UTF-8.
void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        appendRune(out, 0xFFFD);
    }
}

bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t before = i;
        char32_t r = decodeRune(s, i);
        // A genuine U+FFFD in the input decodes over three bytes, so only the one-byte advance
        // marks a malformed sequence.
        if (r == 0xFFFD && i == before + 1) return false;
    }
    return true;
}

char32_t toLowerRune(char32_t r) {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    // Runs are sorted by first code point.
    auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), static_cast<uint32_t>(r),
                               [](uint32_t v, const LowerRun& run) { return v < run.first; });
    // r lies below the first run, so no run can cover it.
    if (it == std::begin(kLowerRuns)) return r;
    const LowerRun& run = *(it - 1);
    // The candidate is the last run whose first is at or below r, and r must also sit on its
    // stride within count steps. With a run such as first 0x100, stride 2, count 24, delta 1, r =
    // 0x104 gives off 4 and index 2, so it maps to 0x105; 0x105 fails the stride test and stays as
    // it is.
    uint32_t off = static_cast<uint32_t>(r) - run.first;
    if (off % run.stride != 0) return r;
    if (off / run.stride >= static_cast<uint32_t>(run.count)) return r;
    // Widened to a signed type so that a negative delta cannot wrap around in unsigned arithmetic.
    return static_cast<char32_t>(static_cast<int64_t>(r) + run.delta);
}

// A malformed byte becomes the three-byte U+FFFD, so the result can be longer than s.
std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            ++i;
            continue;
        }
        appendRune(out, toLowerRune(decodeRune(s, i)));
    }
    return out;
}

// Bytes of 0x80 and above are copied unchanged, so UTF-8 sequences survive intact.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimASCIISpace(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    // For text that is empty or all white space this returns an empty view, avoiding a substr from
    // npos.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t i = start;
        // Malformed bytes decode to U+FFFD, which is not space, so trimming stops at them.
        char32_t r = decodeRune(s, i);
        if (!isSpaceRune(r)) break;
        start = i;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
        size_t i = b;
        char32_t r = decodeRune(s, i);
        // When the decode stops short of end, the tail is malformed; it is kept whole rather than
        // split.
        if (i != end || !isSpaceRune(r)) break;
        end = b;
    }
    return s.substr(start, end - start);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Walks key by code point and name by byte. One name letter can consume three key bytes (the
// Kelvin sign) or two (the long s), so a matching key can be longer than the name.
bool fieldKeyMatches(std::string_view key, std::string_view name) {
    size_t i = 0, j = 0;
    while (i < key.size() && j < name.size()) {
        auto b = static_cast<unsigned char>(key[i]);
        char n = name[j];
        char nl = (n >= 'A' && n <= 'Z') ? static_cast<char>(n + 32) : n;
        if (b < 0x80) {
            char kl = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            if (kl != nl) return false;
            ++i;
        } else {
            char32_t r = decodeRune(key, i);
            if (r == 0x212A) {  // KELVIN SIGN folds with k
                if (nl != 'k') return false;
            } else if (r == 0x17F) {  // LATIN SMALL LETTER LONG S folds with s
                if (nl != 's') return false;
            } else {
                // Any other non-ASCII code point, malformed bytes included, cannot equal a letter
                // of an ASCII name.
                return false;
            }
        }
        ++j;
    }
    // Both strings must be used up, so a mere prefix match fails.
    return i == key.size() && j == name.size();
}

namespace {
// The canonical member of a rune's simple-folding orbit, enough to compare:
// lower-case, with the few runes whose orbit has no lower-case partner mapped
// by hand.
char32_t foldRune(char32_t r) {
    // The Kelvin sign and the long s go to their ASCII partners, the Ohm sign to small omega and
    // capital sharp s to ß; toLowerRune maps everything else.
    switch (r) {
        case 0x212A: return 'k';
        case 0x17F: return 's';
        case 0x2126: return 0x3C9;
        case 0x1E9E: return 0xDF;
        default: return toLowerRune(r);
    }
}
}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[j]);
        // The fast path applies only when both bytes are ASCII. A mix such as k against the Kelvin
        // sign decodes both sides so that folding can join them.
        if (ca < 0x80 && cb < 0x80) {
            if (ca != cb) {
                char la = static_cast<char>(ca >= 'A' && ca <= 'Z' ? ca + 32 : ca);
                char lb = static_cast<char>(cb >= 'A' && cb <= 'Z' ? cb + 32 : cb);
                if (la != lb) return false;
            }
            ++i;
            ++j;
            continue;
        }
        // Each side advances by its own sequence length, so i and j can drift apart in bytes.
        if (foldRune(decodeRune(a, i)) != foldRune(decodeRune(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view s) {
    std::string out(s);
    size_t i = 0;
    // Lower-cases the leading ASCII run in place; a wholly ASCII string is returned without any
    // decoding.
    for (; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 0x80) break;
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
    }
    if (i == out.size()) return out;
    // Folding can change byte length (the three-byte Kelvin sign becomes a one-byte k), so the
    // rest is rebuilt from s rather than rewritten in place.
    out.resize(i);
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        appendRune(out, foldRune(decodeRune(s, i)));
    }
    return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty text passes, since there is no character to reject.
bool isHex(std::string_view s) {
    for (char c : s)
        if (!isHexDigit(c)) return false;
    return true;
}

bool validUUID(std::string_view s) {
    if (s.size() != 36) return false;
    // These are zero-based positions.
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    size_t hex = 0;
    for (char c : s) {
        if (c == '-') continue;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
        ++hex;
    }
    return hex % 2 == 0;
}

}  // namespace lumivar::text
