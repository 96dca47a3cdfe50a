// The panel's policy command bodies and the authority status as the panel
// reads it.
#include <gtest/gtest.h>

#include "simulation/command.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::simulation;
using namespace std::chrono_literals;

// Five version counters that every command body carries unless a case swaps in a different
// versions object. Decoding maps them in key order onto Versions{3, 1, 1, 1, 1}.
const std::string kExpected = R"({"State":3,"Patch":1,"Profiles":1,"Routes":1,"Handoff":1})";

// Builds a schema-2 command that has every required field. The extra text is spliced in just
// before the closing brace, so a case can add a field or repeat one under another spelling. The
// expected and schema parameters let refusal cases substitute a bad versions object or schema
// number.
std::string body(const std::string& action, const std::string& extra = "", const std::string& expected = kExpected,
                 const std::string& schema = "2") {
    return R"({"schema":)" + schema + R"(,"action":")" + action +
           R"(","actor":"tab-1","id":"s/1","sessionId":"s","deviceId":"d","sequence":1,"expected":)" + expected +
           R"(,"leaseEpoch":0)" + extra + "}";
}

// A release carrying a route decodes in full. authorityCommand takes the node identity from its
// second argument rather than from the command, and the test expects a 30 s lease. A plain arm
// decodes without routeID, because only release demands one.
TEST(SimulationCommand, DecodesTheWholeCommand) {
    auto c = decodeSimulationCommand(body("release", R"(,"routeID":"r1")"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Action, "release");
    EXPECT_EQ(c->RouteID, "r1");
    EXPECT_EQ(c->Expected, (outputpolicy::Versions{3, 1, 1, 1, 1}));
    // The kind and ID come from the decoded command, while NodeID is whatever the caller passes
    // here.
    auto a = authorityCommand(*c, "loopback:127.0.0.1");
    EXPECT_EQ(a.Kind, "release");
    EXPECT_EQ(a.NodeID, "loopback:127.0.0.1");
    EXPECT_EQ(a.LeaseDuration, 30s);
    EXPECT_EQ(a.ID, "s/1");
    EXPECT_TRUE(decodeSimulationCommand(body("arm")).ok());
}

// The whole message is compared, not a prefix, so any change in wording fails the case.
TEST(SimulationCommand, RefusalsSayWhatIsWrong) {
    struct Case {
        std::string name;
        std::string body;
        std::string err;
    };
    // The negative-sequence case appends "sequence":-1 and then cuts the original 13-character
    // "sequence":1, out of the text. Without the cut, the case would be refused as a duplicate
    // field instead of as a bad unsigned integer.
    const std::vector<Case> cases = {
        {"extra key", body("arm", R"(,"x":1)"), "unknown command field"},
        {"case alias", body("arm", R"(,"Action":"arm")"), "duplicate or case-aliased lighting field"},
        {"missing expected",
         R"({"schema":2,"action":"arm","actor":"a","id":"s/1","sessionId":"s","deviceId":"d","sequence":1,"leaseEpoch":0})",
         "explicit command fields required"},
        {"null actor",
         R"({"schema":2,"action":"arm","actor":null,"id":"s/1","sessionId":"s","deviceId":"d","sequence":1,"expected":)" +
             kExpected + R"(,"leaseEpoch":0})",
         "explicit command fields required"},
        {"release without route", body("release"), "explicit command fields required"},
        {"four versions", body("arm", "", R"({"State":3,"Patch":1,"Profiles":1,"Routes":1})"),
         "expected: explicit versions required"},
        {"null version", body("arm", "", R"({"State":3,"Patch":1,"Profiles":1,"Routes":1,"Handoff":null})"),
         "expected: explicit exact version fields required"},
        {"renamed version", body("arm", "", R"({"State":3,"Patch":1,"Profiles":1,"Routes":1,"handoff":1})"),
         "expected: explicit exact version fields required"},
        {"schema 1", body("arm", "", kExpected, "1"), "schema must be 2"},
        {"negative sequence", body("arm", R"(,"sequence":-1)").replace(body("arm").find(R"("sequence":1,)"), 13, ""),
         "sequence: expected an unsigned integer"},
        {"two documents", body("arm") + "{}", "expected one complete lighting JSON document"},
    };
    for (const auto& c : cases) {
        // Each body must be refused; the case name is printed so that a failure identifies the
        // row.
        auto r = decodeSimulationCommand(c.body);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
}

// Leases are written from the monotonic clock: a wall clock stepped back by
// an hour still shows the lease ending 30 s from now.
TEST(SimulationCommand, StatusTimesComeFromTheMonotonicClock) {
    // The first member of Instant is the monotonic reading and the second is the wall reading; now
    // sits 500 s into the monotonic clock.
    const Instant now{std::chrono::seconds(500), std::chrono::seconds(1'800'000'000)};
    outputpolicy::Status s;
    s.Phase = "armed";
    // The stored wall part is an hour behind, yet the expected text shows the lease ending exactly
    // 30 s after now's wall time. The printed time therefore follows the monotonic distance from
    // now, not the stored wall value.
    s.LeaseUntil = Instant{now.mono + 30s, now.wall - 1h + 30s};
    // Its wall part is zero, but it still prints 1.5 s after now's wall time, the same 28.5 s
    // short of LeaseUntil as the monotonic values differ.
    s.StateConfirmedUntil = Instant{now.mono + 1500ms, {}};
    s.ReleasedNodes = {"loopback:127.0.0.2"};
    std::string out;
    json::Writer w(out);
    writeAuthorityStatus(w, s, now);
    // OutputEnabled and PhysicalReady print false. An empty FaultedNodes prints null, while
    // ReleasedNodes prints as an array.
    EXPECT_EQ(out,
              R"({"Mode":"policy-model-loopback-only","OutputEnabled":false,"PhysicalReady":false,"Phase":"armed",)"
              R"("Reason":"","Versions":{"State":0,"Patch":0,"Profiles":0,"Routes":0,"Handoff":0},"Owner":"",)"
              R"("LeaseEpoch":0,"LeaseUntil":"2027-01-15T08:00:30Z","StateConfirmedUntil":"2027-01-15T08:00:01.5Z",)"
              R"("LastSequence":0,"ReviewRequired":false,"ReleasedNodes":["loopback:127.0.0.2"],"FaultedNodes":null})");
    out.clear();
    json::Writer w2(out);
    // A default Status has zero instants, which print as the zero time rather than being offset
    // from now.
    writeAuthorityStatus(w2, outputpolicy::Status{}, now);
    EXPECT_NE(out.find(R"("LeaseUntil":"0001-01-01T00:00:00Z")"), std::string::npos) << out;
}

}  // namespace
