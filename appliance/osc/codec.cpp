/*
 * Decodes and encodes OSC 1.0 datagrams. decodeOSC checks the datagram's size, then
 * parseOSCElement sends the bytes either to parseBundle or to parseMessage, depending on the
 * "#bundle" tag. parseBundle calls parseOSCElement again for each sized element, one level deeper.
 * parseMessage reads the address and type tags through oscString, then each argument. Every reader
 * works on a big-endian span and a running offset, and every message is appended to one shared
 * output vector, so messages come out depth first in wire order. encodeOSC takes the reverse path,
 * building one message with putString and putU32.
 */
#include "osc/codec.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/unicode.hpp"

namespace lumivar::osc {

namespace {

constexpr uint8_t kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};

// Big-endian, like every OSC number; each caller has already checked that four bytes remain at
// pos.
uint32_t readU32(std::span<const uint8_t> b, size_t pos) {
    return (uint32_t(b[pos]) << 24) | (uint32_t(b[pos + 1]) << 16) | (uint32_t(b[pos + 2]) << 8) | uint32_t(b[pos + 3]);
}

uint64_t readU64(std::span<const uint8_t> b, size_t pos) {
    return (uint64_t(readU32(b, pos)) << 32) | readU32(b, pos + 4);
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The text, one zero, then zeros up to a multiple of four.
void putString(std::vector<uint8_t>& out, std::string_view s) {
    // Cutting at the first zero keeps the written text and its terminator in step with what
    // oscString reads back.
    if (auto zero = s.find('\0'); zero != std::string_view::npos) s = s.substr(0, zero);
    out.insert(out.end(), s.begin(), s.end());
    // Always at least one zero: the 3-byte "/ab" gets 1 zero and ends at 4, while the 4-byte
    // "/abc" gets 4 zeros and ends at 8.
    size_t zeros = 4 - s.size() % 4;
    out.insert(out.end(), zeros, 0);
}

Err parseBundle(std::span<const uint8_t> b, int depth, std::vector<oscMessage>& out) {
    // The header is the 8-byte tag plus an 8-byte time tag, and only the time tag value 1 (OSC's
    // "immediately") is accepted. A scheduled bundle is refused rather than run early.
    if (b.size() < 16 || readU64(b, 8) != 1) return Error("only immediate OSC bundles are supported");
    size_t pos = 16;
    while (pos < b.size()) {
        if (b.size() - pos < 4) return Error("truncated OSC bundle");
        uint32_t size = readU32(b, pos);
        pos += 4;
        // The size must be a non-zero multiple of four that fits in what remains, which keeps
        // every nested element aligned as oscString's padding arithmetic requires.
        if (size < 4 || size % 4 != 0 || size > b.size() - pos) return Error("invalid OSC bundle element");
        if (auto e = parseOSCElement(b.subspan(pos, size), depth + 1, out)) return e;
        pos += size;
    }
    return std::nullopt;
}

Err parseMessage(std::span<const uint8_t> b, std::vector<oscMessage>& out) {
    // Checked before each message, so at most kMaxMessages are decoded and one more fails the
    // whole datagram.
    if (out.size() >= kMaxMessages) return Error("too many OSC messages");
    size_t pos = 0;
    auto address = oscString(b, pos);
    if (!address || address->empty() || address->front() != '/') return Error("invalid OSC address");
    auto tags = oscString(b, pos);
    // With kMaxTypeTags at 9, a message carries at most eight arguments.
    if (!tags || tags->empty() || tags->front() != ',' || tags->size() > kMaxTypeTags)
        return Error("invalid OSC type tags");

    oscMessage m;
    m.Address.assign(*address);
    m.Arguments.reserve(tags->size() - 1);
    for (char tag : tags->substr(1)) {
        switch (tag) {
            case 'i':
            case 'f': {
                if (b.size() - pos < 4) return Error("truncated OSC number");
                uint32_t raw = readU32(b, pos);
                pos += 4;
                // 'i' is a signed 32-bit integer and 'f' the bit pattern of a single-precision
                // float; both become a double.
                double v = tag == 'i' ? double(int32_t(raw)) : double(std::bit_cast<float>(raw));
                // Infinity and NaN are refused, so later range checks such as the master's 0 to 1
                // only see real numbers.
                if (!std::isfinite(v)) return Error("non-finite OSC value");
                m.Arguments.emplace_back(v);
                break;
            }
            case 'd': {
                if (b.size() - pos < 8) return Error("truncated OSC number");
                double v = std::bit_cast<double>(readU64(b, pos));
                pos += 8;
                if (!std::isfinite(v)) return Error("non-finite OSC value");
                m.Arguments.emplace_back(v);
                break;
            }
            case 's': {
                auto s = oscString(b, pos);
                if (!s) return s.error();
                m.Arguments.emplace_back(std::string(*s));
                break;
            }
            // T and F carry no payload bytes; they become the numbers 1 and 0.
            case 'T': m.Arguments.emplace_back(1.0); break;
            case 'F': m.Arguments.emplace_back(0.0); break;
            default: return Error("unsupported OSC type");
        }
    }
    // Every byte must be used by the tags; leftover bytes mean the tag string and the payload
    // disagree.
    if (pos != b.size()) return Error("trailing OSC bytes");
    out.push_back(std::move(m));
    return std::nullopt;
}

}  // namespace

Result<std::string_view> oscString(std::span<const uint8_t> bytes, size_t& pos) {
    if (pos >= bytes.size()) return Error("missing OSC string");
    const uint8_t* start = bytes.data() + pos;
    const void* zero = std::memchr(start, 0, bytes.size() - pos);
    if (zero == nullptr) return Error("unterminated OSC string");
    size_t zeroAt = size_t(static_cast<const uint8_t*>(zero) - bytes.data());
    // The next multiple of four strictly after the zero, counted from the span's start, which
    // stays aligned because positions only move in steps of four: a zero at 3 ends at 4, a zero at
    // 4 ends at 8.
    size_t paddedEnd = (zeroAt / 4 + 1) * 4;
    if (paddedEnd > bytes.size()) return Error("truncated OSC padding");
    for (size_t i = zeroAt; i < paddedEnd; ++i) {
        if (bytes[i] != 0) return Error("invalid OSC padding");
    }
    std::string_view text(reinterpret_cast<const char*>(start), zeroAt - pos);
    // Refusing invalid UTF-8 here makes every decoded address, tag string and string argument
    // valid text.
    if (!text::validUTF8(text)) return Error("invalid OSC text");
    pos = paddedEnd;
    return text;
}

Err parseOSCElement(std::span<const uint8_t> element, int depth, std::vector<oscMessage>& out) {
    // depth counts enclosing bundles: a message inside a top-level bundle is at depth 1, and an
    // element at depth 5 is refused.
    if (depth > kMaxBundleDepth) return Error("OSC bundle too deep");
    if (element.size() >= 8 && std::memcmp(element.data(), kBundleTag, 8) == 0) return parseBundle(element, depth, out);
    return parseMessage(element, out);
}

Result<std::vector<oscMessage>> decodeOSC(std::span<const uint8_t> datagram) {
    // The size must be non-zero, at most kMaxDatagram and a multiple of four, the alignment every
    // later read assumes.
    if (datagram.empty() || datagram.size() > kMaxDatagram || datagram.size() % 4 != 0)
        return Error("invalid OSC packet size");
    std::vector<oscMessage> out;
    if (auto e = parseOSCElement(datagram, 0, out)) return *e;
    return out;
}

std::vector<uint8_t> encodeOSC(std::string_view address, const oscValue& value) {
    std::vector<uint8_t> out;
    out.reserve(address.size() + 16);
    putString(out, address);
    // A bool goes out as an integer argument, not as a T or F tag, so the receiver sees 1 or 0.
    if (auto b = std::get_if<bool>(&value)) {
        putString(out, ",i");
        putU32(out, *b ? 1 : 0);
    } else if (auto d = std::get_if<double>(&value)) {
        putString(out, ",f");
        // Narrowing to float loses precision: 0.1 arrives as the nearest single-precision value.
        putU32(out, std::bit_cast<uint32_t>(static_cast<float>(*d)));
    } else if (auto s = std::get_if<std::string>(&value)) {
        putString(out, ",s");
        putString(out, *s);
    }
    return out;
}

}  // namespace lumivar::osc
