// What the address table and the configuration file accept, and to what.
#include <gtest/gtest.h>

#include "osc/command.hpp"
#include "osc/config.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace lumivar::osc;

// Drives four entry points with tables of inputs and expected results. oscCommandFor maps an OSC
// message to a command using the configuration's cue slots. encodeOSCCommand and
// decodeOSCLightingState convert commands and lighting states to and from JSON. loadOSCConfig
// reads osc.json from a data directory, and oscLocalIP decides which address texts count as
// private or loopback. Each failure is printed with its case's address, name or text so the
// failing row can be found.
constexpr const char* kCue1 = "6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11";
constexpr const char* kCue2 = "A1B2C3D4-0000-4000-8000-00000000000F";

TEST(OSCCommandFor, AcceptedMessages) {
    oscConfig config;
    // Slot 2 is empty, so /lumivar/cue/1 maps to kCue1 and /lumivar/cue/3 to kCue2. kCue2 is in
    // upper case to show that a slot's spelling reaches the command unchanged.
    config.cueSlots = {kCue1, "", kCue2};
    struct Case {
        oscMessage message;
        oscCommand want;
    };
    // A 0 argument on blackout/on, blackout/off, sync or a cue recall maps to ignore, while no
    // argument or 1 fires the action. /lumivar/blackout and /lumivar/master pass their value on
    // instead, and +3 names the same slot as 3.
    const std::vector<Case> cases = {
        {{"/lumivar/blackout/on", {}}, {"blackout", 1, ""}},
        {{"/lumivar/blackout/on", {1.0}}, {"blackout", 1, ""}},
        {{"/lumivar/blackout/on", {0.0}}, {"ignore", 0, ""}},
        {{"/lumivar/blackout/off", {}}, {"blackout", 0, ""}},
        {{"/lumivar/blackout/off", {1.0}}, {"blackout", 0, ""}},
        {{"/lumivar/blackout/off", {0.0}}, {"ignore", 0, ""}},
        {{"/lumivar/blackout", {1.0}}, {"blackout", 1, ""}},
        {{"/lumivar/blackout", {0.0}}, {"blackout", 0, ""}},
        {{"/lumivar/master", {0.0}}, {"master", 0, ""}},
        {{"/lumivar/master", {0.37}}, {"master", 0.37, ""}},
        {{"/lumivar/master", {1.0}}, {"master", 1, ""}},
        {{"/lumivar/sync", {}}, {"sync", 0, ""}},
        {{"/lumivar/sync", {1.0}}, {"sync", 1, ""}},
        {{"/lumivar/sync", {0.0}}, {"ignore", 0, ""}},
        {{"/lumivar/cue/1/recall", {}}, {"cue", 1, kCue1}},
        {{"/lumivar/cue/3/recall", {1.0}}, {"cue", 1, kCue2}},
        {{"/lumivar/cue/+3/recall", {1.0}}, {"cue", 1, kCue2}},
        {{"/lumivar/cue/1/recall", {0.0}}, {"ignore", 0, ""}},
        // A cue named by its identity needs no slot; its spelling is kept.
        {{"/lumivar/cue/0A1B2C3D-0000-4000-8000-0000000000AA/recall", {}},
         {"cue", 1, "0A1B2C3D-0000-4000-8000-0000000000AA"}},
        {{"/lumivar/cue/0a1b2c3d-0000-4000-8000-0000000000aa/recall", {0.0}}, {"ignore", 0, ""}},
    };
    for (const auto& c : cases) {
        auto got = oscCommandFor(c.message, config);
        // ASSERT ends the test at the first refused message, since *got would not be valid for it.
        ASSERT_TRUE(got) << c.message.Address << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.message.Address;
    }
}

TEST(OSCCommand, WireForms) {
    // The members come out as action, value, cueID; the value 1 is written without a fraction and
    // an empty cueID is kept.
    EXPECT_EQ(encodeOSCCommand({"master", 0.25, ""}), R"({"action":"master","value":0.25,"cueID":""})");
    EXPECT_EQ(encodeOSCCommand({"cue", 1, kCue1}),
              std::string(R"({"action":"cue","value":1,"cueID":")") + kCue1 + "\"}");

    // The revision is 2^53 + 1, which a double cannot hold, so it compares equal only if read as
    // an unsigned 64-bit integer; the trailing newline must also be accepted.
    auto s = decodeOSCLightingState(
        R"({"master":0.5,"blackout":true,"armed":true,"revision":9007199254740993,)"
        R"("cues":[{"id":"C1","name":"Intro","matches":true},{"id":"c2","name":"Out","matches":false}]})"
        "\n");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s,
              (oscLightingState{0.5, true, true, 9007199254740993u, {{"C1", "Intro", true}, {"c2", "Out", false}}}));
    // Keys match ignoring letter case, unknown members and null are ignored.
    auto loose = decodeOSCLightingState(R"({"Master":0.25,"extra":[1],"cues":null,"armed":null})");
    ASSERT_TRUE(loose) << loose.error().message();
    // Members that are absent or null keep their defaults: blackout and armed false, revision 0
    // and no cues.
    EXPECT_EQ(*loose, (oscLightingState{0.25, false, false, 0, {}}));
    // Refused: a negative or fractional revision, master as text, cues as an object, a numeric
    // matches, a top-level list, a truncated document and empty input.
    for (const char* bad : {R"({"revision":-1})", R"({"revision":1.5})", R"({"master":"1"})", R"({"cues":{}})",
                            R"({"cues":[{"matches":1}]})", R"([])", R"({"master":)", ""}) {
        EXPECT_FALSE(decodeOSCLightingState(bad)) << bad;
    }
}

