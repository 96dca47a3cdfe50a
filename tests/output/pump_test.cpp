// The output pump driven tick by tick: an injected fetch, a sender that
// records packets instead of sending them, and a clock that only moves when
// told to. Also the destination rules and the status handler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "artnet/packet.hpp"
#include "output/pump.hpp"
#include "platform/files.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;
using namespace lumivar::output;
using namespace std::chrono_literals;

namespace {

// The real UDP sender's refusal text, compared exactly in the destination tests.
const std::string kOutside = "controller is outside the attached unicast LAN";

// The arguments come in a different order from lightingRoute's fields, which go id, universe,
// destination, port address; universe defaults to 1.
lightingRoute route(std::string id, std::string destination, int64_t portAddress, int64_t universe = 1) {
    return lightingRoute{std::move(id), universe, std::move(destination), portAddress};
}

// Slot i is fill + i wrapped to a byte; with fill 10, slot 0 is 10 and slot 250 is 4.
plannedLightingFrame planned(lightingRoute r, uint8_t fill) {
    plannedLightingFrame f;
    f.Route = std::move(r);
    for (size_t i = 0; i < f.Slots.size(); ++i) f.Slots[i] = uint8_t(fill + i);
    return f;
}

struct Sent {
    net::Endpoint to;
    std::vector<uint8_t> bytes;

    // Requires both the ArtPoll shape and its exact size, so a longer packet that merely starts
    // like one is not counted as a poll.
    bool isPoll() const { return artnet::isArtPoll(bytes) && bytes.size() == artnet::kArtPollSize; }
    std::optional<artnet::ArtDmxView> dmx() const { return artnet::parseDMXPacket(bytes); }
};

// Records every packet; fails sends to the addresses listed in failing.
class FakeSender final : public pumpSender {
public:
    // A failing address returns its text as the error and records nothing, so failed sends never
    // show up in take().
    Err Send(std::span<const uint8_t> packet, const net::Endpoint& destination) override {
        std::lock_guard<std::mutex> l(mu);
        if (auto f = failing.find(destination.address.str()); f != failing.end()) return Error(f->second);
        sent.push_back({destination, std::vector<uint8_t>(packet.begin(), packet.end())});
        return {};
    }
    std::vector<Sent> take() {
        std::lock_guard<std::mutex> l(mu);
        return std::exchange(sent, {});
    }
    std::mutex mu;
    std::vector<Sent> sent;
    std::map<std::string, std::string> failing;  // address -> error text
};

class PumpTest : public ::testing::Test {
protected:
    // The fetch reads frames and fetchError at call time, so tests can change them between ticks,
    // and it notes the timeout the pump passes. The log goes to a file in dir so logLines() can
    // read back what the logger wrote.
    PumpTest() {
        logFd = ::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        logger = std::make_unique<log::Logger>(logFd, clock);
        pump = std::make_unique<outputPump>(
            [this](std::stop_token, Duration timeout) -> Result<pumpFrames> {
                fetchTimeout = timeout;
                if (fetchError) return Error(*fetchError);
                return frames;
            },
            sender, *logger, clock);
    }
    ~PumpTest() override { ::close(logFd); }

    Instant now() const { return clock->now(); }
    // The clock is set before the tick, so anything the pump reads from the clock during the tick
    // agrees with t.
    void tickAt(Instant t) {
        clock->set(t);
        pump->tick(t);
    }
    void arm(std::vector<plannedLightingFrame> f) {
        frames.Armed = true;
        frames.Frames = std::move(f);
    }
    // Reads at most 1 MiB. A missing file gives no lines, and text after the last newline is not
    // returned.
    std::vector<std::string> logLines() {
        auto text = files::readFile(dir.file("log"), 1 << 20);
        std::vector<std::string> lines;
        if (!text) return lines;
        size_t start = 0;
        for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text->substr(start, nl - start));
        return lines;
    }
    // The result points into s.Hosts and is valid only while s lives; it is null when the host has
    // no entry.
    const pumpHostStatus* host(const pumpStatus& s, const std::string& name) {
        for (const auto& h : s.Hosts)
            if (h.Host == name) return &h;
        return nullptr;
    }

