// The OSC codec on hand-made datagrams: what decodes and to what, the limits
// at their boundaries, and encoder output byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "osc/codec.hpp"
#include "osc_bytes.hpp"

namespace {

using lumivar::osc::decodeOSC;
using lumivar::osc::encodeOSC;
using lumivar::osc::oscArgument;
using lumivar::osc::oscMessage;
using lumivar::osc::oscValue;
using osctest::bundle;
using osctest::Bytes;
using osctest::msg;
using osctest::nested;

// Returns the error message, or "(decoded)" on success, so a single EXPECT_EQ covers both
// outcomes.
std::string decodeError(const Bytes& d) {
    auto r = decodeOSC(d.b);
    return r ? std::string("(decoded)") : r.error().message();
}

struct DecodeCase {
    const char* name;
    Bytes datagram;
    std::vector<oscMessage> want;
};

TEST(OSCDecode, AcceptedDatagrams) {
    // Every numeric argument decodes to a double, T and F to 1.0 and 0.0, and a float is widened
    // as it is, so 0.1f stays double(0.1f).
    const std::vector<DecodeCase> cases = {
        {"no arguments", msg("/x", ","), {{"/x", {}}}},
        {"every type",
         msg("/all", ",ifdsTF").i32(-5).f32(0.1f).f64(2.5).str("hé"),
         {{"/all", {-5.0, double(0.1f), 2.5, std::string("hé"), 1.0, 0.0}}}},
        {"T and F take no bytes", msg("/t", ",TFT"), {{"/t", {1.0, 0.0, 1.0}}}},
        {"eight arguments",
         msg("/8", ",iiiiiiii").i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).i32(7).i32(8),
         {{"/8", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}}}},
        {"4-character address padded by four zeros", msg("/abc", ",i").i32(7), {{"/abc", {7.0}}}},
        {"empty string argument", msg("/s", ",s").str(""), {{"/s", {std::string()}}}},
        {"extreme integers",
         msg("/i", ",ii").i32(std::numeric_limits<int32_t>::min()).i32(std::numeric_limits<int32_t>::max()),
         {{"/i", {-2147483648.0, 2147483647.0}}}},
        {"empty bundle", bundle({}), {}},
        {"bundle in order, depth first",
         bundle({msg("/a", ",i").i32(1), bundle({msg("/b", ","), msg("/c", ",F")}), msg("/d", ",T")}),
         {{"/a", {1.0}}, {"/b", {}}, {"/c", {0.0}}, {"/d", {1.0}}}},
        {"message inside four bundles", nested(msg("/deep", ","), 4), {{"/deep", {}}}},
    };
    for (const auto& c : cases) {
        auto got = decodeOSC(c.datagram.b);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(OSCDecode, LimitsAtTheirBoundaries) {
    // 32 messages over nested bundles are fine, a 33rd is not.
    Bytes inner = bundle({msg("/m", ","), msg("/m", ",")});
    Bytes b32;
    // The bundle header is written by hand: "#bundle" with its zero byte, followed by an 8-byte
    // time tag.
    b32.rawText(std::string_view("#bundle\0", 8)).u64(1);
    for (int i = 0; i < 16; ++i) b32.element(inner);
    auto ok = decodeOSC(b32.b);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 32u);
    Bytes b33 = b32;
    // Appending one more message makes 33, counted across all nesting levels.
    b33.element(msg("/m", ","));
    EXPECT_EQ(decodeError(b33), "too many OSC messages");

    // Depth: four enclosing bundles are accepted, five are not, even empty.
    EXPECT_EQ(decodeError(nested(msg("/x", ","), 5)), "OSC bundle too deep");
    // Depth is counted even when the innermost bundle holds no message.
    EXPECT_EQ(decodeError(nested(bundle({}), 5)), "OSC bundle too deep");
    EXPECT_TRUE(decodeOSC(nested(bundle({}), 4).b));

    // Size: 4096 bytes is the largest datagram.
    Bytes big = msg("/" + std::string(4096 - 8 - 1, 'a'), ",");
    ASSERT_EQ(big.size(), 4096u);
    EXPECT_TRUE(decodeOSC(big.b));
    // Here the address is 4092 characters, and its zero byte pushes the padding to 4096, so with
    // the tag the datagram is 4100 bytes.
    Bytes bigger = msg("/" + std::string(4096 - 8 + 3, 'a'), ",");
    ASSERT_EQ(bigger.size(), 4100u);
    EXPECT_EQ(decodeError(bigger), "invalid OSC packet size");
}

