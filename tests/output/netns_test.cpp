// The pump's real UDP sender between two network namespaces that the test
// creates and removes: the appliance in one, a node in the other, joined by
// a veth pair on 192.168.78.0/24. What reaches the node is read by a socket
// and, when tshark is installed, decoded by tshark as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "artnet/packet.hpp"
#include "output/pump.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"
#include "support/tshark.hpp"

using namespace lumivar;
using namespace lumivar::output;
using namespace support;
using namespace std::chrono_literals;

namespace {

// The two ends of the veth link; they match the /24 addresses that SetUpTestSuite gives each side.
const net::IPv4 kDesk(192, 168, 78, 1);
const net::IPv4 kNode(192, 168, 78, 2);

// Collects every datagram that reaches port 6454 in a namespace.
class Receiver {
public:
    struct Packet {
        net::Endpoint source;
        std::vector<uint8_t> bytes;
    };

    // Namespace membership is per thread, so the receiving thread enters the node's namespace
    // itself and binds there. The constructor blocks until that thread has either bound the socket
    // or recorded why not, so every packet sent after construction can be caught.
    explicit Receiver(const std::string& netns) {
        thread_ = std::jthread([this, netns](std::stop_token stop) {
            Err e = enterNetns(netns);
            std::optional<net::UdpSocket> s;
            if (!e) {
                // IPv4(0u) binds every address of the namespace on the Art-Net port, so the node
                // hears both unicasts and broadcasts.
                auto opened = net::UdpSocket::open(net::Endpoint{net::IPv4(0u), artnet::kPort});
                if (opened)
                    s = std::move(*opened);
                else
                    e = opened.error();
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                error_ = e;
                ready_ = true;
            }
            cv_.notify_all();
            if (e) return;
            std::array<uint8_t, 1500> buf;
            for (;;) {
                // The loop leaves only when receiveFrom fails, and that is how the stop request
                // from the jthread's destructor ends it.
                auto d = s->receiveFrom(buf, stop);
                if (!d) return;
                std::lock_guard<std::mutex> l(mu_);
                // Only the d->size bytes actually received are copied, and waiters are woken for
                // each packet.
                packets_.push_back({d->source, std::vector<uint8_t>(buf.begin(), buf.begin() + d->size)});
                cv_.notify_all();
            }
        });
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return ready_; });
    }

    Err error() const {
        std::lock_guard<std::mutex> l(mu_);
        return error_;
    }
    // Waits until at least n packets arrived (or the limit passed).
    std::vector<Packet> waitFor(size_t n, Duration limit = 5s) {
        std::unique_lock<std::mutex> l(mu_);
        // Returns a copy of everything received so far, even when fewer than n arrived within the
        // limit, and leaves the list in place; callers check the size themselves.
        cv_.wait_for(l, limit, [&] { return packets_.size() >= n; });
        return packets_;
    }
    std::vector<Packet> take() {
        std::lock_guard<std::mutex> l(mu_);
        // Empties the list, so a later waitFor counts only packets that arrive after this call.
        return std::exchange(packets_, {});
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    Err error_;
    std::vector<Packet> packets_;
    // Declared last so it is destroyed first: the jthread's destructor stops and joins the thread
    // before the mutex, condition variable and packet list it uses go away.
    std::jthread thread_;
};