    support::TempDir dir;
    int logFd = -1;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
    std::unique_ptr<log::Logger> logger;
    pumpFrames frames;
    std::optional<std::string> fetchError;
    Duration fetchTimeout{0};
    // Declared last, so it is destroyed before the logger it holds by reference and before the
    // sender and clock it shares.
    std::unique_ptr<outputPump> pump;
};

// ---------------------------------------------------------------------------
// Sending

TEST_F(PumpTest, ArmedTickSendsOneArtDmxPerRouteAndPollsEachNodeOnce) {
    // Two nodes and three routes, so the expected order is a poll to .40, r1, r2, a poll to .41,
    // then r3. Port address 32767, the top of the 15-bit range, is sent as it is.
    arm({planned(route("r1", "192.168.1.40", 0), 10), planned(route("r2", "192.168.1.40", 1), 20),
         planned(route("r3", "192.168.1.41", 32767), 30)});
    tickAt(now());
    // The pump gives each fetch a 200 ms limit.
    EXPECT_EQ(fetchTimeout, 200ms);
    auto sent = sender->take();
    ASSERT_EQ(sent.size(), 5u);
    // Each node's ArtPoll goes out just before its first frame.
    EXPECT_TRUE(sent[0].isPoll());
    EXPECT_EQ(sent[0].to.str(), "192.168.1.40:6454");
    EXPECT_TRUE(sent[3].isPoll());
    EXPECT_EQ(sent[3].to.str(), "192.168.1.41:6454");
    struct Want {
        size_t index;
        const char* to;
        uint16_t portAddress;
        uint8_t fill;
    };
    for (Want w : {Want{1, "192.168.1.40:6454", 0, 10}, Want{2, "192.168.1.40:6454", 1, 20},
                   Want{4, "192.168.1.41:6454", 32767, 30}}) {
        auto d = sent[w.index].dmx();
        ASSERT_TRUE(d) << w.index;
        EXPECT_EQ(sent[w.index].bytes.size(), artnet::kDMXPacketSize);
        EXPECT_EQ(sent[w.index].to.str(), w.to);
        EXPECT_EQ(d->portAddress, w.portAddress);
        // On the first tick every route starts at sequence 1.
        EXPECT_EQ(d->sequence, 1);
        ASSERT_EQ(d->data.size(), 512u);
        for (size_t i = 0; i < 512; ++i) ASSERT_EQ(d->data[i], uint8_t(w.fill + i)) << i;
    }
    auto s = pump->status(now());
    EXPECT_TRUE(s.Sending);
    EXPECT_FALSE(s.Stale);
    ASSERT_NE(host(s, "192.168.1.40"), nullptr);
    EXPECT_EQ(host(s, "192.168.1.40")->Packets, 2u);  // ArtPoll is not counted
    EXPECT_EQ(host(s, "192.168.1.41")->Packets, 1u);
}

TEST_F(PumpTest, ArtPollPassEveryThreeSeconds) {
    // Two routes to two nodes, so each poll pass sends two ArtPolls.
    arm({planned(route("r1", "192.168.1.40", 0), 0), planned(route("r2", "192.168.1.41", 0), 0)});
    const Instant t0 = now();
    struct Step {
        Duration at;
        size_t polls;
    };
    // The pass is due at 3 s or more after the previous pass, and the next
    // one counts from the tick that made it.
    const Step steps[] = {{0ns, 2}, {33ms, 0}, {2999999999ns, 0}, {3s, 2}, {5999999999ns, 0}, {6s, 2}, {6033ms, 0}};
    // Every tick sends one ArtDmx per route, whether or not a poll pass is due.
    for (const auto& step : steps) {
        tickAt(t0 + step.at);
        size_t polls = 0, dmx = 0;
        for (const auto& p : sender->take()) (p.isPoll() ? polls : dmx)++;
        EXPECT_EQ(polls, step.polls) << step.at.count();
        EXPECT_EQ(dmx, 2u) << step.at.count();
    }
}

