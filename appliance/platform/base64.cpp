/*
 * Encodes bytes as padded standard Base64 and decodes it back, using a decode table built at
 * compile time from the same alphabet string, so the two directions cannot disagree about which
 * character stands for which six bits.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace lumivar {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    // Every byte value starts at -1, meaning not in the alphabet; only the 64 alphabet characters
    // then receive their index.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes becomes four characters: 5 input bytes reserve (5 + 2) / 3
    // * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte yields two characters and "==", and two leftover bytes yield three
    // characters and "=".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') clean += c;
    }
    // The length is checked only after line breaks are removed, so wrapped text still decodes.
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        const bool last = i + 4 == clean.size();
        int pad = 0;
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = clean[i + j];
            if (c == '=') {
                // Padding only at the end of the last group, in its last two places.
                if (!last || j < 2) return std::nullopt;
                ++pad;
                // A padding place still shifts v so the three output bytes stay aligned; pad then
                // decides how many are kept: one "=" drops the last byte and two drop the last
                // two.
                v <<= 6;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            int8_t d = kDecode[static_cast<uint8_t>(c)];
            if (d < 0) return std::nullopt;
            v = (v << 6) | uint32_t(d);
        }
        out += char((v >> 16) & 0xff);
        if (pad < 2) out += char((v >> 8) & 0xff);
        if (pad < 1) out += char(v & 0xff);
    }
    return out;
}

}  // namespace lumivar
