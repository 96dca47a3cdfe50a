// The plan the simulation derives from stored snapshots (versions that follow
// placements and profiles, refusals that keep the last good state) and the
// labelled frames it hands to the loopback transport.
#include <gtest/gtest.h>

#include "simulation/observation.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::simulation;

// kA is spelled in upper case and kB in lower case; the plan keeps kA as given, while the frame
// labels show it lower-cased.
const std::string kDevice = "0123456789abcdef0123456789abcdef";
const std::string kA = "A0000000-0000-4000-8000-000000000001", kB = "a0000000-0000-4000-8000-000000000002";

// A three-channel profile (pan, panFine, dimmer) at the given address on universe 1. dimmerDefault
// changes the profile's content without moving the fixture. At address 10 the fixture fills
// zero-based slots 9 to 11.
std::string fixture(const std::string& id, const std::string& name, int address, int dimmerDefault = 0) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","universe":1,"address":)" + std::to_string(address) +
           R"(,"profile":{"id":"spot","name":"Spot","channels":[{"id":"pan","name":"Pan","defaultValue":0},)"
           R"({"id":"panFine","name":"Pan fine","defaultValue":0},{"id":"dimmer","name":"Dimmer","defaultValue":)" +
           std::to_string(dimmerDefault) + R"(}]},"values":[1,2,3]})";
}

// Joins the fixtures with commas, so an empty list gives "fixtures":[], and leaves every other
// section empty.
std::string patch(const std::vector<std::string>& fixtures) {
    std::string out = R"({"fixtures":[)";
    for (size_t i = 0; i < fixtures.size(); ++i) out += (i ? "," : "") + fixtures[i];
    return out + R"(],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
}

// OutputEnabled keeps its default; the cases that set it to true are refused.
lighting::lightingSnapshot snap(uint64_t revision, std::string p) {
    lighting::lightingSnapshot s;
    s.DeviceID = kDevice;
    s.Revision = revision;
    s.Patch = std::move(p);
    return s;
}

// Two loopback routes on port 16454. reversed swaps their order, so a test can show that route
// order does not matter.
simulationConfig config(bool reversed = false) {
    simulationConfig c{1,
                       {{"r1", 1, net::Endpoint{net::IPv4(127, 0, 0, 1), 16454}, 0},
                        {"r2", 2, net::Endpoint{net::IPv4(127, 0, 0, 2), 16454}, 1}}};
    if (reversed) std::swap(c.Routes[0], c.Routes[1]);
    return c;
}

// A refused plan records a non-fatal failure and yields default Versions, so loops go on comparing
// the remaining steps.
outputpolicy::Versions versions(acceptedSimulationObservation& o, const lighting::lightingSnapshot& s,
                                const simulationConfig& c = config()) {
    auto plan = o.Accept(s, c);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    return plan.ok() ? plan->Versions : outputpolicy::Versions{};
}

// The first acceptance takes State from the revision (4) and starts each other counter at 1;
// Evidence.For carries those four structural counters.
TEST(SimulationObservation, VersionsFollowPlacementsAndProfiles) {
    acceptedSimulationObservation o(kDevice);
    auto first = o.Accept(snap(4, patch({fixture(kA, "One", 10), fixture(kB, "Two", 20)})), config());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->Versions, (outputpolicy::Versions{4, 1, 1, 1, 1}));
    EXPECT_EQ(first->Evidence.For, (outputpolicy::StructuralVersions{1, 1, 1, 1}));
    EXPECT_EQ(first->FixtureIDs, (std::vector<std::string>{kA, kB}));
    ASSERT_EQ(first->Routes.size(), 2u);
    EXPECT_EQ(first->Routes[1].NodeID, "loopback:127.0.0.2");
    EXPECT_EQ(first->Evidence.AttendantRef, "SYNTHETIC harness - NOT real attendance");
    EXPECT_TRUE(outputpolicy::validatePlan(*first).ok());

    struct Step {
        std::string name;
        std::vector<std::string> fixtures;
        outputpolicy::Versions expected;
    };
    // Every step reuses o, so the counters accumulate. A rename or a reorder moves only State. The
    // move from 10 to 11 bumps the second and fifth counters. The dimmer default change bumps the
    // third and fifth. Doing both bumps the second, third and fifth. The fourth stays 1
    // throughout.
    const std::vector<Step> steps = {
        {"rename only", {fixture(kA, "Renamed", 10), fixture(kB, "Two", 20)}, {5, 1, 1, 1, 1}},
        {"other order", {fixture(kB, "Two", 20), fixture(kA, "Renamed", 10)}, {6, 1, 1, 1, 1}},
        {"move", {fixture(kA, "Renamed", 11), fixture(kB, "Two", 20)}, {7, 2, 1, 1, 2}},
        {"profile default", {fixture(kA, "Renamed", 11, 5), fixture(kB, "Two", 20)}, {8, 2, 2, 1, 3}},
        {"both", {fixture(kA, "Renamed", 12, 6), fixture(kB, "Two", 20)}, {9, 3, 3, 1, 4}},
    };
    // Each step's expected State doubles as its revision, so revisions rise from 5 to 9.
    for (const auto& step : steps)
        EXPECT_EQ(versions(o, snap(step.expected.State, patch(step.fixtures))), step.expected) << step.name;
}