// Neither disarmed tick sends a packet or creates a host entry, and neither starts the poll timer.
// So the armed tick at 2 s still sends its ArtPoll, although it comes less than 3 s after the
// first tick.
TEST_F(PumpTest, DisarmedSendsNothingAndLeavesThePollTimerAlone) {
    const Instant t0 = now();
    frames = pumpFrames{};  // disarmed: no frames
    tickAt(t0);
    // Frames handed over with armed false are not sent either.
    frames.Frames = {planned(route("r1", "192.168.1.40", 0), 0)};
    tickAt(t0 + 1s);
    EXPECT_TRUE(sender->take().empty());
    auto s = pump->status(now());
    EXPECT_FALSE(s.Sending);
    EXPECT_TRUE(s.Hosts.empty());

    frames.Armed = true;
    tickAt(t0 + 2s);  // the first armed tick polls
    auto sent = sender->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].isPoll());
}

// 256 ticks give sequences 1 to 255 and then 1 again. The two disarmed ticks send nothing and
// leave the count alone, so route a resumes at 2. That makes 258 values: 256, plus one for a and
// one for b.
TEST_F(PumpTest, SequenceWrapsAndContinuesAcrossDisarm) {
    arm({planned(route("a", "192.168.1.40", 0), 0)});
    Instant t = now();
    std::vector<int> seen;
    auto step = [&] {
        t = t + 33ms;
        tickAt(t);
        for (const auto& p : sender->take())
            if (auto d = p.dmx()) seen.push_back(d->sequence);
    };
    for (int i = 0; i < 256; ++i) step();
    frames.Armed = false;
    step();
    step();
    frames.Armed = true;
    // A route that appears later starts its own count at 1.
    frames.Frames.push_back(planned(route("b", "192.168.1.40", 1), 0));
    step();
    ASSERT_EQ(seen.size(), 258u);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(seen[i], i + 1) << i;
    EXPECT_EQ(seen[255], 1);  // after 255 comes 1, never 0
    EXPECT_EQ(seen[256], 2);  // route a after re-arming
    EXPECT_EQ(seen[257], 1);  // route b
}

// The packets built for one set of frames go out again while the fetched
// frames stay the same, renumbered; any change of slots or routes is sent as
// it is from that tick on.
TEST_F(PumpTest, PacketsFollowTheFetchedFramesTickByTick) {
    // Each step changes frames.Frames before its tick and expects one ArtDmx per frame, in frame
    // order, matching the current destination, port address and slots. The map counts sequences by
    // route ID, so a changed destination or port address keeps the route's count, an added route
    // starts at 1, and dropping a leaves b's count running.
    struct Step {
        const char* name;
        std::function<void(std::vector<plannedLightingFrame>&)> change;
    };
    const Step steps[] = {
        {"first", {}},
        {"unchanged", {}},
        {"slot", [](auto& f) { f[1].Slots[9] = 77; }},
        {"unchanged after a slot", {}},
        {"destination", [](auto& f) { f[0].Route.Destination = "192.168.1.41"; }},
        {"port address", [](auto& f) { f[1].Route.PortAddress = 9; }},
        {"route added", [](auto& f) { f.push_back(planned(route("c", "10.0.0.9", 2), 30)); }},
        {"route dropped", [](auto& f) { f.erase(f.begin()); }},
        {"unchanged at the end", {}},
    };
    arm({planned(route("a", "192.168.1.40", 0), 0), planned(route("b", "10.0.0.8", 1), 10)});
    std::map<std::string, int> sequence;  // per route, as the pump counts
    Instant t = now();
    for (const auto& s : steps) {
        if (s.change) s.change(frames.Frames);
        t = t + 33ms;
        tickAt(t);
        std::vector<Sent> dmx;
        for (auto& p : sender->take())
            if (p.dmx()) dmx.push_back(std::move(p));
        // ArtPolls are filtered out above, so only ArtDmx packets are compared with the frames.
        ASSERT_EQ(dmx.size(), frames.Frames.size()) << s.name;
        for (size_t i = 0; i < dmx.size(); ++i) {
            const auto& f = frames.Frames[i];
            auto d = dmx[i].dmx();
            EXPECT_EQ(dmx[i].to.str(), f.Route.Destination + ":6454") << s.name;
            EXPECT_EQ(d->portAddress, f.Route.PortAddress) << s.name;
            EXPECT_EQ(d->sequence, ++sequence[f.Route.ID]) << s.name << " " << f.Route.ID;
            EXPECT_TRUE(std::equal(d->data.begin(), d->data.end(), f.Slots.begin(), f.Slots.end()))
                << s.name << " " << f.Route.ID;
        }
    }
}