class PumpNetns : public ::testing::Test {
protected:
    // The namespaces and the link are built once for the whole suite and named with the process
    // id, so concurrent runs do not clash. A failure to create a namespace becomes a skip for
    // every test; a failure to link them makes every test fail in SetUp.
    static void SetUpTestSuite() {
        std::string pid = std::to_string(::getpid());
        deskLink = "lvpA" + pid;
        nodeLink = "lvpB" + pid;
        auto a = TestNetns::create("lvpA" + pid);
        if (!a) {
            skipReason = "network namespaces are not available: " + a.error().message();
            return;
        }
        desk = std::move(*a);
        auto b = TestNetns::create("lvpB" + pid);
        if (!b) {
            skipReason = "network namespaces are not available: " + b.error().message();
            // The first namespace is removed again, so no half-built pair outlives a skipped
            // suite.
            desk.reset();
            return;
        }
        node = std::move(*b);
        if (Err e = linkNetns(*desk, deskLink, {"192.168.78.1/24"}, *node, nodeLink, {"192.168.78.2/24"}))
            setupError = e->message();
    }
    static void TearDownTestSuite() {
        node.reset();  // removing a namespace removes its end of the veth pair, and with it the other end
        desk.reset();
    }
    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_TRUE(setupError.empty()) << setupError;
    }

    // Slot i holds (i * 7 + salt) mod 256, so different salts give different data: salt 3 starts
    // 3, 10, 17, and salt 100 starts 100, 107, 114.
    static plannedLightingFrame frame(std::string id, net::IPv4 to, int64_t portAddress, int salt) {
        plannedLightingFrame f;
        f.Route = lightingRoute{std::move(id), 1, to.str(), portAddress};
        for (size_t i = 0; i < f.Slots.size(); ++i) f.Slots[i] = uint8_t((i * 7 + salt) & 0xFF);
        return f;
    }

    static inline std::unique_ptr<TestNetns> desk, node;
    static inline std::string deskLink, nodeLink, skipReason, setupError;
};

// The fields of a capture line: opcode, universe, sequence, length and data.
std::vector<std::string> fields(const std::string& line) { return captureFields(line, 5); }

