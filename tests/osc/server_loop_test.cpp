// The server's loop steps driven one by one with a manual clock: commands
// from datagrams, master coalescing on ticks, periodic feedback, failures of
// the lighting state service, and the feedback set as controllers receive it
// over loopback UDP.
#include <gtest/gtest.h>

#include "osc/server.hpp"
#include "osc_bytes.hpp"
#include "osc_harness.hpp"

namespace {

using namespace osctest;

constexpr const char* kCue1 = "6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11";
constexpr const char* kCue2 = "a1b2c3d4-0000-4000-8000-00000000000f";
constexpr const char* kGone = "0a1b2c3d-0000-4000-8000-0000000000aa";
constexpr const char* kDown = "Pi state unavailable; command was not retried";

// Feedback items per peer without a problem and without cues.
constexpr size_t kFeedbackItems = 8 + 3 * 8;

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto socket = net::UdpSocket::open(net::Endpoint{net::IPv4(127, 0, 0, 1), 0});
        ASSERT_TRUE(socket) << socket.error().message();
        oscConfig config;
        config.enabled = true;
        config.listen = "127.0.0.1:9000";
        config.peers = {{"127.0.0.1", a.endpoint().port}, {"127.0.0.2", b.endpoint().port}};
        config.cueSlots = {kCue1, ""};
        backend.setState(oscLightingState{1, false, true, 7, {{kCue1, "Intro", false}}});
        server = std::make_unique<oscServer>(std::move(*socket), config, backend.backend(), clock);
    }

    // A datagram as the reader hands it over: from peer a.
    void fromA(const Bytes& d) { server->handleDatagram(oscDatagram{d.b, a.endpoint()}); }
    void fromA(const std::vector<uint8_t>& d) { server->handleDatagram(oscDatagram{d, a.endpoint()}); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FakeBackend backend;
    Peer a{net::IPv4(127, 0, 0, 1)};
    Peer b{net::IPv4(127, 0, 0, 2)};
    std::unique_ptr<oscServer> server;
};

Bytes masterMsg(float v) { return msg("/lumivar/master", ",f").f32(v); }

TEST_F(LoopTest, FeedbackSetAsControllersReceiveIt) {
    // 13:05:09 UTC on the clock's day.
    clock->advance(std::chrono::hours(13) + std::chrono::minutes(5) + std::chrono::seconds(9));
    oscConfig config = server->config();
    std::string longName(100, 'x');
    oscLightingState state{0.5,
                           false,
                           true,
                           42,
                           {{"6F1C1E8E-5B7A-4C52-9D43-0C2A1F0B9E11", std::string("In\0tro", 6), true},
                            {"b0000000-0000-4000-8000-000000000001", longName, false}}};
    // Slot 1 maps the first cue (other letter case), slot 2 is empty.
    server->feedback(state, "");

    std::vector<Received> want = {
        {"/lumivar/online", 1.0},
        {"/lumivar/error", std::string()},
        {"/lumivar/status", std::string("ARMED")},
        {"/lumivar/heartbeat", std::string("Pi feedback 13:05:09 UTC")},
        {"/lumivar/master", 0.5},
        {"/lumivar/blackout", 0.0},
        {"/lumivar/armed", 1.0},
        {"/lumivar/revision", std::string("42")},
        {"/lumivar/cue/1/recall", 1.0},
        {"/lumivar/cue/1/recall/OSCpilot/Text", std::string("Intro")},
        {"/lumivar/cue/1/recall/OSCpilot/ReadOnly", 0.0},
    };
    for (int n = 2; n <= 8; ++n) {
        std::string address = "/lumivar/cue/" + std::to_string(n) + "/recall";
        want.push_back({address, 0.0});
        want.push_back({address + "/OSCpilot/Text", std::string("Unmapped cue")});
        want.push_back({address + "/OSCpilot/ReadOnly", 1.0});
    }
    want.push_back({"/lumivar/cue/6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11/matches", 1.0});
    want.push_back({"/lumivar/cue/b0000000-0000-4000-8000-000000000001/matches", 0.0});

    auto gotA = a.receive(want.size());
    EXPECT_EQ(gotA, want) << show(gotA);
    EXPECT_EQ(b.receive(want.size()), want);

    // Status words; blackout wins over armed.
    const std::vector<std::tuple<bool, bool, const char*>> statuses = {
        {true, true, "BLACKOUT"}, {true, false, "BLACKOUT"}, {false, true, "ARMED"}, {false, false, "DISARMED"}};
    for (auto [blackout, armed, word] : statuses) {
        server->feedback(oscLightingState{1, blackout, armed, 1, {}}, "");
        auto got = a.receive(kFeedbackItems);
        EXPECT_EQ(valueOf(got, "/lumivar/status"), oscArgument(std::string(word)));
        b.receive(kFeedbackItems);
    }

    // With a problem only three messages go out.
    server->feedback(state, "Cue no longer exists; check the OSC mapping");
    std::vector<Received> check = {
        {"/lumivar/online", 0.0},
        {"/lumivar/error", std::string("Cue no longer exists; check the OSC mapping")},
        {"/lumivar/status", std::string("CHECK: Cue no longer exists; check the OSC mapping")},
    };
    EXPECT_EQ(a.receive(3), check);
    EXPECT_EQ(b.receive(3), check);
    EXPECT_TRUE(a.drain().empty());
}