// Tick 1 sends sequence 1. Tick 2 fails and records nothing but still uses up 2, so tick 3 sends
// 3.
TEST_F(PumpTest, SequenceNumberIsUsedUpByAFailedSend) {
    arm({planned(route("a", "192.168.1.40", 0), 0)});
    const Instant t0 = now();
    tickAt(t0);
    sender->failing["192.168.1.40"] = "write udp 192.168.1.40:6454: no buffer space available";
    tickAt(t0 + 33ms);
    sender->failing.clear();
    tickAt(t0 + 66ms);
    std::vector<int> seqs;
    for (const auto& p : sender->take())
        if (auto d = p.dmx()) seqs.push_back(d->sequence);
    EXPECT_EQ(seqs, (std::vector<int>{1, 3}));
}

TEST_F(PumpTest, OnlyPrivateIPv4DestinationsAreSent) {
    arm({planned(route("pub", "8.8.8.8", 0), 0), planned(route("name", "node.local", 0), 0),
         planned(route("port", "192.168.1.40:6454", 0), 0), planned(route("lo", "127.0.0.1", 0), 0),
         planned(route("ok", "10.0.0.7", 0), 0)});
    tickAt(now());
    auto sent = sender->take();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& p : sent) EXPECT_EQ(p.to.str(), "10.0.0.7:6454");
    auto s = pump->status(now());
    ASSERT_EQ(s.Hosts.size(), 1u);  // skipped frames leave no trace
    EXPECT_EQ(s.Hosts[0].Host, "10.0.0.7");
}

TEST_F(PumpTest, FrameThatCannotBeBuiltIsSkipped) {
    // Route ranges are checked by the state service; a port address beyond
    // 15 bits that arrives anyway builds no packet.
    arm({planned(route("bad", "10.0.0.7", 40000), 0), planned(route("ok", "10.0.0.8", 5), 0)});
    tickAt(now());
    size_t dmx = 0;
    for (const auto& p : sender->take()) {
        if (auto d = p.dmx()) {
            ++dmx;
            EXPECT_EQ(p.to.str(), "10.0.0.8:6454");
        }
    }
    // The bad route neither sends nor stops the next route from sending.
    EXPECT_EQ(dmx, 1u);
}

// ---------------------------------------------------------------------------
// Fetch failures

TEST_F(PumpTest, FetchFailureStopsSendingAtOnceAndTurnsStaleAfterOneSecond) {
    // Sending turns false on the first failed fetch. Stale counts from the last good fetch and
    // needs strictly more than 1 s: at exactly 1 s it is not stale, and 1 ns later it is. One good
    // fetch clears both.
    arm({planned(route("a", "192.168.1.40", 0), 0)});
    const Instant good = now();
    tickAt(good);
    EXPECT_TRUE(pump->status(now()).Sending);
    sender->take();

    fetchError = "output state unavailable";
    struct Step {
        Duration at;
        bool stale;
    };
    for (Step step : {Step{33ms, false}, Step{1s, false}, Step{1000000001ns, true}, Step{5s, true}}) {
        tickAt(good + step.at);
        auto s = pump->status(now());
        EXPECT_FALSE(s.Sending) << step.at.count();
        EXPECT_EQ(s.Stale, step.stale) << step.at.count();
    }
    // No packets go out at all while the fetch fails, even though the last good frames were armed.
    EXPECT_TRUE(sender->take().empty());

    fetchError.reset();
    tickAt(good + 6s);
    auto s = pump->status(now());
    EXPECT_TRUE(s.Sending);
    EXPECT_FALSE(s.Stale);
}

// Stale needs a good fetch to count from, so failures from the very start never make it stale,
// even 10 s on.
TEST_F(PumpTest, NeverFetchedIsNotStale) {
    fetchError = "dial unix: no such file or directory";
    const Instant t0 = now();
    tickAt(t0);
    tickAt(t0 + 10s);
    auto s = pump->status(now());
    EXPECT_FALSE(s.Stale);
    EXPECT_FALSE(s.Sending);
}

// ---------------------------------------------------------------------------
// Send failures

