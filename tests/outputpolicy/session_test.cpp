// The output authority session driven by an explicit clock: plan checks,
// the lease, arming and its prerequisites, the command order, observations
// and the permanent marks that only a new session clears.
#include <gtest/gtest.h>

#include "outputpolicy/session.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::outputpolicy;
using namespace std::chrono_literals;

const std::string kDigestA(64, 'a'), kDigestB(64, 'b');
std::string kPrerequisitesText() {
    return "durable state and version-bound profile/handoff/envelope/stop/attendance references required";
}
const Instant kStart{std::chrono::seconds(1000), std::chrono::seconds(1'700'000'000)};

net::Endpoint at(const char* address, uint16_t port) { return net::Endpoint{*net::parseIPv4(address), port}; }

Route route(std::string id, std::string node, const char* address, uint16_t port = 6454, int64_t portAddress = 0) {
    return Route{std::move(id), std::move(node), 1, at(address, port), portAddress};
}

Plan plan() {
    Plan p;
    p.Versions = {1, 2, 3, 4, 5};
    p.FixtureManifestDigest = kDigestA;
    p.ProfileManifestDigest = kDigestB;
    p.FixtureIDs = {"f1", "f2"};
    p.Routes = {route("r1", "node-1", "127.0.0.1")};
    p.Evidence = {p.Versions.Structural(), "profiles", "handoff", "envelope", "stop", "attendant"};
    return p;
}

struct OutputPolicySession : ::testing::Test {
    std::unique_ptr<Session> session;
    Instant now = kStart;
    uint64_t sequence = 0;

    void SetUp() override { start(plan()); }
    void start(const Plan& p) {
        auto s = Session::NewSession("s1", "dev", p, now);
        ASSERT_TRUE(s.ok()) << s.error().message();
        session = std::move(*s);
        sequence = 0;
    }
    Command command(std::string kind, std::string actor = "alice") {
        Command c;
        c.Sequence = sequence + 1;
        c.ID = "s1/" + std::to_string(c.Sequence);
        c.SessionID = "s1";
        c.DeviceID = "dev";
        c.Actor = std::move(actor);
        c.Expected = session->GetStatus(now).Versions;
        c.LeaseEpoch = session->GetStatus(now).LeaseEpoch;
        c.Kind = std::move(kind);
        c.LeaseDuration = 10s;
        return c;
    }
    // Applies c; returns the error text, "" on success.
    std::string apply(const Command& c) {
        auto [result, err] = session->Apply(c, now);
        if (!err) sequence = c.Sequence;
        return err ? err->message() : "";
    }
    std::string run(std::string kind, std::string actor = "alice") {
        return apply(command(std::move(kind), std::move(actor)));
    }
    void observe(const Plan& p = plan()) { ASSERT_FALSE(session->Observe(p, true, now)); }
    void armed() {
        observe();
        ASSERT_EQ(run("claim"), "");
        ASSERT_EQ(run("arm"), "");
        ASSERT_EQ(session->GetStatus(now).Phase, "armed");
    }
    std::string phase() { return session->GetStatus(now).Phase; }
    std::string reason() { return session->GetStatus(now).Reason; }
};

TEST(OutputPolicyPlan, ValidationRefusesWhatTheModelCannotHold) {
    struct Case {
        std::string name;
        void (*edit)(Plan&);
        std::string err;
    };
    const std::vector<Case> cases = {
        {"state 2^53", [](Plan& p) { p.Versions.State = kMaxExactInteger + 1; },
         "revision exceeds exact browser integer range"},
        {"no routes", [](Plan& p) { p.Routes.clear(); }, "bounded explicit routes/fixtures required"},
        {"4097 fixtures", [](Plan& p) { p.FixtureIDs.assign(4097, "f"); }, "bounded explicit routes/fixtures required"},
        {"short digest", [](Plan& p) { p.FixtureManifestDigest = "abcd"; },
         "explicit fixture/profile manifest digests required"},
        {"zero structural", [](Plan& p) { p.Versions.Handoff = 0; }, "explicit nonzero structural revisions required"},
        {"private destination", [](Plan& p) { p.Routes[0].Destination = at("10.0.0.1", 6454); },
         "only explicit loopback route mappings are valid in this model"},
        {"low port", [](Plan& p) { p.Routes[0].Destination.port = 1023; },
         "only explicit loopback route mappings are valid in this model"},
        {"no port address", [](Plan& p) { p.Routes[0].PortAddress.reset(); },
         "only explicit loopback route mappings are valid in this model"},
        {"blank node", [](Plan& p) { p.Routes[0].NodeID = " \t"; },
         "only explicit loopback route mappings are valid in this model"},
        {"repeated route ID", [](Plan& p) { p.Routes.push_back(route("r1", "node-2", "127.0.0.2")); },
         "only explicit loopback route mappings are valid in this model"},
        {"one address, two nodes", [](Plan& p) { p.Routes.push_back(route("r2", "node-2", "127.0.0.1", 6455)); },
         "one address cannot hide behind different node identities"},
        {"one node, two addresses", [](Plan& p) { p.Routes.push_back(route("r2", "node-1", "127.0.0.2")); },
         "one node cannot silently change address"},
        {"same node port twice", [](Plan& p) { p.Routes.push_back(route("r2", "node-1", "127.0.0.1")); },
         "duplicate node port mapping"},
        {"repeated fixture",
         [](Plan& p) {
             p.FixtureIDs = {"f", "f"};
         },
         "unique fixture identities required"},
    };
    for (const auto& c : cases) {
        Plan p = plan();
        c.edit(p);
        auto r = validatePlan(p);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
    Plan p = plan();
    p.Versions.State = kMaxExactInteger;
    p.Routes.push_back(route("r2", "node-1", "127.0.0.1", 6455));  // one node, two ports
    EXPECT_TRUE(validatePlan(p).ok());
    EXPECT_EQ(Session::NewSession(" ", "dev", plan(), kStart).error().message(),
              "explicit session/device/clock required");
    EXPECT_EQ(Session::NewSession("s", "dev", plan(), Instant{}).error().message(),
              "explicit session/device/clock required");
}

TEST_F(OutputPolicySession, StatusNeverClaimsPhysicalOutput) {
    armed();
    auto s = session->GetStatus(now);
    EXPECT_EQ(s.Mode, "policy-model-loopback-only");
    EXPECT_FALSE(s.OutputEnabled);
    EXPECT_FALSE(s.PhysicalReady);
    EXPECT_EQ(s.Owner, "alice");
    EXPECT_EQ(s.LeaseEpoch, 1u);
    EXPECT_EQ(s.LeaseUntil, kStart + 10s);
    EXPECT_EQ(s.StateConfirmedUntil, kStart + 2s);
    EXPECT_EQ(s.LastSequence, 2u);
    EXPECT_TRUE(session->CanRequestLoopbackWrite("node-1", now));
    EXPECT_FALSE(session->CanRequestLoopbackWrite("node-9", now));
}

TEST_F(OutputPolicySession, LeaseBoundsAndExpiry) {
    observe();
    auto c = command("claim");
    c.LeaseDuration = 0s;
    EXPECT_EQ(apply(c), "lease duration must be 1–30 seconds");
    c.LeaseDuration = 30s + 1ns;
    EXPECT_EQ(apply(c), "lease duration must be 1–30 seconds");
    c.LeaseDuration = 30s;
    EXPECT_EQ(apply(c), "");
    EXPECT_EQ(run("claim", "bob"), "owner already present");
    EXPECT_EQ(run("arm", "bob"), "actor does not own the lease");
    EXPECT_EQ(run("renew"), "");  // now 10 s from here
    ASSERT_EQ(run("arm"), "");

    for (int i = 0; i < 9; ++i) {  // the state feed stays confirmed
        now = now + 1s;
        observe();
    }
    now = kStart + 10s - 1ns;
    EXPECT_EQ(phase(), "armed");
    now = now + 1ns;  // exactly the lease's end
    auto s = session->GetStatus(now);
    EXPECT_EQ(s.Phase, "disarmed");
    EXPECT_EQ(s.Owner, "");
    EXPECT_EQ(s.LeaseEpoch, 2u);
    EXPECT_EQ(s.Reason, "Owner lease expired; explicit claim and arm required.");
    EXPECT_FALSE(session->CanRequestLoopbackWrite("node-1", now));

    // A command prepared under the old epoch fails.
    auto stale = command("claim");
    stale.LeaseEpoch = 1;
    EXPECT_EQ(apply(stale), "stale lease epoch");
}

TEST_F(OutputPolicySession, StateFeedMustBeConfirmedEveryTwoSeconds) {
    armed();
    now = now + 2s;
    EXPECT_EQ(phase(), "armed");
    observe();
    now = now + 2s + 1ns;
    EXPECT_EQ(phase(), "disarmed");
    EXPECT_EQ(reason(), "Confirmed state feed expired; valid observation and explicit arm required.");
    EXPECT_EQ(run("arm"), kPrerequisitesText());
}

TEST_F(OutputPolicySession, CommandOrderAndDuplicates) {
    armed();
    // Sequence 5 after 2, by the owner: refused and disarmed.
    auto c = command("arm");
    c.Sequence = 5;
    c.ID = "s1/5";
    EXPECT_EQ(apply(c), "command out of order or ID reused");
    EXPECT_EQ(reason(), "Owner command out of order; explicit rearm required.");
    c = command("arm");
    c.ID = "s1/x";
    EXPECT_EQ(apply(c), "command out of order or ID reused");

    auto renew = command("renew");
    ASSERT_EQ(apply(renew), "");
    auto [again, err] = session->Apply(renew, now);
    EXPECT_FALSE(err);
    EXPECT_TRUE(again.Duplicate);
    auto other = renew;
    other.Actor = "bob";
    EXPECT_EQ(apply(other), "duplicate actor mismatch");
    ASSERT_EQ(run("arm"), "");
    auto last = command("gate");
    ASSERT_EQ(apply(last), "");
    ASSERT_EQ(run("arm"), "");
    auto changed = command("renew");
    ASSERT_EQ(apply(changed), "");
    changed.LeaseDuration = 20s;
    EXPECT_EQ(apply(changed), "same sequence changed command data");
    EXPECT_EQ(phase(), "disarmed");
    EXPECT_EQ(reason(), "Conflicting duplicate command.");

    auto wrong = command("arm");
    wrong.DeviceID = "other";
    EXPECT_EQ(apply(wrong), "wrong session/device/actor");
    auto stale = command("arm");
    stale.Expected.State = 0;
    EXPECT_EQ(apply(stale), "stale expected revisions");
    EXPECT_EQ(run("dance"), "unknown model command");
}

TEST_F(OutputPolicySession, BlackoutGateAndStop) {
    observe();
    ASSERT_EQ(run("claim"), "");
    EXPECT_EQ(run("blackout"), "model must be armed");
    ASSERT_EQ(run("arm"), "");
    ASSERT_EQ(run("blackout"), "");
    EXPECT_EQ(phase(), "blackout");
    EXPECT_TRUE(session->CanRequestLoopbackWrite("node-1", now));
    ASSERT_EQ(run("arm"), "");
    EXPECT_EQ(phase(), "blackout");  // arming again changes nothing
    ASSERT_EQ(run("gate"), "");
    EXPECT_EQ(reason(), "Explicit traffic stand-down; darkness is unknown.");
    ASSERT_EQ(run("stop"), "");
    EXPECT_EQ(phase(), "stopped");
    EXPECT_EQ(run("arm"), "session stopped");
    EXPECT_EQ(session->Observe(plan(), true, now)->message(), "session stopped");
    session->StandDown("anything", now);
    EXPECT_EQ(phase(), "stopped");
}

TEST_F(OutputPolicySession, ObservationsRefuseSilentChanges) {
    observe();
    Plan reordered = plan();
    reordered.FixtureIDs = {"f2", "f1"};
    observe(reordered);

    Plan added = plan();
    added.FixtureIDs.push_back("f3");
    EXPECT_EQ(session->Observe(added, true, now)->message(), "changed data at same structural revision");
    EXPECT_EQ(reason(), "Changed plan data without a new revision.");

    Plan regressed = plan();
    regressed.Versions.State = 0;
    EXPECT_EQ(session->Observe(regressed, true, now)->message(), "invalid/regressed plan");
    EXPECT_EQ(session->Observe(plan(), false, now)->message(), "storage unconfirmed");

    // A never-armed session adopts a structural change, staying disarmed.
    Plan moved = plan();
    moved.Versions.Routes = 9;
    moved.Versions.Handoff = 9;  // new evidence comes with a new handoff
    moved.Evidence.For = moved.Versions.Structural();
    moved.Routes.push_back(route("r2", "node-2", "127.0.0.2"));
    observe(moved);
    EXPECT_EQ(reason(), "Structural plan changed; review before arm.");
    EXPECT_EQ(session->GetStatus(now).Versions.Routes, 9u);
}

TEST_F(OutputPolicySession, UsedSessionNeedsANewReviewForStructuralChanges) {
    armed();
    Plan moved = plan();
    moved.Versions.Routes = 9;
    moved.Versions.Handoff = 9;  // new evidence comes with a new handoff
    moved.Evidence.For = moved.Versions.Structural();
    moved.Routes = {route("r1", "node-1", "127.0.0.1", 7000)};
    EXPECT_EQ(session->Observe(moved, true, now)->message(), "used structural plan requires a new reviewed session");
    EXPECT_TRUE(session->GetStatus(now).ReviewRequired);
    EXPECT_EQ(session->Observe(plan(), true, now), std::nullopt);  // the old plan is still confirmed
    EXPECT_EQ(run("arm"), kPrerequisitesText());
}

TEST_F(OutputPolicySession, ReleasesAndFaultsAreNeverUndone) {
    Plan two = plan();
    two.Routes.push_back(route("r2", "node-2", "127.0.0.2"));
    two.Evidence.For = two.Versions.Structural();
    start(two);
    observe(two);
    ASSERT_EQ(run("claim"), "");
    ASSERT_EQ(run("arm"), "");
    auto c = command("release");
    c.NodeID = "node-9";
    EXPECT_EQ(apply(c), "unknown node");
    c.NodeID = "node-2";
    ASSERT_EQ(apply(c), "");
    EXPECT_EQ(reason(), "Node released silently; no automatic reclaim.");
    EXPECT_EQ(phase(), "armed");
    EXPECT_FALSE(session->CanRequestLoopbackWrite("node-2", now));
    EXPECT_TRUE(session->CanRequestLoopbackWrite("node-1", now));

    EXPECT_EQ(session->FaultNode("node-9", "x", now)->message(), "unknown node");
    ASSERT_FALSE(session->FaultNode("node-1", "  ", now));
    auto s = session->GetStatus(now);
    EXPECT_EQ(s.Phase, "disarmed");
    EXPECT_EQ(s.Reason, "All modeled nodes faulted/released; explicit new session required.");
    EXPECT_EQ(s.ReleasedNodes, std::vector<std::string>{"node-2"});
    EXPECT_EQ(s.FaultedNodes, std::vector<std::string>{"node-1"});
    EXPECT_EQ(run("arm"), "no active modeled nodes");
}

TEST_F(OutputPolicySession, ReleasingTheOnlyNodeDisarms) {
    armed();
    auto c = command("release");
    c.NodeID = "node-1";
    ASSERT_EQ(apply(c), "");
    EXPECT_EQ(phase(), "disarmed");
    EXPECT_EQ(reason(), "All modeled nodes released/faulted; no automatic reclaim.");
}

TEST_F(OutputPolicySession, BackwardClockIsPermanent) {
    armed();
    Instant earlier = now - 1ns;
    EXPECT_FALSE(session->CanRequestLoopbackWrite("node-1", earlier));
    EXPECT_EQ(reason(), "Clock moved backward; new session required.");
    observe();
    EXPECT_EQ(run("arm"), kPrerequisitesText());
}

TEST_F(OutputPolicySession, ArmNeedsEvidenceForTheCurrentVersions) {
    Plan p = plan();
    p.Evidence.For.Patch = 1;
    start(p);
    observe(p);
    ASSERT_EQ(run("claim"), "");
    EXPECT_EQ(run("arm"), kPrerequisitesText());
    EXPECT_EQ(reason(), kPrerequisitesText());
    session->EndSession(now);
    EXPECT_EQ(reason(), "Process session ended; traffic stopped, physical darkness unknown.");
}

}  // namespace
