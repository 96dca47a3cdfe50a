// How the live-control commands read their JSON: keys match ignoring letter
// case, null counts as absent (an empty entry inside a list), and a value of
// the wrong type refuses the whole command.
#include <gtest/gtest.h>

#include "lighting/osc_commands.hpp"
#include "lighting/performance.hpp"
#include "live_fixture.hpp"

namespace {

using namespace livetest;

TEST(CommandDecoding, PerformanceCommand) {
    // Keys are matched ignoring case, and null leaves a member at its default: token stays empty
    // and revision stays 0. The null first entry of "values" becomes a default entry with an empty
    // fixtureID and value 0 rather than being dropped, so the list keeps both positions.
    auto c =
        decodePerformanceCommand(R"({"DEVICEID":"d","Action":"move","token":null,"seQuence":3,"revision":null,)"
                                 R"("values":[null,{"FixtureID":"f","ATTRIBUTE":"red","effectID":null,"Value":0.5}]})");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->deviceID, "d");
    EXPECT_EQ(c->action, "move");
    EXPECT_EQ(c->token, "");
    EXPECT_EQ(c->sequence, 3u);
    EXPECT_EQ(c->revision, 0u);
    ASSERT_EQ(c->values.size(), 2u);
    EXPECT_EQ(c->values[0].fixtureID, "");
    EXPECT_EQ(c->values[0].value, 0);
    EXPECT_EQ(c->values[1].fixtureID, "f");
    EXPECT_EQ(c->values[1].attribute, "red");
    EXPECT_EQ(c->values[1].value, 0.5);

    // "VALUES" names the same member as "values", and the later null one replaces the earlier
    // list, leaving it empty.
    auto cleared = decodePerformanceCommand(R"({"values":[{"value":1}],"VALUES":null})");
    ASSERT_TRUE(cleared.ok()) << cleared.error().message();
    EXPECT_TRUE(cleared->values.empty());

    // Each body has one value of the wrong type: a number where a string goes, a fraction or a
    // string where an integer goes, an object or a bare number where a list or entry goes, and
    // 1e400, which is beyond the range of a double. Every one gets the same fixed message.
    for (const char* refused :
         {R"({"token":7})", R"({"sequence":1.5})", R"({"revision":"1"})", R"({"values":{}})", R"({"values":[1]})",
          R"({"values":[{"value":"1"}]})", R"({"values":[{"value":1e400}]})"}) {
        auto r = decodePerformanceCommand(refused);
        ASSERT_FALSE(r.ok()) << refused;
        EXPECT_EQ(r.error().message(), "Invalid performance command") << refused;
    }
}

TEST(CommandDecoding, OSCCommand) {
    auto c = decodeOSCCommand(R"({"ACTION":"cue","cueid":"x","Value":null})");
    ASSERT_TRUE(c.ok()) << c.error().message();
    // A null "Value" leaves value at 0, and "cueid" fills the cue ID despite its case.
    EXPECT_EQ(*c, (osc::oscCommand{"cue", 0, "x"}));
    // When "value" appears twice, the later 1e-2 wins, giving 0.01 rather than 0.25.
    auto v = decodeOSCCommand(R"({"action":"master","value":0.25,"value":1e-2})");
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->value, 0.01);

    for (const char* refused : {R"({"action":1})", R"({"value":"1"})", R"({"value":true})", R"({"cueID":[]})"}) {
        auto r = decodeOSCCommand(refused);
        ASSERT_FALSE(r.ok()) << refused;
        EXPECT_EQ(r.error().message(), "Invalid OSC command") << refused;
    }
}

// The flash command, through its endpoint: unknown members are ignored there.
TEST(CommandDecoding, FlashCommand) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    // Each body already carries the device and token under mixed-case keys, so each call adds only
    // its own action and selection members.
    auto flash = [&](const std::string& members) {
        return f.call("POST", "/api/playback/flash",
                      R"({"DEVICEID":")" + kDevice + R"(","Token":")" + kToken1 + R"(",)" + members + "}");
    };
    // "colour" is not a member the endpoint reads, yet the begin still succeeds and slot 1 goes to
    // full.
    auto begun = flash(R"("ACTION":"begin","fixtureids":[")" + kFix1 + R"("],"colour":"red")");
    EXPECT_EQ(begun.status(), 204) << begun.body();
    EXPECT_EQ(f.slot(1), 255);
    ASSERT_EQ(flash(R"("action":"end")").status(), 204);

    // A null list is an empty one.
    auto none = flash(R"("action":"begin","fixtureIDs":[")" + kFix1 + R"("],"fixtureIDs":null)");
    // The later null "fixtureIDs" replaces the one-fixture list, so the begin is refused as if no
    // fixtures were selected.
    EXPECT_EQ(none.status(), 409);
    EXPECT_EQ(none.body(), "select up to 512 fixtures\n");

    // Wrong types are refused at decoding with 400, before any of the pulse's own 409 checks run.
    for (const std::string& refused : {R"("action":7)", R"("action":"begin","fixtureIDs":[7])"}) {
        auto r = flash(refused);
        EXPECT_EQ(r.status(), 400) << refused;
        EXPECT_EQ(r.body(), "Expected flash command\n") << refused;
    }
}

}  // namespace