TEST(OSCConfig, LoadsAndDefaults) {
    support::TempDir dir;
    // No file: disabled, no error.
    auto none = loadOSCConfig(dir.path());
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->enabled);

    struct Case {
        const char* name;
        const char* text;
        oscConfig want;
    };
    // Validation applies only when enabled, which is why the first case may keep a public peer and
    // the Art-Net port. Keys match ignoring case, and also when written with a JSON escape. A
    // later duplicate overrides an earlier one, and a null value keeps what came before. A null
    // list clears an earlier list, and a null list element reads as an empty peer or slot.
    const std::vector<Case> cases = {
        {"disabled configurations are not validated",
         R"({"enabled":false,"listen":"0.0.0.0:6454","peers":[{"address":"8.8.8.8","feedbackPort":1}]})",
         {false, "0.0.0.0:6454", {{"8.8.8.8", 1}}, {}}},
        {"null document", "null", {}},
        {"LAN setup",
         R"({"enabled":true,"listen":"192.168.1.10:9000","peers":[{"address":"192.168.1.20","feedbackPort":9000}],)"
         R"("cueSlots":["6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11",""]})",
         {true, "192.168.1.10:9000", {{"192.168.1.20", 9000}}, {kCue1, ""}}},
        {"keys ignore letter case, last wins, null keeps",
         R"({"ENABLED":true,"listen":"10.0.0.1:9000","Listen":"172.16.0.1:9000","listen":null,)"
         R"("peers":[{"Address":"172.31.255.254","FEEDBACKPORT":65535}]})",
         {true, "172.16.0.1:9000", {{"172.31.255.254", 65535}}, {}}},
        {"IPv4-mapped addresses and eight peers",
         R"({"enabled":true,"listen":"[::ffff:127.0.0.1]:9000","peers":[)"
         R"({"address":"127.0.0.1","feedbackPort":9001},{"address":"::FFFF:127.0.0.2","feedbackPort":9000},)"
         R"({"address":"0:0:0:0:0:ffff:7f00:3","feedbackPort":1024},{"address":"127.0.0.4","feedbackPort":9001},)"
         R"({"address":"127.0.0.5","feedbackPort":9001},{"address":"127.0.0.6","feedbackPort":9001},)"
         R"({"address":"127.0.0.7","feedbackPort":9001},{"address":"127.0.0.8","feedbackPort":9001}]})",
         {true,
          "[::ffff:127.0.0.1]:9000",
          {{"127.0.0.1", 9001},
           {"::FFFF:127.0.0.2", 9000},
           {"0:0:0:0:0:ffff:7f00:3", 1024},
           {"127.0.0.4", 9001},
           {"127.0.0.5", 9001},
           {"127.0.0.6", 9001},
           {"127.0.0.7", 9001},
           {"127.0.0.8", 9001}},
          {}}},
        {"null list elements read as empty ones, a null list clears, escaped keys match",
         R"({"peers":[null,{"address":"10.0.0.2","feedbackPort":null}],"cueSlots":["x"],"CUESLOTS":null,)"
         R"("list\u0065n":"10.0.0.9:9000","enabled":null})",
         {false, "10.0.0.9:9000", {{"", 0}, {"10.0.0.2", 0}}, {}}},
        {"null cue slot", R"({"cueSlots":[null,"y"]})", {false, "", {}, {"", "y"}}},
    };
    for (const auto& c : cases) {
        // Each case rewrites the same osc.json; writeFileTruncate returns an error only when
        // writing fails.
        ASSERT_FALSE(lumivar::files::writeFileTruncate(dir.file("osc.json"), c.text, 0600));
        auto got = loadOSCConfig(dir.path());
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
    auto endpoint = listenEndpoint(cases[4].want);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->str(), "127.0.0.1:9000");
}

TEST(OSCConfig, LocalAddresses) {
    // The accepted cases sit at the edges of 10.x, 172.16–172.31, 192.168.x and 127.x, and are
    // also accepted in IPv4-mapped IPv6 form. IPv6 loopback, unique-local, ::a.b.c.d, link-local,
    // unspecified and public addresses are refused, as is text with a port or a leading zero.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"10.0.0.1", true},     {"10.255.255.255", true},  {"172.16.0.1", true},         {"172.31.255.255", true},
        {"172.32.0.1", false},  {"172.15.255.255", false}, {"192.168.0.1", true},        {"192.169.0.1", false},
        {"127.0.0.1", true},    {"127.255.0.9", true},     {"0.0.0.0", false},           {"8.8.8.8", false},
        {"169.254.1.1", false}, {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},    {"::ffff:c0a8:0101", true},
        {"::1", false},         {"fd00::1", false},        {"::10.0.0.1", false},        {"", false},
        {"10.0.0.1:80", false}, {"010.0.0.1", false},      {"::ffff:10.0.0.1:1", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(oscLocalIP(text), want) << text;
}

}  // namespace