TEST(OSCDecode, OneFailureDiscardsTheWholeDatagram) {
    // The first message is valid, but the blob tag in the second makes the whole datagram fail.
    Bytes d = bundle({msg("/ok", ",i").i32(1), msg("/bad", ",b").u32(0)});
    EXPECT_EQ(decodeError(d), "unsupported OSC type");
}

TEST(OSCDecode, ZeroAndNonFiniteNumbers) {
    auto r = decodeOSC(msg("/z", ",fd").f32(-0.0f).f64(-0.0).b);
    ASSERT_TRUE(r);
    // Negative zero is accepted and keeps its sign.
    EXPECT_TRUE(std::signbit(std::get<double>((*r)[0].Arguments[0])));
    // NaN and both infinities are refused both as floats and as doubles.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(decodeError(msg("/f", ",f").f32(float(bad))), "non-finite OSC value");
        EXPECT_EQ(decodeError(msg("/d", ",d").f64(bad)), "non-finite OSC value");
    }
}

TEST(OSCEncode, BytesOfEachValueKind) {
    // A bool goes out as a big-endian int32 of 1 or 0.
    EXPECT_EQ(encodeOSC("/a", true), (std::vector<uint8_t>{'/', 'a', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(encodeOSC("/a", false), (std::vector<uint8_t>{'/', 'a', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 0}));
    // A four-character address takes four zero bytes, because its terminator needs a full padded
    // word.
    EXPECT_EQ(encodeOSC("/abc", 0.5),
              (std::vector<uint8_t>{'/', 'a', 'b', 'c', 0, 0, 0, 0, ',', 'f', 0, 0, 0x3F, 0, 0, 0}));
    // The four-character string "hey!" is likewise followed by four zero bytes.
    EXPECT_EQ(encodeOSC("/s", std::string("hey!")),
              (std::vector<uint8_t>{'/', 's', 0, 0, ',', 's', 0, 0, 'h', 'e', 'y', '!', 0, 0, 0, 0}));
    // No value: no type-tag string at all.
    EXPECT_EQ(encodeOSC("/none"), (std::vector<uint8_t>{'/', 'n', 'o', 'n', 'e', 0, 0, 0}));
    // A text literal is a string, not a bool.
    EXPECT_EQ(encodeOSC("/s", "hey!"), encodeOSC("/s", std::string("hey!")));
}

TEST(OSCEncode, RoundTripsThroughTheDecoder) {
    struct Case {
        oscValue value;
        oscArgument decoded;
    };
    const std::vector<Case> cases = {
        {true, 1.0},
        {false, 0.0},
        {0.25, 0.25},
        {0.1, double(0.1f)},  // rounded to single precision
        {std::string(""), std::string("")},
        {std::string("Cue ✓ 1"), std::string("Cue ✓ 1")},
        {std::string("abc"), std::string("abc")},
    };
    for (const auto& c : cases) {
        // Uses a 10-character address, which the decoder must read back past two bytes of padding.
        auto r = decodeOSC(encodeOSC("/lumivar/x", c.value));
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].Address, "/lumivar/x");
        EXPECT_EQ((*r)[0].Arguments, std::vector<oscArgument>{c.decoded});
    }
    // A zero byte inside a string would leave bad padding behind it: the text
    // goes out up to the zero and the datagram stays well-formed.
    auto r = decodeOSC(encodeOSC("/e", std::string("ab\0cdefg", 8)));
    ASSERT_TRUE(r) << r.error().message();
    // Everything after the zero byte, here "cdefg", is dropped.
    EXPECT_EQ((*r)[0].Arguments, std::vector<oscArgument>{std::string("ab")});
}

}  // namespace