TEST(OSCLabel, ZeroCharactersAndLength) {
    EXPECT_EQ(oscLabel(std::string("a\0b\0", 4)), "ab");
    EXPECT_EQ(oscLabel(std::string(81, 'x')), std::string(80, 'x'));
    std::string wide;
    for (int i = 0; i < 90; ++i) wide += "é";
    std::string want;
    for (int i = 0; i < 80; ++i) want += "é";
    EXPECT_EQ(oscLabel(wide), want);
    EXPECT_EQ(oscLabel("ok\xff"), "ok\xEF\xBF\xBD");
}

TEST_F(LoopTest, ButtonsAndRecallsReachTheServiceAndAnswerEveryPeer) {
    fromA(msg("/lumivar/blackout/on", ",i").i32(0));  // release: nothing
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_TRUE(a.drain().empty());

    fromA(msg("/lumivar/blackout/on", ","));
    fromA(msg("/lumivar/cue/1/recall", ",T"));
    fromA(bundle({msg("/lumivar/cue/1/recall", ",F"), msg("/lumivar/sync", ",i").i32(0)}));  // releases
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{cmd("blackout", 1), cmd("cue", 1, kCue1)}));
    for (auto& p : {&a, &b}) {
        auto first = p->receive(kFeedbackItems + 1);
        EXPECT_EQ(valueOf(first, "/lumivar/status"), oscArgument(std::string("BLACKOUT")));
        auto second = p->receive(kFeedbackItems + 1);
        EXPECT_EQ(valueOf(second, "/lumivar/cue/1/recall"), oscArgument(1.0));
        EXPECT_EQ(valueOf(second, "/lumivar/revision"), oscArgument(std::string("9")));
    }
    // Every call is bounded by one second.
    for (auto t : backend.timeouts()) EXPECT_EQ(t, std::chrono::seconds(1));

    // A sync reads the state (no command) and answers everyone.
    backend.clear();
    fromA(msg("/lumivar/sync", ","));
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{std::nullopt}));
    EXPECT_EQ(a.receive(kFeedbackItems + 1).size(), kFeedbackItems + 1);
    EXPECT_EQ(b.receive(kFeedbackItems + 1).size(), kFeedbackItems + 1);
}

TEST_F(LoopTest, RefusedDatagramsAnswerOnlyTheSender) {
    struct Case {
        const char* name;
        Bytes datagram;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"malformed", Bytes().rawText("/lum"), "invalid OSC address"},
        {"slot 3 of two", msg("/lumivar/cue/3/recall", ","), "Cue slot is not mapped"},
        // Nothing of a datagram applies when one of its messages is refused,
        // not even the master before it.
        {"valid master with an unknown address", bundle({masterMsg(0.5f), msg("/lumivar/other", ",i").i32(1)}),
         "Unknown Lumivar OSC address"},
        {"blackout before a refused master", bundle({msg("/lumivar/blackout/on", ","), masterMsg(2)}),
         "Master must be between 0 and 1"},
    };
    for (const auto& c : cases) {
        fromA(c.datagram);
        EXPECT_EQ(a.receive(1), (std::vector<Received>{{"/lumivar/error", std::string(c.error)}})) << c.name;
    }
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_FALSE(server->pendingMaster());
    EXPECT_TRUE(b.drain().empty());
    EXPECT_TRUE(a.drain().empty());
}