TEST(SimulationObservation, RefusalsKeepTheLastGoodState) {
    acceptedSimulationObservation o(kDevice);
    const std::string p = patch({fixture(kA, "One", 10)});
    ASSERT_EQ(versions(o, snap(5, p)).State, 5u);
    // The same bytes answer the stored plan; equal content in another form is accepted.
    EXPECT_EQ(versions(o, snap(5, p)).State, 5u);
    // Surrounding whitespace leaves the canonical content unchanged, so the same revision is still
    // accepted.
    std::string spaced = " " + p + " ";
    EXPECT_EQ(versions(o, snap(5, spaced)).State, 5u);
    EXPECT_EQ(versions(o, snap(5, p), config(true)).State, 5u);  // routes compared sorted by ID

    // A different 32-character device ID.
    auto other = snap(6, p);
    other.DeviceID = std::string(32, 'f');
    auto enabled = snap(6, p);
    enabled.OutputEnabled = true;
    // Only r1's PortAddress changes, and that alone is refused.
    auto changedRoutes = config();
    changedRoutes.Routes[0].PortAddress = 7;
    struct Case {
        std::string name;
        lighting::lightingSnapshot s;
        simulationConfig c;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"regressed", snap(4, p), config(), "regressed accepted state"},
        {"same revision, other content", snap(5, patch({fixture(kA, "Other", 10)})), config(),
         "same accepted revision changed canonical data"},
        {"another device", other, config(), "invalid accepted snapshot envelope"},
        {"output enabled", enabled, config(), "invalid accepted snapshot envelope"},
        {"revision 2^53", snap(9007199254740992ull, p), config(), "invalid accepted snapshot envelope"},
        {"changed routes", snap(6, p), changedRoutes, "test routes immutable; new explicit process/session required"},
    };
    // ASSERT_FALSE stops the test at the first case that is accepted.
    for (const auto& c : cases) {
        auto r = o.Accept(c.s, c.c);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    // None of the refusals replaced the stored snapshot; revision 6, refused above with changed
    // routes, is now accepted with the original routes.
    EXPECT_EQ(o.snapshot()->Revision, 5u);
    EXPECT_EQ(versions(o, snap(6, p)).State, 6u);
}

TEST(SimulationProjection, FramesCarryMechanicalLabels) {
    // Fixture kA at address 10 with values [1,2,3] puts 1 in slot 9 and 3 in slot 11.
    auto frames = projectLoopbackFrames(snap(1, patch({fixture(kA, "One", 10)})));
    ASSERT_TRUE(frames.ok()) << frames.error().message();
    ASSERT_EQ(frames->size(), 1u);
    const auto& f = (*frames)[0];
    EXPECT_EQ(f.Universe, 1);
    EXPECT_EQ(f.Slots[9], 1);
    EXPECT_EQ(f.Slots[11], 3);
    // Only pan and panFine carry a fixture-ID/channel-ID label; the dimmer slot and every other
    // slot stay blank, so exactly two labels exist.
    EXPECT_EQ(f.Mechanical[9], "a0000000-0000-4000-8000-000000000001/pan");
    EXPECT_EQ(f.Mechanical[10], "a0000000-0000-4000-8000-000000000001/panFine");
    EXPECT_EQ(f.Mechanical[11], "");
    EXPECT_EQ(std::count_if(f.Mechanical.begin(), f.Mechanical.end(), [](const auto& m) { return !m.empty(); }), 2);

    // kA covers addresses 10 to 12, so kB starting at 11 overlaps it.
    auto overlap = projectLoopbackFrames(snap(1, patch({fixture(kA, "One", 10), fixture(kB, "Two", 11)})));
    EXPECT_EQ(overlap.error().message(), "overlapping patch cannot enter a transport");
    auto enabled = snap(1, patch({}));
    enabled.OutputEnabled = true;
    EXPECT_EQ(projectLoopbackFrames(enabled).error().message(), "invalid disabled snapshot");
    // An empty patch yields no frames at all rather than an empty frame.
    EXPECT_TRUE(projectLoopbackFrames(snap(1, patch({})))->empty());
}

}  // namespace
