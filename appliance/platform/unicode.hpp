// Text helpers that follow Unicode rather than the C locale: lower-casing,
// white space, and the letter-case-insensitive match of record keys.
#pragma once

#include <string>
#include <string_view>

namespace lumivar::text {

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid bytes give U+FFFD
// and advance by one.
char32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);

// Simple (one code point to one code point) lower-case mapping.
char32_t toLowerRune(char32_t r);
// Lower-cases every code point; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
// ASCII-only lower-casing (for hexadecimal, header names and the like).
std::string asciiLower(std::string_view s);

bool isSpaceRune(char32_t r);
// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Removes ASCII white space (space, tab, CR, LF, VT, FF) at both ends, for
// protocol text where other code points are never white space.
std::string_view trimASCIISpace(std::string_view s);
// Empty after trimming white space.
bool isBlank(std::string_view s);

// True when key names the field `name` (ASCII) ignoring letter case under
// Unicode simple folding: ASCII letters match either case, the Kelvin sign
// matches "k" and the long s matches "s".
bool fieldKeyMatches(std::string_view key, std::string_view name);

// The same test, quick for the common case of a key as long as the name (which
// can only match as plain ASCII).
inline bool fieldKeyMatchesFast(std::string_view key, std::string_view name) {
    if (key.size() == name.size()) {
        for (size_t i = 0; i < key.size(); ++i) {
            char a = key[i], b = name[i];
            if (a == b) continue;
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
            if (a != b) return false;
        }
        return true;
    }
    if (key.size() < name.size()) return false;
    // A longer key can only match through non-ASCII letters.
    for (char c : key)
        if (static_cast<unsigned char>(c) >= 0x80) return fieldKeyMatches(key, name);
    return false;
}

// Equal ignoring letter case under simple folding (identities).
bool equalFold(std::string_view a, std::string_view b);
// The canonical folded form: equalFold(a, b) exactly when
// foldCase(a) == foldCase(b). Useful as a hash key.
std::string foldCase(std::string_view s);

bool isHexDigit(char c);
bool isHex(std::string_view s);

// A UUID text as the show stores identities: 36 characters, "-" at positions
// 9, 14, 19 and 24 (from 1), and an even number of hexadecimal digits once
// every "-" is removed.
bool validUUID(std::string_view s);

}  // namespace lumivar::text