TEST_F(PumpTest, FailureStreakIsLoggedOnceAndErrorKeptUntilLaterSuccess) {
    // Traced: the failing ticks at 0 s and 1 s form one streak and log one warning. The last
    // failure is at 1 s, so the host stays unreachable with its error kept through 4 s and clears
    // 1 ns later. The streak from 5 s logs again and ends after 8 s. Sending is false on every
    // failing tick.
    arm({planned(route("a", "192.168.1.40", 0), 0), planned(route("b", "192.168.1.40", 1), 0)});
    const std::string err = "write udp 192.168.1.40:6454: i/o timeout";
    const Instant t0 = now();
    struct Step {
        Duration at;
        bool fail;
        bool unreachable;
        const char* lastError;
        size_t warnings;  // "output.send_failed" lines so far
        bool sending;
    };
    const Step steps[] = {
        {0s, true, true, err.c_str(), 1, false},    // ArtPoll and both frames fail: one warning
        {1s, true, true, err.c_str(), 1, false},    // same streak
        {2s, false, true, err.c_str(), 1, true},    // success within 3 s keeps the error
        {4s, false, true, err.c_str(), 1, true},    // exactly 3 s after: still unreachable, error kept
        {4000000001ns, false, false, "", 1, true},  // more than 3 s: streak over
        {5s, true, true, err.c_str(), 2, false},    // a new streak logs again
        {8s, false, true, err.c_str(), 2, true},   {9s, false, false, "", 2, true},
    };
    for (const auto& step : steps) {
        if (step.fail)
            sender->failing["192.168.1.40"] = err;
        else
            sender->failing.clear();
        tickAt(t0 + step.at);
        auto s = pump->status(now());
        const auto* h = host(s, "192.168.1.40");
        ASSERT_NE(h, nullptr) << step.at.count();
        EXPECT_EQ(h->Unreachable, step.unreachable) << step.at.count();
        EXPECT_EQ(h->LastError, step.lastError) << step.at.count();
        EXPECT_EQ(s.Sending, step.sending) << step.at.count();
        size_t warnings = 0;
        for (const auto& line : logLines())
            if (line.find("\"msg\":\"output.send_failed\"") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, step.warnings) << step.at.count();
    }
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    // The first log line is that first warning, carrying the host and the sender's error text.
    EXPECT_NE(
        lines[0].find(R"("level":"WARN","msg":"output.send_failed","host":"192.168.1.40","error":")" + err + "\"}"),
        std::string::npos)
        << lines[0];
    // Packets count only successful ArtDmx writes: 2 per good tick.
    EXPECT_EQ(host(pump->status(now()), "192.168.1.40")->Packets, 10u);
}

// record() is called directly, with no tick. status() judges Unreachable by the time it is given,
// so one failure reads as unreachable up to exactly 3 s later and not 1 ns after that.
TEST_F(PumpTest, UnreachableStatusFollowsTheClockBetweenTicks) {
    pump->record("10.0.0.9", Error("boom"), now(), true);
    const Instant failed = now();
    struct Probe {
        Duration after;
        bool unreachable;
    };
    for (Probe p : {Probe{0s, true}, Probe{3s, true}, Probe{3000000001ns, false}}) {
        auto s = pump->status(failed + p.after);
        ASSERT_EQ(s.Hosts.size(), 1u);
        EXPECT_EQ(s.Hosts[0].Packets, 0u);
        EXPECT_EQ(s.Hosts[0].Unreachable, p.unreachable) << p.after.count();
        EXPECT_EQ(s.Hosts[0].LastError, "boom");  // only a later success clears it
    }
}

