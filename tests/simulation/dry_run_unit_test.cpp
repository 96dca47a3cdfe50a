// The dry run's pieces that a scenario file cannot reach: the sequence wrap
// (a scenario holds at most 64 commands) and the canonical form of a patch.
#include <gtest/gtest.h>

#include "simulation/dry_run.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::simulation;

TEST(DryRunUnit, SequenceWrapsFrom255To1AndNeverSendsZero) {
    auto run = newLightingDryRun({{"a", 1, "10.0.0.1", 0}});
    ASSERT_TRUE(run.ok()) << run.error().message();
    lighting::lightingSnapshot s;
    s.DeviceID = "0123456789abcdef0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        s.Revision = static_cast<uint64_t>(i);
        ASSERT_FALSE(run->preview(s));
    }
    const auto& packets = run->report().CapturedPackets;
    ASSERT_EQ(packets.size(), 256u);
    EXPECT_EQ(packets[0].Sequence, 1);
    EXPECT_EQ(packets[254].Sequence, 255);
    EXPECT_EQ(packets[255].Sequence, 1);
    // Byte 12 of the packet is the sequence.
    EXPECT_EQ(packets[255].PacketHex.substr(24, 2), "01");
}

TEST(DryRunUnit, CanonicalFormIgnoresSpellingButNotContent) {
    struct Case {
        std::string text;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {R"( {"b" : [1.0, 1e2, -0.5e-7], "a":{"z":null,"\u0061":true}} )",
         R"({"a":{"a":true,"z":null},"b":[1,100,-5e-8]})"},
        {R"({"k":"\u00e9\n","K":1e21,"é":0.1})", "{\"K\":1e+21,\"k\":\"\xc3\xa9\\n\",\"\xc3\xa9\":0.1}"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        auto got = canonicalJSON(c.text);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.canonical) << c.text;
    }
    EXPECT_FALSE(canonicalJSON("[1e999]").ok());
    EXPECT_FALSE(canonicalJSON("{").ok());
}

}  // namespace