// One pump in the desk namespace runs three ticks 33 ms apart on a manual clock. The wire should
// carry one ArtPoll, then one ArtDmx per route on each tick, with both routes counting sequence 1,
// 2, 3 in turn.
TEST_F(PumpNetns, ArtDmxReachesTheNodeAsSent) {
    Receiver receiver(node->name());
    ASSERT_FALSE(receiver.error()) << receiver.error()->message();

    // tshark on the node's side of the link, when it is installed.
    Capture tshark;
    // tshark is used only when its binary is executable; otherwise the socket checks alone decide.
    if (::access(kTshark, X_OK) == 0) {
        tshark = startArtNetCapture(node->name(), nodeLink,
                                    {"artnet.header.opcode", "artnet.output.universe", "artnet.output.sequence",
                                     "artnet.output.length", "dmx_chan.data_filter"});
        // The capture must be seen working before the pump runs. take() then drops whatever that
        // produced on the receiver, and warmLines marks the capture lines that came before the
        // pump.
        Err captured = awaitCapture(*tshark, desk->name(), kDesk, kNode);
        ASSERT_FALSE(captured) << captured->message();
    }
    receiver.take();
    const size_t warmLines = tshark ? tshark->outLines().size() : 0;

    // The pump in the appliance's namespace, with the real sender, driven tick
    // by tick. Its socket and its interface scans belong to that namespace.
    auto clock = std::make_shared<ManualClock>();
    log::Logger logger(log::Logger::kDiscard);
    pumpFrames frames;
    frames.Armed = true;
    frames.Frames = {frame("front", kNode, 0, 3), frame("back", kNode, 291, 100)};
    pumpStatus status;
    // runInNetns returns an empty Err when the call ran inside the namespace; status is copied out
    // so it can be checked after the call returns.
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        outputPump pump([&](std::stop_token, Duration) -> Result<pumpFrames> { return frames; },
                        std::make_shared<udpPumpSender>(clock), logger, clock);
        for (int i = 0; i < 3; ++i) {
            pump.tick(clock->now());
            clock->advance(33ms);
        }
        status = pump.status(clock->now());
    }));
    ASSERT_EQ(status.Hosts.size(), 1u);
    EXPECT_EQ(status.Hosts[0].Host, "192.168.78.2");
    // Six packets is three ticks times two routes; the ArtPoll is not counted.
    EXPECT_EQ(status.Hosts[0].Packets, 6u);
    EXPECT_FALSE(status.Hosts[0].Unreachable);
    EXPECT_EQ(status.Hosts[0].LastError, "");
    EXPECT_TRUE(status.Sending);

    struct Want {
        bool poll;
        uint16_t portAddress;
        uint8_t sequence;
        const plannedLightingFrame* frame;
    };
    // Only one ArtPoll: the three ticks span 66 ms, far less than the 3 s between ArtPoll passes.
    const std::vector<Want> want = {{true, 0, 0, nullptr},
                                    {false, 0, 1, &frames.Frames[0]},
                                    {false, 291, 1, &frames.Frames[1]},
                                    {false, 0, 2, &frames.Frames[0]},
                                    {false, 291, 2, &frames.Frames[1]},
                                    {false, 0, 3, &frames.Frames[0]},
                                    {false, 291, 3, &frames.Frames[1]}};

    // Waits up to the default 5 s; the size check then fails with whatever did arrive.
    auto got = receiver.waitFor(want.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].source.address, kDesk) << i;
        if (want[i].poll) {
            EXPECT_EQ(got[i].bytes.size(), artnet::kArtPollSize);
            EXPECT_TRUE(artnet::isArtPoll(got[i].bytes)) << i;
            continue;
        }
        auto d = artnet::parseDMXPacket(got[i].bytes);
        ASSERT_TRUE(d) << i;
        EXPECT_EQ(got[i].bytes.size(), artnet::kDMXPacketSize);
        EXPECT_EQ(d->portAddress, want[i].portAddress) << i;
        EXPECT_EQ(d->sequence, want[i].sequence) << i;
        EXPECT_EQ(hexBytes(d->data), hexBytes(want[i].frame->Slots)) << i;
    }

    if (!tshark) GTEST_SKIP() << "tshark is not installed; checked with a receiving socket only";
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto all = tshark->outLines();
        // Lines from before the pump are skipped; min keeps the offset valid if the capture
        // reports fewer lines than it had at warm-up.
        lines.assign(all.begin() + std::min(warmLines, all.size()), all.end());
        // Lines holding the value 32767 are left out of the count; none of the wanted packets
        // carries it.
        std::erase_if(lines, [](const std::string& l) { return l.find("|32767|") != std::string::npos; });
        if (lines.size() >= want.size()) break;
        tshark->waitForLine("\x01", 200ms);  // no line holds this: just waits
    }
    // The full capture text is kept before tshark is reset, so a count mismatch can print it.
    const std::string output = tshark->out();
    tshark.reset();
    ASSERT_EQ(lines.size(), want.size()) << output;
    for (size_t i = 0; i < want.size(); ++i) {
        auto f = fields(lines[i]);
        if (want[i].poll) {
            // The first field is the opcode: 0x2000 for the ArtPoll here, and 0x5000 below for
            // ArtDmx.
            EXPECT_EQ(f[0], "0x2000") << lines[i];
            continue;
        }
        EXPECT_EQ(f[0], "0x5000") << i;
        EXPECT_EQ(f[1], std::to_string(want[i].portAddress)) << i;
        EXPECT_EQ(f[2], std::to_string(want[i].sequence)) << i;
        EXPECT_EQ(f[3], "512") << i;
        EXPECT_EQ(f[4], hexBytes(want[i].frame->Slots)) << i;
    }
}