TEST_F(PumpTest, RefusedDestinationsShowAsUnreachable) {
    // The real UDP sender with a scan that reports one attached network; all
    // of these destinations are refused before any socket is opened.
    discovery::scanAdapter lan;
    lan.prefix = net::Prefix{net::IPv4(192, 168, 1, 2), 24};
    lan.Name = "eth0";
    lan.Address = "192.168.1.2";
    lan.Broadcast = "192.168.1.255";
    auto udp = std::make_shared<udpPumpSender>(clock, [lan] { return Result(std::vector{lan}); });
    outputPump p([this](std::stop_token, Duration) -> Result<pumpFrames> { return frames; }, udp, *logger, clock);
    arm({planned(route("bcast", "192.168.1.255", 0), 0), planned(route("net", "192.168.1.0", 0), 0),
         planned(route("self", "192.168.1.2", 0), 0), planned(route("away", "10.9.9.9", 0), 0)});
    // Unlike the dropped public or malformed destinations, refused ones get host entries:
    // unreachable, with the refusal text and no packets. Sending stays false because nothing went
    // out.
    p.tick(now());
    auto s = p.status(now());
    EXPECT_FALSE(s.Sending);
    ASSERT_EQ(s.Hosts.size(), 4u);
    for (const auto& h : s.Hosts) {
        EXPECT_TRUE(h.Unreachable) << h.Host;
        EXPECT_EQ(h.LastError, kOutside) << h.Host;
        EXPECT_EQ(h.Packets, 0u) << h.Host;
    }
}

// ---------------------------------------------------------------------------
// Status answer

TEST_F(PumpTest, StatusHandler) {
    arm({planned(route("a", "192.168.1.40", 0), 0), planned(route("b", "10.0.0.5", 0), 0)});
    sender->failing["10.0.0.5"] = "boom";
    tickAt(now());

    support::RecordingResponseWriter get;
    auto r = support::makeRequest("GET", "/api/output/pump");
    pump->serveStatus(get, r);
    EXPECT_EQ(get.status(), 200);
    EXPECT_EQ(get.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(get.body(), R"({"sending":true,"stale":false,"hosts":[)"
                          R"({"host":"10.0.0.5","packets":0,"unreachable":true,"lastError":"boom"},)"
                          R"({"host":"192.168.1.40","packets":1,"unreachable":false}]})"
                          "\n");

    // Every other method, HEAD included, gets 405 with Allow: GET and a fixed body, whatever the
    // request carries.
    for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
        support::RecordingResponseWriter w;
        auto req = support::makeRequest(method, "/api/output/pump", {{"Content-Type", "application/json"}}, "{}");
        pump->serveStatus(w, req);
        EXPECT_EQ(w.status(), 405) << method;
        EXPECT_EQ(w.headers().get("Allow"), "GET") << method;
        EXPECT_EQ(w.body(), "Read-only\n") << method;
    }
}

TEST(PumpStatus, EmptyHostsIsAnEmptyList) {
    // The bare encoder writes hosts as [] and ends without the newline that serveStatus adds.
    EXPECT_EQ(encodePumpStatus({}), R"({"sending":false,"stale":false,"hosts":[]})");
}

// ---------------------------------------------------------------------------
// Destination rules

discovery::scanAdapter adapter(std::string name, net::IPv4 address, int length, bool broadcastCapable,
                               bool pointToPoint = false) {
    // The interface goes through usableAdapters, so test adapters carry the same fields a real
    // scan would give; each must come out as exactly one adapter.
    net::Interface itf;
    itf.name = std::move(name);
    itf.up = true;
    itf.broadcast = broadcastCapable;
    itf.pointToPoint = pointToPoint;
    itf.addresses.push_back({net::Prefix{address, length}, std::nullopt, std::nullopt});
    auto usable = discovery::usableAdapters({itf});
    EXPECT_EQ(usable.size(), 1u);
    return usable.at(0);
}