TEST_F(LoopTest, MasterMovesCoalesceToOneCommandPerTick) {
    server->handleTick();  // first periodic refresh
    backend.clear();
    a.drain();
    b.drain();

    for (int i = 1; i <= 10; ++i) fromA(masterMsg(float(i) / 10));
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_EQ(server->pendingMaster(), double(1.0f));

    clock->advance(std::chrono::milliseconds(100));
    server->handleTick();
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{cmd("master", 1.0)}));
    EXPECT_FALSE(server->pendingMaster());
    EXPECT_EQ(valueOf(a.receive(kFeedbackItems + 1), "/lumivar/master"), oscArgument(1.0));
    b.receive(kFeedbackItems + 1);

    // A bundle of moves ending in a recall: the last move goes first.
    backend.clear();
    fromA(bundle({masterMsg(0.25f), masterMsg(0.5f), msg("/lumivar/cue/1/recall", ",")}));
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{cmd("master", 0.5), cmd("cue", 1, kCue1)}));
    EXPECT_FALSE(server->pendingMaster());
    a.receive(kFeedbackItems + 1);
    b.receive(kFeedbackItems + 1);

    // A move left after the last command waits for the tick; a release does
    // not disturb it.
    backend.clear();
    fromA(bundle({msg("/lumivar/blackout/off", ","), masterMsg(0.75f), msg("/lumivar/sync", ",i").i32(0)}));
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{cmd("blackout", 0)}));
    EXPECT_EQ(server->pendingMaster(), 0.75);
    // A sync applies the pending move, then reads the state.
    fromA(msg("/lumivar/sync", ",T"));
    EXPECT_EQ(backend.calls(),
              (std::vector<std::optional<oscCommand>>{cmd("blackout", 0), cmd("master", 0.75), std::nullopt}));
    EXPECT_FALSE(server->pendingMaster());
}

TEST_F(LoopTest, PeriodicFeedbackEveryHalfSecond) {
    // The first tick refreshes at once; the next ones wait for 500 ms.
    server->handleTick();
    EXPECT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(a.receive(kFeedbackItems + 1).size(), kFeedbackItems + 1);
    for (int i = 0; i < 4; ++i) {
        clock->advance(std::chrono::milliseconds(100));
        server->handleTick();
    }
    EXPECT_EQ(backend.calls().size(), 1u);
    clock->advance(std::chrono::milliseconds(100));
    server->handleTick();
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{std::nullopt, std::nullopt}));

    // A failed refresh counts as this period's feedback.
    backend.fail(kDown);
    clock->advance(std::chrono::milliseconds(500));
    server->handleTick();
    clock->advance(std::chrono::milliseconds(400));
    server->handleTick();
    EXPECT_EQ(backend.calls().size(), 3u);
    clock->advance(std::chrono::milliseconds(100));
    server->handleTick();
    EXPECT_EQ(backend.calls().size(), 4u);
}

TEST_F(LoopTest, ServiceFailuresReachEveryPeerUntilACommandSucceeds) {
    server->handleTick();
    a.drain();
    b.drain();
    backend.clear();
    backend.fail(kDown);

    fromA(msg("/lumivar/blackout/on", ","));
    std::vector<Received> check = {
        {"/lumivar/online", 0.0},
        {"/lumivar/error", std::string(kDown)},
        {"/lumivar/status", std::string("CHECK: ") + kDown},
    };
    EXPECT_EQ(a.receive(3), check);
    EXPECT_EQ(b.receive(3), check);
    EXPECT_EQ(server->problem(), kDown);
    EXPECT_EQ(backend.calls().size(), 1u);  // never retried

    // A failed pending master stops a recall but not a blackout.
    backend.clear();
    fromA(bundle({masterMsg(0.5f), msg("/lumivar/cue/1/recall", ",")}));
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{cmd("master", 0.5)}));
    fromA(bundle({masterMsg(0.5f), msg("/lumivar/blackout/on", ",")}));
    EXPECT_EQ(backend.calls(),
              (std::vector<std::optional<oscCommand>>{cmd("master", 0.5), cmd("master", 0.5), cmd("blackout", 1)}));
    // A pending master that fails on a tick is dropped, not retried.
    fromA(masterMsg(0.5f));
    clock->advance(std::chrono::milliseconds(100));
    server->handleTick();
    EXPECT_FALSE(server->pendingMaster());
    EXPECT_EQ(backend.calls().size(), 4u);
    a.drain();
    b.drain();

    // The service is back: a periodic refresh succeeds but keeps the problem
    // on the controllers.
    backend.fail(std::nullopt);
    clock->advance(std::chrono::seconds(1));
    server->handleTick();
    EXPECT_EQ(a.receive(3), check);
    EXPECT_EQ(server->problem(), kDown);

    // A successful sync clears it.
    fromA(msg("/lumivar/sync", ","));
    auto after = a.receive(kFeedbackItems + 1);
    EXPECT_EQ(valueOf(after, "/lumivar/online"), oscArgument(1.0));
    EXPECT_EQ(valueOf(after, "/lumivar/status"), oscArgument(std::string("ARMED")));
    EXPECT_EQ(server->problem(), "");

    // ... and so does any successful command after a new failure.
    backend.fail("Output is disarmed; arm from Lumivar first");
    fromA(msg("/lumivar/blackout/on", ","));
    EXPECT_EQ(server->problem(), "Output is disarmed; arm from Lumivar first");
    backend.fail(std::nullopt);
    fromA(masterMsg(0.5f));
    clock->advance(std::chrono::milliseconds(100));
    server->handleTick();
    EXPECT_EQ(server->problem(), "");
}

}  // namespace
