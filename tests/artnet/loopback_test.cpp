/*
 * Exercises the loopback Art-Net transport against a fake writer that decodes every packet it is
 * handed and records it in a shared log. Routes map a universe to a loopback endpoint and a port
 * address. Rig builds the transport and advances a manual clock one tick interval per tick. Every
 * sending test follows the same order: Publish a full frame set, Arm, then tick. The other tests
 * show how CloseGate, Blackout, ReleaseNode, write faults and Stop change what later ticks send
 * and what Status reports. The last test sends through a real UDP socket on 127.0.0.1.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "artnet/loopback.hpp"
#include "platform/udp.hpp"

using namespace lumivar;
using namespace lumivar::artnet;
using namespace std::chrono_literals;

namespace {

// The decoded view of one packet; slots are copied out so the record outlives the send buffer.
struct SentPacket {
    net::Endpoint destination;
    uint8_t sequence;
    uint16_t portAddress;
    std::vector<uint8_t> slots;
};

// Records every packet (decoded) and fails sends to chosen addresses.
struct WriterLog {
    std::vector<SentPacket> sent;
    std::set<uint32_t> failing;  // destination addresses whose sends fail
    // Returned by every Close, so a test can make Stop fail; the default value means success.
    Err closeError;
    // Counts Close calls, so the Stop test can show that a second Stop does not close again.
    int closes = 0;
};

// Holds the log through a shared_ptr, so the test can still read it and change failing addresses
// after the transport takes ownership of the writer.
class FakeWriter final : public loopbackWriter {
public:
    explicit FakeWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
    Err Send(std::span<const uint8_t> packet, const net::Endpoint& destination) override {
        if (log_->failing.count(destination.address.bits)) return Error("write udp " + destination.str() + ": refused");
        auto v = parseDMXPacket(packet);
        // A packet that does not parse or is not exactly kDMXPacketSize bytes fails the send, so
        // malformed output shows up as a route fault instead of a record.
        if (!v || packet.size() != kDMXPacketSize) return Error("fake writer got a malformed packet");
        log_->sent.push_back({destination, v->sequence, v->portAddress, {v->data.begin(), v->data.end()}});
        return std::nullopt;
    }
    Err Close() override {
        ++log_->closes;
        return log_->closeError;
    }

private:
    std::shared_ptr<WriterLog> log_;
};

// The universe and port address are int64_t so validation tests can pass out-of-range values such
// as -1 or 32768.
LoopbackRoute route(std::string id, int64_t universe, net::IPv4 address, uint16_t port, int64_t portAddress) {
    return LoopbackRoute{std::move(id), universe, net::Endpoint{address, port}, portAddress};
}

const net::IPv4 kLo1(127, 0, 0, 1);
const net::IPv4 kLo2(127, 0, 0, 2);

// Every slot gets the same fill value; mechanical maps a slot index to an id, marking the slots
// that blackout must hold.
TransportFrame frame(int64_t universe, uint8_t fill, std::map<size_t, std::string> mechanical = {}) {
    TransportFrame f;
    f.Universe = universe;
    f.Slots.fill(fill);
    for (auto& [slot, id] : mechanical) f.Mechanical[slot] = id;
    return f;
}

// If construction fails, the failure is reported and t stays null.
struct Rig {
    std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
    std::unique_ptr<LoopbackTransport> t;
    Instant now = ManualClock::defaultStart();

    explicit Rig(std::vector<LoopbackRoute> routes, int64_t rate = 20) {
        auto r = newLoopbackTransport(std::move(routes), rate, std::make_unique<FakeWriter>(log));
        EXPECT_TRUE(r.ok()) << r.error().message();
        if (r) t = std::move(*r);
    }
    // One tick one interval after the previous one.
    void tick(const RouteGate& allow = nullptr) {
        // Advancing by exactly one interval is enough to send again, as KeepsTheInterval shows at
        // the boundary.
        now = now + t->tickInterval();
        t->TickWithGate(now, allow);
    }
    // Empties the log, so each check sees only the packets sent since the previous take.
    std::vector<SentPacket> take() { return std::exchange(log->sent, {}); }
    RouteStatus status(size_t i) { return t->Status().at(i); }
};

std::vector<LoopbackRoute> twoNodes() {
    return {route("a", 1, kLo1, 7000, 0), route("b", 2, kLo1, 7001, 1), route("c", 1, kLo2, 7000, 5)};
}

TEST(LoopbackTransportNew, ValidatesRoutesAndRate) {
    const char* routeMsg = "explicit unique route, universe/port mapping and loopback IPv4 test port required";
    struct Case {
        const char* what;
        std::vector<LoopbackRoute> routes;
        int64_t rate;
        const char* message;  // nullptr: accepted
    };
    std::vector<LoopbackRoute> many;
    // Each route gets its own id and port, so only the route count can fail; all 65 share universe
    // 1 and port address 0.
    for (int i = 0; i < 65; ++i) many.push_back(route("r" + std::to_string(i), 1, kLo1, uint16_t(2000 + i), 0));
    std::vector<LoopbackRoute> sixtyFour(many.begin(), many.begin() + 64);
    // The cases come in boundary pairs. Ids are compared exactly once a blank id is ruled out, so
    // "a" and " a" may coexist. A duplicate mapping needs the same node, port and port address.
    std::vector<Case> cases = {
        {"no routes", {}, 20, "need 1–64 routes and 1–40 Hz"},
        {"65 routes", many, 20, "need 1–64 routes and 1–40 Hz"},
        {"64 routes", sixtyFour, 20, nullptr},
        {"rate 0", {route("a", 1, kLo1, 7000, 0)}, 0, "need 1–64 routes and 1–40 Hz"},
        {"rate 41", {route("a", 1, kLo1, 7000, 0)}, 41, "need 1–64 routes and 1–40 Hz"},
        {"rate 40", {route("a", 1, kLo1, 7000, 0)}, 40, nullptr},
        {"blank id", {route(" \t", 1, kLo1, 7000, 0)}, 20, routeMsg},
        {"repeated id", {route("a", 1, kLo1, 7000, 0), route("a", 2, kLo1, 7001, 0)}, 20, routeMsg},
        {"ids differing in white space", {route("a", 1, kLo1, 7000, 0), route(" a", 2, kLo1, 7001, 0)}, 20, nullptr},
        {"universe 0", {route("a", 0, kLo1, 7000, 0)}, 20, routeMsg},
        {"universe 64000", {route("a", 64000, kLo1, 7000, 0)}, 20, routeMsg},
        {"universe 63999, port address 32767", {route("a", 63999, kLo1, 7000, 32767)}, 20, nullptr},
        {"port address -1", {route("a", 1, kLo1, 7000, -1)}, 20, routeMsg},
        {"port address 32768", {route("a", 1, kLo1, 7000, 32768)}, 20, routeMsg},
        {"private destination", {route("a", 1, net::IPv4(192, 168, 1, 40), 7000, 0)}, 20, routeMsg},
        {"unspecified destination", {route("a", 1, net::IPv4(0, 0, 0, 0), 7000, 0)}, 20, routeMsg},
        {"port 1023", {route("a", 1, kLo1, 1023, 0)}, 20, routeMsg},
        {"port 1024 on 127.255.255.254", {route("a", 1, net::IPv4(127, 255, 255, 254), 1024, 0)}, 20, nullptr},
        {"same node, port and port address",
         {route("a", 1, kLo1, 7000, 3), route("b", 2, kLo1, 7000, 3)},
         20,
         "duplicate destination port mapping"},
        {"same node and port, other port address",
         {route("a", 1, kLo1, 7000, 3), route("b", 1, kLo1, 7000, 4)},
         20,
         nullptr},
    };
    for (auto& c : cases) {
        // Each case gets its own log, so one case cannot affect another.
        auto r = newLoopbackTransport(c.routes, c.rate, std::make_unique<FakeWriter>(std::make_shared<WriterLog>()));
        if (c.message == nullptr) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << (r ? "" : r.error().message());
        } else {
            // ASSERT stops the loop before error() is read from a successful result.
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().message(), c.message) << c.what;
        }
    }
}

TEST(LoopbackTransportNew, StartsShutWithZeroStatus) {
    Rig rig(twoNodes(), 3);
    // 3 Hz gives 1e9 / 3 ns, truncated to 333,333,333.
    EXPECT_EQ(rig.t->tickInterval(), Duration(333'333'333));
    auto s = rig.t->Status();
    ASSERT_EQ(s.size(), 3u);
    // The fields are ID, Released, Fault, SentPackets and Sequence, the order writeRouteStatus
    // uses below.
    EXPECT_EQ(s[1], (RouteStatus{"b", false, "", 0, 0}));
    EXPECT_EQ(rig.t->Arm()->message(), "publish a fresh frame before arming");
    // An unarmed transport sends nothing on a tick.
    rig.tick();
    EXPECT_TRUE(rig.log->sent.empty());
}

TEST(LoopbackTransportTick, SendsEachRouteWithItsMappingAndSequence) {
    Rig rig(twoNodes());
    // Publish and Arm return an empty Err on success, so ASSERT_FALSE checks that they succeeded.
    ASSERT_FALSE(rig.t->Publish({frame(1, 10), frame(2, 20)}));
    ASSERT_FALSE(rig.t->Arm());
    rig.tick();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].destination, (net::Endpoint{kLo1, 7000}));
    EXPECT_EQ(sent[0].portAddress, 0);
    EXPECT_EQ(sent[0].slots, std::vector<uint8_t>(512, 10));
    EXPECT_EQ(sent[1].destination, (net::Endpoint{kLo1, 7001}));
    EXPECT_EQ(sent[1].portAddress, 1);
    EXPECT_EQ(sent[1].slots, std::vector<uint8_t>(512, 20));
    EXPECT_EQ(sent[2].destination, (net::Endpoint{kLo2, 7000}));
    EXPECT_EQ(sent[2].portAddress, 5);
    for (auto& p : sent) EXPECT_EQ(p.sequence, 1) << "the first packet of a route carries 1";
    EXPECT_EQ(rig.status(0), (RouteStatus{"a", false, "", 1, 1}));

    // Sequences run to 255 and continue at 1.
    for (int i = 2; i <= 256; ++i) rig.tick();
    sent = rig.take();
    ASSERT_EQ(sent.size(), 255u * 3);
    // The last three packets are tick 256, so sent.size() - 6 is route a on tick 255.
    EXPECT_EQ(sent[sent.size() - 6].sequence, 255);
    EXPECT_EQ(sent.back().sequence, 1);
    for (auto& p : sent) ASSERT_NE(p.sequence, 0);
    EXPECT_EQ(rig.status(2), (RouteStatus{"c", false, "", 256, 1}));
}

TEST(LoopbackTransportTick, KeepsTheInterval) {
    Rig rig({route("a", 1, kLo1, 7000, 0)});  // 20 Hz: 50 ms
    ASSERT_FALSE(rig.t->Publish({frame(1, 1)}));
    Instant t0 = rig.now;
    rig.t->TickWithGate(t0, nullptr);  // unarmed: does nothing and leaves lastTick unset
    ASSERT_FALSE(rig.t->Arm());
    // The first armed tick sends at once, because no earlier sending tick sets the interval.
    rig.t->TickWithGate(t0 + 1ns, nullptr);
    EXPECT_EQ(rig.take().size(), 1u);
    Instant sentAt = t0 + 1ns;
    // The interval is counted from the last tick that sent (t0 + 1ns), not from the unarmed tick
    // at t0.
    rig.t->TickWithGate(sentAt + 50ms - 1ns, nullptr);
    EXPECT_EQ(rig.take().size(), 0u) << "one nanosecond early";
    rig.t->TickWithGate(sentAt + 50ms, nullptr);
    EXPECT_EQ(rig.take().size(), 1u) << "exactly one interval after the last sending tick";
    // A repeat at the same instant is one interval too early again.
    rig.t->TickWithGate(sentAt + 50ms, nullptr);
    EXPECT_EQ(rig.take().size(), 0u);
}

TEST(LoopbackTransportPublish, RefusesBadSetsAndKeepsThePreviousOne) {
    Rig rig(twoNodes());
    ASSERT_FALSE(rig.t->Publish({frame(1, 10), frame(2, 20)}));
    ASSERT_FALSE(rig.t->Arm());

    std::vector<TransportFrame> tooMany;
    // Universes 1 to 65, one over the limit.
    for (int u = 1; u <= 65; ++u) tooMany.push_back(frame(u, 99));
    struct Case {
        const char* what;
        std::vector<TransportFrame> frames;
        const char* message;
    };
    // Each case except the last two still contains universes 1 and 2, so only the named rule can
    // cause the refusal.
    std::vector<Case> cases = {
        {"65 frames", tooMany, "at most 64 explicit universe frames"},
        {"same universe twice", {frame(1, 99), frame(2, 99), frame(1, 98)}, "duplicate/invalid universe"},
        {"universe 0", {frame(1, 99), frame(2, 99), frame(0, 99)}, "duplicate/invalid universe"},
        {"universe 64000", {frame(1, 99), frame(2, 99), frame(64000, 99)}, "duplicate/invalid universe"},
        {"routed universe missing", {frame(1, 99)}, "missing explicit universe frame; refusing implicit zeros"},
        {"nothing", {}, "missing explicit universe frame; refusing implicit zeros"},
    };
    for (auto& c : cases) {
        auto e = rig.t->Publish(c.frames);
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->message(), c.message) << c.what;
    }
    // After six refusals the armed frames are still the first set (10 and 20).
    rig.tick();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 3u) << "the gate stays armed on the previous frames";
    EXPECT_EQ(sent[0].slots[0], 10);
    EXPECT_EQ(sent[1].slots[0], 20);

    // An unrouted universe is accepted beside the routed ones.
    EXPECT_FALSE(rig.t->Publish({frame(1, 11), frame(2, 21), frame(63999, 1)}));
    rig.tick();
    sent = rig.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].slots[0], 11);
}

TEST(LoopbackTransportPublish, ReleasedRoutesNeedNoFrame) {
    Rig rig(twoNodes());
    // Releasing by address takes both routes on that node, whatever their ports.
    ASSERT_FALSE(rig.t->ReleaseNode(kLo1));       // routes a and b
    EXPECT_FALSE(rig.t->Publish({frame(1, 1)}));  // only c (universe 1) is active
    // Route c still needs universe 1, so a set with only universe 2 is refused.
    EXPECT_EQ(rig.t->Publish({frame(2, 1)})->message(), "missing explicit universe frame; refusing implicit zeros");
}

TEST(LoopbackTransportGate, ArmCloseAndStates) {
    Rig rig(twoNodes());
    ASSERT_FALSE(rig.t->Publish({frame(1, 1), frame(2, 2)}));
    EXPECT_EQ(rig.t->Blackout()->message(), "blackout needs an armed frame");
    ASSERT_FALSE(rig.t->Arm());
    ASSERT_FALSE(rig.t->Arm());  // arming twice is harmless
    // CloseGate both shuts the gate and discards the published frames, so Arm needs a new Publish
    // afterwards.
    rig.t->CloseGate();
    rig.tick();
    EXPECT_TRUE(rig.take().empty());
    EXPECT_EQ(rig.t->Arm()->message(), "publish a fresh frame before arming") << "closing drops the frames";
    EXPECT_EQ(rig.t->Blackout()->message(), "blackout needs an armed frame");

    ASSERT_FALSE(rig.t->Publish({frame(1, 1), frame(2, 2)}));
    rig.tick();
    // A tick sends only after Arm, even with fresh frames published.
    EXPECT_TRUE(rig.take().empty()) << "a fresh frame alone does not open the gate";
    ASSERT_FALSE(rig.t->ReleaseNode(kLo1));
    ASSERT_FALSE(rig.t->ReleaseNode(kLo2));
    // With every route released there is nothing to arm, even though frames were published.
    EXPECT_EQ(rig.t->Arm()->message(), "no active routes");
}

TEST(LoopbackTransportGate, PredicateChoosesRoutes) {
    Rig rig(twoNodes());
    ASSERT_FALSE(rig.t->Publish({frame(1, 1), frame(2, 2)}));
    ASSERT_FALSE(rig.t->Arm());
    std::vector<std::string> asked;
    // The gate is asked once per route in route order on each tick; a route it refuses is skipped
    // and its counters and sequence do not move.
    rig.tick([&](const LoopbackRoute& r) {
        asked.push_back(r.ID);
        return r.ID != "b";
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(rig.status(1), (RouteStatus{"b", false, "", 0, 0}));
    // Route a, let through both times, is now at 2.
    rig.tick();  // b's first packet, when let through, still carries 1
    sent = rig.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].sequence, 1);
    EXPECT_EQ(sent[0].sequence, 2);
}

TEST(LoopbackTransportBlackout, HoldsMechanicalSlotsAndDarkensTheRest) {
    Rig rig({route("a", 1, kLo1, 7000, 0)});
    // Slot 1 (index 0) is a pan channel, slot 3 a gobo wheel, the rest light.
    auto live = frame(1, 200, {{0, "fx1/pan"}, {2, "fx1/gobo"}});
    live.Slots[0] = 128;
    live.Slots[2] = 40;
    ASSERT_FALSE(rig.t->Publish({live}));
    ASSERT_FALSE(rig.t->Arm());
    // This tick sends the live frame, which gives blackout the positions it will hold.
    rig.tick();
    // The next tick sends the dark frame: the mechanical slots keep their last sent values (128
    // and 40) and every other slot is 0.
    ASSERT_FALSE(rig.t->Blackout());
    rig.tick();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<uint8_t> dark(512, 0);
    dark[0] = 128;
    dark[2] = 40;
    EXPECT_EQ(sent[1].slots, dark);

    // New positions published during blackout do not move the held ones,
    // and the blackout survives the Publish.
    auto moved = frame(1, 255, {{0, "fx1/pan"}, {2, "fx1/gobo"}});
    moved.Slots[0] = 7;
    // Slot 0 moves to 7 and the light slots to 255, yet both following ticks still send the held
    // dark frame.
    ASSERT_FALSE(rig.t->Publish({moved}));
    rig.tick();
    rig.tick();
    sent = rig.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].slots, dark);
    EXPECT_EQ(sent[1].slots, dark);

    // Closing the gate ends the blackout: a new arm sends live values.
    rig.t->CloseGate();
    ASSERT_FALSE(rig.t->Publish({moved}));
    ASSERT_FALSE(rig.t->Arm());
    rig.tick();
    sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].slots[0], 7);
    // Slot 5 is a light slot, so after the new arm it carries the moved frame's fill.
    EXPECT_EQ(sent[0].slots[5], 255);
}

TEST(LoopbackTransportBlackout, RefusesWithoutAPositionToHold) {
    // Route b marks slot 10 as a tilt, but nothing has been sent yet, so there is no position to
    // hold.
    Rig rig({route("a", 1, kLo1, 7000, 0), route("b", 2, kLo2, 7000, 0)});
    ASSERT_FALSE(rig.t->Publish({frame(1, 9), frame(2, 9, {{10, "fx2/tilt"}})}));
    ASSERT_FALSE(rig.t->Arm());
    // A refused blackout also shuts the gate and drops the frames, as the following tick and Arm
    // show.
    auto e = rig.t->Blackout();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "no previously sent mechanical position to hold");
    rig.tick();
    EXPECT_TRUE(rig.take().empty()) << "the gate is shut";
    EXPECT_EQ(rig.t->Arm()->message(), "publish a fresh frame before arming");

    // A frame without mechanical slots can black out before anything was sent.
    ASSERT_FALSE(rig.t->Publish({frame(1, 9), frame(2, 9)}));
    ASSERT_FALSE(rig.t->Arm());
    EXPECT_FALSE(rig.t->Blackout());
    rig.tick();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 2u);
    // With no mechanical slots every slot goes dark, before any live frame has been sent.
    EXPECT_EQ(sent[0].slots, std::vector<uint8_t>(512, 0));
}

TEST(LoopbackTransportFaults, MechanicalLayoutChangeStandsTheNodeDown) {
    Rig rig(twoNodes());
    // Route a's universe 1 declares a pan at slot 4, and that layout is sent on the next tick.
    ASSERT_FALSE(rig.t->Publish({frame(1, 1, {{4, "fx/pan"}}), frame(2, 2)}));
    ASSERT_FALSE(rig.t->Arm());
    rig.tick();
    rig.take();

    // Route a (127.0.0.1:7000) sees its pan move to another slot.
    auto e = rig.t->Publish({frame(1, 1, {{5, "fx/pan"}}), frame(2, 2)});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "mechanical layout changed; explicit new session/handoff required");
    auto s = rig.t->Status();
    EXPECT_EQ(s[0].Fault, "mechanical layout retired; node stood down");
    EXPECT_EQ(s[1].Fault, "mechanical layout retired; node stood down") << "same node, other port";
    EXPECT_EQ(s[2].Fault, "") << "route c shares the universe but not the node";

    // The refused set is not taken; the faulted routes no longer need or get
    // frames, and the other node is still served.
    rig.tick();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination.address, kLo2);
    // Only route c still needs a frame, so universe 1 alone is now enough.
    EXPECT_FALSE(rig.t->Publish({frame(1, 3, {{4, "fx/pan"}})}));
}

TEST(LoopbackTransportFaults, WriteErrorFaultsEveryRouteOfTheNode) {
    // Send order is a, b, c; a fails first and faults c (same node) before c's turn.
    Rig rig({route("a", 1, kLo1, 7000, 0), route("b", 1, kLo2, 7000, 0), route("c", 1, kLo1, 7001, 1)});
    ASSERT_FALSE(rig.t->Publish({frame(1, 1)}));
    ASSERT_FALSE(rig.t->Arm());
    rig.tick();
    rig.take();
    rig.log->failing.insert(kLo1.bits);
    rig.tick();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u) << "route c, faulted earlier in the same tick, is skipped; b still sends";
    EXPECT_EQ(sent[0].destination.address, kLo2);
    auto s = rig.t->Status();
    // The failing tick leaves the counters at the first tick's values (1 packet, sequence 1).
    EXPECT_EQ(s[0], (RouteStatus{"a", false, "write udp 127.0.0.1:7000: refused", 1, 1}));
    EXPECT_EQ(s[2], (RouteStatus{"c", false, "write udp 127.0.0.1:7000: refused", 1, 1}));
    EXPECT_EQ(s[1], (RouteStatus{"b", false, "", 2, 2}));

    rig.log->failing.clear();
    rig.tick();
    // Only b sends, and a and c stay faulted.
    EXPECT_EQ(rig.take().size(), 1u) << "faults are final";
}

TEST(LoopbackTransportRelease, ByAddressOnAnyPort) {
    Rig rig(twoNodes());
    // An address that matches no route is refused; releasing needs no published frame.
    EXPECT_EQ(rig.t->ReleaseNode(net::IPv4(127, 0, 0, 3))->message(), "unknown node");
    ASSERT_FALSE(rig.t->Publish({frame(1, 1), frame(2, 2)}));
    ASSERT_FALSE(rig.t->Arm());
    ASSERT_FALSE(rig.t->ReleaseNode(kLo1));
    EXPECT_FALSE(rig.t->ReleaseNode(kLo1)) << "releasing again is not an error";
    rig.tick();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination.address, kLo2);
    auto s = rig.t->Status();
    EXPECT_TRUE(s[0].Released);
    EXPECT_TRUE(s[1].Released);
    EXPECT_FALSE(s[2].Released);
}

TEST(LoopbackTransportStop, OnceAndForGood) {
    Rig rig(twoNodes());
    ASSERT_FALSE(rig.t->Publish({frame(1, 1), frame(2, 2)}));
    ASSERT_FALSE(rig.t->Arm());
    // The token is taken before Stop, and still sees the stop request.
    auto token = rig.t->stopToken();
    EXPECT_FALSE(token.stop_requested());
    rig.log->closeError = Error("close failed");
    // Stop reports the writer's close error, yet the transport counts as stopped.
    auto e = rig.t->Stop();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "close failed");
    EXPECT_TRUE(token.stop_requested());
    EXPECT_FALSE(rig.t->Stop()) << "a second Stop returns no error";
    EXPECT_EQ(rig.log->closes, 1);

    EXPECT_EQ(rig.t->Publish({frame(1, 1), frame(2, 2)})->message(), "transport stopped");
    // Stop also drops the armed frames.
    EXPECT_EQ(rig.t->Arm()->message(), "publish a fresh frame before arming");
    rig.tick();
    EXPECT_TRUE(rig.take().empty());
}

TEST(RouteStatusJSON, UsesTheFieldNames) {
    std::string out;
    json::Writer w(out);
    // The quote in the ID is escaped, and the largest uint64 value is written in full.
    writeRouteStatus(w, RouteStatus{"a\"1", true, "boom", 18446744073709551615ull, 255});
    EXPECT_EQ(out, R"({"ID":"a\"1","Released":true,"Fault":"boom","SentPackets":18446744073709551615,"Sequence":255})");
}

TEST(UdpLoopbackWriter, SendsOneDatagramFromLoopback) {
    // Port 0 lets the system choose a port; localEndpoint reads the one it chose.
    auto node = net::UdpSocket::open(net::Endpoint{kLo1, 0});
    ASSERT_TRUE(node.ok()) << node.error().message();
    auto nodeAt = node->localEndpoint();
    ASSERT_TRUE(nodeAt.ok());

    udpLoopbackWriter w;
    // Closing a writer that has never sent succeeds.
    EXPECT_FALSE(w.Close()) << "closing an unused writer";
    std::vector<uint8_t> slots(512, 0);
    slots[0] = 42;
    // Port address 291 and sequence 1.
    auto packet = DMXPacket(slots, 291, 1);
    ASSERT_FALSE(w.Send(*packet, *nodeAt));
    ASSERT_FALSE(w.Send(*packet, *nodeAt));

    // The deadline makes a missing datagram fail the test instead of blocking it.
    node->setReadDeadline(2s);
    std::array<uint8_t, 1500> buf;
    for (int i = 0; i < 2; ++i) {
        auto d = node->receiveFrom(buf);
        ASSERT_TRUE(d.ok()) << d.error().message();
        EXPECT_EQ(d->source.address, kLo1);
        // 530 bytes: an 18-byte header plus 512 slots.
        ASSERT_EQ(d->size, 530u);
        auto v = parseDMXPacket(std::span<const uint8_t>(buf.data(), d->size));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->portAddress, 291);
        EXPECT_EQ(v->data[0], 42);
    }
    EXPECT_FALSE(w.Close());
    ASSERT_FALSE(w.Send(*packet, *nodeAt)) << "a closed writer opens a new socket on the next send";
    EXPECT_FALSE(w.Close());
}

}  // namespace