// Of six routes, four are refused by the sender because they are not hosts on the attached LAN.
// The public address is dropped before it reaches the sender, and only the node receives its
// ArtPoll and ArtDmx.
TEST_F(PumpNetns, RefusedDestinationsNeverReachTheWire) {
    Receiver receiver(node->name());  // bound to every address: hears broadcasts too
    ASSERT_FALSE(receiver.error()) << receiver.error()->message();
    auto clock = std::make_shared<ManualClock>();
    log::Logger logger(log::Logger::kDiscard);
    pumpFrames frames;
    frames.Armed = true;
    frames.Frames = {frame("bcast", net::IPv4(192, 168, 78, 255), 0, 0),
                     frame("net", net::IPv4(192, 168, 78, 0), 0, 0),
                     frame("self", kDesk, 0, 0),
                     frame("away", net::IPv4(192, 168, 79, 5), 0, 0),
                     frame("public", net::IPv4(203, 0, 113, 9), 0, 0),
                     frame("node", kNode, 7, 0)};
    pumpStatus status;
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        outputPump pump([&](std::stop_token, Duration) -> Result<pumpFrames> { return frames; },
                        std::make_shared<udpPumpSender>(clock), logger, clock);
        pump.tick(clock->now());
        status = pump.status(clock->now());
    }));
    // Only the node's own ArtPoll and ArtDmx arrive.
    auto got = receiver.waitFor(3, 1s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(artnet::isArtPoll(got[0].bytes));
    auto d = artnet::parseDMXPacket(got[1].bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->portAddress, 7);

    std::map<std::string, pumpHostStatus> hosts;
    for (const auto& h : status.Hosts) hosts[h.Host] = h;
    ASSERT_EQ(hosts.size(), 5u);  // the public address leaves no trace
    for (const char* refused : {"192.168.78.255", "192.168.78.0", "192.168.78.1", "192.168.79.5"}) {
        ASSERT_TRUE(hosts.count(refused)) << refused;
        EXPECT_TRUE(hosts[refused].Unreachable) << refused;
        EXPECT_EQ(hosts[refused].LastError, "controller is outside the attached unicast LAN") << refused;
    }
    // The one counted packet is the ArtDmx; the ArtPoll is not counted.
    EXPECT_EQ(hosts["192.168.78.2"].Packets, 1u);
    EXPECT_FALSE(hosts["192.168.78.2"].Unreachable);
}

// Scans are counted. The first send scans and refuses 192.168.80.2. After the new addresses are
// added, a send 999 ms later reuses the old scan and is still refused. A send at 1000 ms rescans
// and goes out from 192.168.80.1.
TEST_F(PumpNetns, NewNetworkIsUsedAfterTheNextScanOnly) {
    Receiver receiver(node->name());
    ASSERT_FALSE(receiver.error()) << receiver.error()->message();
    auto clock = std::make_shared<ManualClock>();
    int scans = 0;
    const net::Endpoint newNode{net::IPv4(192, 168, 80, 2), artnet::kPort};
    auto poll = artnet::artPollPacket();
    // Wraps runInNetns so each step's checks run on the desk side, and a failure to enter the
    // namespace fails the test.
    auto runInDesk = [&](const std::function<void(udpPumpSender&)>& fn, udpPumpSender& s) {
        ASSERT_FALSE(runInNetns(desk->name(), [&] { fn(s); }));
    };
    // Scans must run inside the appliance's namespace: the sender is only
    // ever used from there.
    udpPumpSender sender(clock, [&scans] {
        ++scans;
        return discovery::scanAdapters();
    });
    runInDesk(
        [&](udpPumpSender& s) {
            Err e = s.Send(poll, newNode);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message(), "controller is outside the attached unicast LAN");
        },
        sender);

    ASSERT_FALSE(desk->ip("addr add 192.168.80.1/24 dev " + deskLink));
    ASSERT_FALSE(node->ip("addr add 192.168.80.2/24 dev " + nodeLink));
    clock->advance(999ms);
    runInDesk([&](udpPumpSender& s) { EXPECT_TRUE(s.Send(poll, newNode)); }, sender);  // not scanned yet
    clock->advance(1ms);
    runInDesk(
        [&](udpPumpSender& s) {
            Err e = s.Send(poll, newNode);
            EXPECT_FALSE(e) << e->message();
        },
        sender);
    EXPECT_EQ(scans, 2);
    auto got = receiver.waitFor(1, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(artnet::isArtPoll(got[0].bytes));
    EXPECT_EQ(got[0].source.address, net::IPv4(192, 168, 80, 1));

    // The added addresses are removed so later tests in the suite see only the original /24.
    ASSERT_FALSE(desk->ip("addr del 192.168.80.1/24 dev " + deskLink));
    ASSERT_FALSE(node->ip("addr del 192.168.80.2/24 dev " + nodeLink));
}

}  // namespace