TEST(Destinations, DirectUnicast) {
    using net::IPv4;
    using net::Prefix;
    struct Case {
        const char* name;
        IPv4 address;
        std::vector<Prefix> networks;
        bool want;
    };
    // The network and broadcast addresses of a prefix are never hosts. A /30 keeps its two middle
    // addresses, while a /31 or /32 yields none. A zero last byte is excluded only when it is the
    // network address.
    const Case cases[] = {
        {"host on /24", IPv4(192, 168, 1, 40), {{IPv4(192, 168, 1, 2), 24}}, true},
        {"network address", IPv4(192, 168, 1, 0), {{IPv4(192, 168, 1, 2), 24}}, false},
        {"broadcast address", IPv4(192, 168, 1, 255), {{IPv4(192, 168, 1, 2), 24}}, false},
        {"other network", IPv4(192, 168, 2, 40), {{IPv4(192, 168, 1, 2), 24}}, false},
        {"both hosts of a /30", IPv4(10, 0, 0, 2), {{IPv4(10, 0, 0, 1), 30}}, true},
        {"/30 broadcast", IPv4(10, 0, 0, 3), {{IPv4(10, 0, 0, 1), 30}}, false},
        {"/31 peer", IPv4(10, 0, 0, 1), {{IPv4(10, 0, 0, 0), 31}}, false},
        {"/32", IPv4(10, 0, 0, 1), {{IPv4(10, 0, 0, 1), 32}}, false},
        {"/8 host with zero last byte", IPv4(10, 1, 2, 0), {{IPv4(10, 0, 0, 1), 8}}, true},
        {"second network qualifies", IPv4(172, 16, 5, 5), {{IPv4(10, 0, 0, 1), 8}, {IPv4(172, 16, 0, 1), 16}}, true},
        {"no networks", IPv4(192, 168, 1, 40), {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(directUnicast(c.address, c.networks), c.want) << c.name;
}

TEST(Destinations, ControllerOnLAN) {
    using net::IPv4;
    const auto lan = adapter("eth0", IPv4(192, 168, 1, 2), 24, true);
    const auto wifi = adapter("wlan0", IPv4(10, 0, 0, 20), 16, true);
    const auto slash31 = adapter("eth1", IPv4(192, 168, 5, 0), 31, true);
    const auto slash32 = adapter("eth2", IPv4(192, 168, 6, 1), 32, true);
    const auto ptp = adapter("ppp0", IPv4(192, 168, 7, 1), 24, true, true);
    const auto tunnel = adapter("tun0", IPv4(192, 168, 8, 1), 24, false);
    struct Case {
        const char* name;
        IPv4 address;
        std::vector<discovery::scanAdapter> adapters;
        bool want;
    };
    // Beyond the prefix rules, the adapters' own addresses are refused, and point-to-point links
    // and links without broadcast never qualify; a usable LAN next to one of them still does.
    const Case cases[] = {
        {"node on the LAN", IPv4(192, 168, 1, 40), {lan}, true},
        {"own address", IPv4(192, 168, 1, 2), {lan}, false},
        {"broadcast address", IPv4(192, 168, 1, 255), {lan}, false},
        {"network address", IPv4(192, 168, 1, 0), {lan}, false},
        {"private, not attached", IPv4(192, 168, 9, 9), {lan, wifi}, false},
        {"public address", IPv4(8, 8, 8, 8), {lan}, false},
        {"no attached network", IPv4(192, 168, 1, 40), {}, false},
        {"second adapter", IPv4(10, 0, 3, 4), {lan, wifi}, true},
        // The own address of any adapter is refused, whatever came before.
        {"own address of a later adapter",
         IPv4(10, 0, 0, 20),
         {wifi, adapter("eth9", IPv4(10, 0, 0, 20), 24, true)},
         false},
        {"/31 peer", IPv4(192, 168, 5, 1), {slash31}, false},
        {"/32 only", IPv4(192, 168, 6, 2), {slash32}, false},
        {"point-to-point link", IPv4(192, 168, 7, 2), {ptp}, false},
        {"link without broadcast", IPv4(192, 168, 8, 2), {tunnel}, false},
        {"lan still works beside a point-to-point link", IPv4(192, 168, 1, 40), {ptp, lan}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(controllerOnLAN(c.address, c.adapters), c.want) << c.name;
}

TEST(Destinations, SenderRefusesEverythingWhenOnlyAPointToPointOrSlash31LinkIsAttached) {
    auto clock = std::make_shared<ManualClock>();
    // For each lone adapter, every address from its network() with last byte 0 to 255 is tried,
    // and every one must be refused.
    for (auto only : {adapter("eth1", net::IPv4(192, 168, 5, 0), 31, true),
                      adapter("ppp0", net::IPv4(192, 168, 7, 1), 24, true, true)}) {
        udpPumpSender s(clock, [only] { return Result(std::vector{only}); });
        auto poll = artnet::artPollPacket();
        for (uint32_t last = 0; last < 256; ++last) {
            net::IPv4 to(only.prefix.network().bits | last);
            Err e = s.Send(poll, net::Endpoint{to, artnet::kPort});
            ASSERT_TRUE(e) << to.str();
            ASSERT_EQ(e->message(), kOutside) << to.str();
        }
    }
}

TEST(Destinations, SenderScansAtMostOncePerSecond) {
    auto clock = std::make_shared<ManualClock>();
    int scans = 0;
    // A failing scan leaves no attached network, so every send is refused. The scan still runs
    // again once a full second has passed since the last one: at 0 s, 1 s and 2 s, but not at 500
    // ms, 999999999 ns or 1500 ms.
    udpPumpSender s(clock, [&scans]() -> Result<std::vector<discovery::scanAdapter>> {
        ++scans;
        return Error("netlink: permission denied");
    });
    auto poll = artnet::artPollPacket();
    const net::Endpoint node{net::IPv4(192, 168, 1, 40), artnet::kPort};
    const Instant t0 = clock->now();
    struct Step {
        Duration at;
        int scans;
    };
    for (Step step : {Step{0s, 1}, Step{500ms, 1}, Step{999999999ns, 1}, Step{1s, 2}, Step{1500ms, 2}, Step{2s, 3}}) {
        clock->set(t0 + step.at);
        Err e = s.Send(poll, node);  // a failed scan leaves no attached network
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), kOutside);
        EXPECT_EQ(scans, step.scans) << step.at.count();
    }
}

// ---------------------------------------------------------------------------
// The real-time loop

TEST(PumpRun, TicksAboutThirtyTimesASecondAndStopsPromptly) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> fetches;
    auto sender = std::make_shared<FakeSender>();
    // No clock is passed, so the loop runs on the clock these real-time measurements rely on.
    log::Logger logger(log::Logger::kDiscard);
    outputPump pump(
        [&](std::stop_token, Duration) -> Result<pumpFrames> {
            std::lock_guard<std::mutex> l(mu);
            fetches.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
            return pumpFrames{};
        },
        sender, logger);
    std::jthread runner([&](std::stop_token stop) { pump.run(stop); });
    {
        std::unique_lock<std::mutex> l(mu);
        // The test fails instead of hanging if six fetches do not come within 5 s.
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return fetches.size() >= 6; }));
    }
    // The stop latency is measured from just before the request, so the 100 ms bound covers any
    // wait in progress.
    auto stopAt = std::chrono::steady_clock::now();
    runner.request_stop();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 100ms);
    std::lock_guard<std::mutex> l(mu);
    for (size_t i = 1; i < fetches.size(); ++i) EXPECT_GE(fetches[i] - fetches[i - 1], outputPump::kTickInterval) << i;
}

