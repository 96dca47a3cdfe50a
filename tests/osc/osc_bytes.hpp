// Hand-made OSC datagrams for the tests: strings with their padding, numbers
// in network order, messages and bundles.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace osctest {

struct Bytes {
    std::vector<uint8_t> b;

    // The text, a zero and zeros up to a multiple of four.
    Bytes& str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        b.insert(b.end(), 4 - s.size() % 4, 0);
        return *this;
    }
    Bytes& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    Bytes& rawText(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
        return *this;
    }
    Bytes& i32(int32_t v) { return u32(uint32_t(v)); }
    Bytes& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
    Bytes& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    Bytes& f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
    // A bundle element: its size, then its bytes.
    Bytes& element(const Bytes& e) {
        u32(uint32_t(e.b.size()));
        b.insert(b.end(), e.b.begin(), e.b.end());
        return *this;
    }
    size_t size() const { return b.size(); }
};

// A message header: address and type tags, arguments to be appended.
inline Bytes msg(std::string_view address, std::string_view tags) {
    Bytes m;
    m.str(address).str(tags);
    return m;
}

// A bundle with the given time tag and elements.
inline Bytes bundle(std::initializer_list<Bytes> elements, uint64_t timeTag = 1) {
    Bytes m;
    m.rawText(std::string_view("#bundle\0", 8)).u64(timeTag);
    for (const auto& e : elements) m.element(e);
    return m;
}

// A message wrapped in `levels` nested bundles.
inline Bytes nested(const Bytes& inner, int levels) {
    Bytes m = inner;
    for (int i = 0; i < levels; ++i) m = bundle({m});
    return m;
}

}  // namespace osctest