// The rate does not drop by the tick's own duration: with every fetch taking
// 20 ms, ticks still start about one interval apart, never less.
TEST(PumpRun, SlowTicksKeepTheRate) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> fetches;
    auto sender = std::make_shared<FakeSender>();
    log::Logger logger(log::Logger::kDiscard);
    outputPump pump(
        [&](std::stop_token, Duration) -> Result<pumpFrames> {
            {
                std::lock_guard<std::mutex> l(mu);
                fetches.push_back(std::chrono::steady_clock::now());
                cv.notify_all();
            }
            std::this_thread::sleep_for(20ms);  // a slow state service
            return pumpFrames{};
        },
        sender, logger);
    std::jthread runner([&](std::stop_token stop) { pump.run(stop); });
    {
        std::unique_lock<std::mutex> l(mu);
        // Nine fetches give eight gaps to take the median of.
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return fetches.size() >= 9; }));
    }
    runner.request_stop();
    runner.join();
    std::lock_guard<std::mutex> l(mu);
    std::vector<Duration> gaps;
    for (size_t i = 1; i < fetches.size(); ++i) {
        gaps.push_back(fetches[i] - fetches[i - 1]);
        EXPECT_GE(gaps.back(), outputPump::kTickInterval) << i;
    }
    // Sorted so that gaps[size / 2] is the median: one late gap from scheduling does not fail the
    // test, but a steady extra 20 ms on every gap would.
    std::sort(gaps.begin(), gaps.end());
    // Waiting a whole interval after each tick would make every gap 53 ms.
    EXPECT_LT(gaps[gaps.size() / 2], outputPump::kTickInterval + 12ms);
}

}  // namespace
