// Node discovery over real UDP between two network namespaces that the test
// creates and removes: the appliance side in one, simulated Art-Net nodes
// on four addresses in the other, joined by a veth pair on 192.168.77.0/24,
// and a second link on 10.66.0.0/24 whose traffic belongs to another adapter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "artnet/packet.hpp"
#include "discovery/nodes.hpp"
#include "support/http_recorder.hpp"
#include "support/netns.hpp"
#include "support/tshark.hpp"
#include "platform/unicode.hpp"

using namespace lumivar;
using namespace lumivar::discovery;
using namespace support;
using namespace std::chrono_literals;

namespace {

// The desk's address on the first link and that link's /24 broadcast address.
const net::IPv4 kDesk(192, 168, 77, 1);
const net::IPv4 kBroadcast(192, 168, 77, 255);
// The order matters: FakeNodes opens a sender per entry in this order, so senders[0..3] are .2,
// .3, .10 and .11, and senders[4] is kOtherNode.
const std::vector<net::IPv4> kNodes = {net::IPv4(192, 168, 77, 2), net::IPv4(192, 168, 77, 3),
                                       net::IPv4(192, 168, 77, 10), net::IPv4(192, 168, 77, 11)};
// The second link: the desk's other adapter and a node behind it.
const net::IPv4 kOtherDesk(10, 66, 0, 1);
const net::IPv4 kOtherBroadcast(10, 66, 0, 255);
const net::IPv4 kOtherNode(10, 66, 0, 2);

// The namespaces and links are created once for the whole suite and shared by every test. Names
// carry the process id so that concurrent runs do not collide.
class DiscoveryNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pid = std::to_string(::getpid());
        // Set before anything can fail, because tests compare adapter names with it.
        deskLink = "lvdA" + pid;
        auto a = TestNetns::create("lvdA" + pid);
        // A failure to create a namespace makes every test skip rather than fail.
        if (!a) {
            skipReason = "network namespaces are not available: " + a.error().message();
            return;
        }
        desk = std::move(*a);
        auto b = TestNetns::create("lvdB" + pid);
        if (!b) {
            skipReason = "network namespaces are not available: " + b.error().message();
            // Drops the first namespace so it is not left behind when the second cannot be made.
            desk.reset();
            return;
        }
        nodes = std::move(*b);
        // A link failure is recorded and fails each test in SetUp. The second link is only
        // attempted after the first succeeds.
        if (Err e = linkNetns(*desk, deskLink, {"192.168.77.1/24"}, *nodes, "lvdB" + pid,
                              {"192.168.77.2/24", "192.168.77.3/24", "192.168.77.10/24", "192.168.77.11/24"}))
            setupError = e->message();
        else if (Err e = linkNetns(*desk, "lvdC" + pid, {"10.66.0.1/24"}, *nodes, "lvdD" + pid, {"10.66.0.2/24"}))
            setupError = e->message();
    }
    static void TearDownTestSuite() {
        nodes.reset();  // removing a namespace removes its end of the veth pair, and with it the other end
        desk.reset();
    }
    void SetUp() override {
        // Skipping takes precedence, so setupError is only checked once both namespaces exist.
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_TRUE(setupError.empty()) << setupError;
    }

    static inline std::unique_ptr<TestNetns> desk, nodes;
    static inline std::string deskLink, skipReason, setupError;
};

// Simulated nodes: one socket on *:6454 hears polls (broadcast or unicast)
// and every node answers from its own address, some to the poll's source and
// some to the link's broadcast address.
class FakeNodes {
public:
    // One ArtPoll as heard: who sent it and its exact bytes.
    struct Poll {
        net::Endpoint source;
        std::vector<uint8_t> bytes;
    };

    // The constructor blocks until the thread has entered the namespace and opened its sockets, or
    // failed to. This makes startError() final as soon as construction returns.
    explicit FakeNodes(const std::string& netns) {
        thread_ = std::thread([this, netns] {
            // The whole thread runs inside the nodes' namespace, so every socket it opens belongs
            // there.
            Err e = enterNetns(netns);
            std::vector<net::UdpSocket> senders;
            std::optional<net::UdpSocket> listener;
            if (!e) {
                // Bound to the wildcard address on the Art-Net port, this one socket hears both
                // broadcast and unicast polls.
                auto l = net::UdpSocket::open(net::Endpoint{net::IPv4(0, 0, 0, 0), artnet::kPort});
                if (!l)
                    e = l.error();
                else
                    listener = std::move(*l);
            }
            net::UdpOptions broadcast;
            broadcast.broadcast = true;
            // Each sender is bound to one node address on an ephemeral port with broadcast
            // allowed. This lets every reply leave from the node's own address.
            auto addresses = kNodes;
            addresses.push_back(kOtherNode);
            for (auto a : addresses) {
                // After the first error, no further sockets are opened.
                if (e) break;
                auto s = net::UdpSocket::open(net::Endpoint{a, 0}, broadcast);
                if (!s)
                    e = s.error();
                else
                    senders.push_back(std::move(*s));
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                startError_ = e;
                // Set even on error so the constructor's wait always ends.
                started_ = true;
            }
            cv_.notify_all();
            if (e) return;
            std::array<uint8_t, 1500> buf;
            for (;;) {
                // Returns an error once the destructor requests a stop, which ends the loop.
                auto d = listener->receiveFrom(buf, stop_.get_token());
                if (!d) return;
                std::span<const uint8_t> packet(buf.data(), d->size);
                // Replies broadcast on this side come back here too.
                if (!artnet::isArtPoll(packet)) continue;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    polls_.push_back({d->source, {packet.begin(), packet.end()}});
                }
                // Every poll heard triggers the full set of replies again.
                answer(senders, d->source);
            }
        });
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return started_; });
    }
    ~FakeNodes() {
        // The stop must come before the join, or the join would wait on a receive that never ends.
        stop_.request_stop();
        thread_.join();
    }
    Err startError() {
        std::lock_guard<std::mutex> l(mu_);
        return startError_;
    }
    std::vector<Poll> polls() {
        std::lock_guard<std::mutex> l(mu_);
        return polls_;
    }

private:
    static void answer(std::vector<net::UdpSocket>& senders, const net::Endpoint& to) {
        // By default, replies use bind index 0 and 239 bytes. The size lets a reply be encoded at
        // an earlier revision's length.
        auto reply = [](const char* name, uint8_t net, uint8_t sub, uint16_t numPorts, std::array<uint8_t, 4> types,
                        std::array<uint8_t, 4> swOut, uint8_t bindIndex = 0, size_t size = 239) {
            artnet::PollReplyFields f;
            f.shortName = name;
            f.netSwitch = net;
            f.subSwitch = sub;
            f.numPorts = numPorts;
            f.portTypes = types;
            f.swOut = swOut;
            f.bindIndex = bindIndex;
            f.size = size;
            return artnet::encodeArtPollReply(f);
        };
        const net::Endpoint linkBroadcast{kBroadcast, artnet::kPort};
        // .2: a valid reply, then one too short (206 bytes) and an ArtDmx, both ignored.
        auto two = reply("Node two", 1, 2, 2, {0x80, 0x80, 0, 0}, {3, 4, 0, 0});
        // Net 1, sub 2 and swOut 3 and 4 give universes 1*256 + 2*16 + 3 = 291 and 292.
        EXPECT_TRUE(senders[0].sendTo(two, to).ok());
        // 206 bytes is one short of the 207 that parseArtPollReply accepts, so the poll drops this
        // copy.
        std::vector<uint8_t> cut(two.begin(), two.begin() + 206);
        cut[26] = 'X';
        EXPECT_TRUE(senders[0].sendTo(cut, to).ok());
        std::vector<uint8_t> slots(512, 0);
        // An ArtDmx from the same node is not a poll reply and is ignored.
        EXPECT_TRUE(senders[0].sendTo(*artnet::DMXPacket(slots, 0, 1), to).ok());
        // .3: an early reply replaced by a later one.
        EXPECT_TRUE(senders[1].sendTo(reply("old name", 0, 0, 1, {0x80}, {9}), to).ok());
        // numPorts is 6 but only four port entries exist. The second port's type lacks the 0x80
        // bit, so swOut 2 is skipped and the outputs are {1, 3, 4}.
        EXPECT_TRUE(senders[1].sendTo(reply("Node three", 0, 0, 6, {0x80, 0x40, 0x80, 0x80}, {1, 2, 3, 4}), to).ok());
        // .10: an input-only node of an earlier protocol revision: 207 bytes,
        // sent to the link's broadcast address.
        EXPECT_TRUE(senders[2].sendTo(reply("  Ten  ", 0, 0, 1, {0x40}, {0}, 0, 207), linkBroadcast).ok());
        // .11: six outputs in two replies (bind index 2 first), by broadcast.
        EXPECT_TRUE(senders[3].sendTo(reply("Rack", 0, 1, 2, {0x80, 0x80}, {4, 5}, 2), linkBroadcast).ok());
        // With sub 1, bind 2 gives 20 and 21, and bind 1 gives 16 to 19. The expected result lists
        // 16 to 21 in order even though bind 2 arrives first.
        EXPECT_TRUE(
            senders[3].sendTo(reply("Rack", 0, 1, 4, {0x80, 0x80, 0x80, 0x80}, {0, 1, 2, 3}, 1), linkBroadcast).ok());
        // The other link's node answers to that link: not this adapter's.
        EXPECT_TRUE(
            senders[4]
                .sendTo(reply("Other link", 0, 0, 1, {0x80}, {7}), net::Endpoint{kOtherBroadcast, artnet::kPort})
                .ok());
        // Sent straight to the desk's address on the other link, and still not counted for the
        // first adapter.
        EXPECT_TRUE(senders[4]
                        .sendTo(reply("Other desk", 0, 0, 1, {0x80}, {8}), net::Endpoint{kOtherDesk, artnet::kPort})
                        .ok());
    }

    std::thread thread_;
    std::stop_source stop_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_ and waited on through cv_, like startError_ and polls_.
    bool started_ = false;
    Err startError_;
    std::vector<Poll> polls_;
};

// Built by hand for the first link so the poll tests do not depend on scanAdapters. No poll test
// checks the name.
scanAdapter deskAdapter() {
    scanAdapter a;
    a.prefix = net::Prefix{kDesk, 24};
    a.Name = "veth";
    a.Address = kDesk.str();
    a.Broadcast = kBroadcast.str();
    return a;
}

TEST_F(DiscoveryNetns, ScanAdaptersSeesTheLink) {
    Result<std::vector<scanAdapter>> adapters = Error("not run");
    // runInNetns returns an error only if the namespace could not be entered. The lambda's own
    // outcome travels through adapters.
    ASSERT_FALSE(runInNetns(desk->name(), [&] { adapters = scanAdapters(); }));
    ASSERT_TRUE(adapters.ok()) << adapters.error().message();
    // The first link is listed first and the 10.66 link second.
    ASSERT_EQ(adapters->size(), 2u) << "loopback is never listed";
    EXPECT_EQ((*adapters)[1].Address, "10.66.0.1");
    EXPECT_EQ((*adapters)[0].Name, deskLink);
    EXPECT_EQ((*adapters)[0].Address, "192.168.77.1");
    EXPECT_EQ((*adapters)[0].Broadcast, "192.168.77.255");
    EXPECT_EQ((*adapters)[0].prefix, (net::Prefix{kDesk, 24}));
}

TEST_F(DiscoveryNetns, BroadcastPollCollectsEveryNode) {
    FakeNodes fake(nodes->name());
    ASSERT_FALSE(fake.startError()) << fake.startError()->message();
    Result<std::vector<scanNode>> found = Error("not run");
    // The arguments are an empty stop token, the poll destination, the adapter and a 500 ms
    // collection window.
    ASSERT_FALSE(runInNetns(desk->name(), [&] { found = pollAdapter({}, kBroadcast, deskAdapter(), 500ms); }));
    ASSERT_TRUE(found.ok()) << found.error().message();
    // Sorted by address text: "….10" before "….2". Broadcast replies count;
    // the other link's do not.
    EXPECT_EQ(*found, (std::vector<scanNode>{{"192.168.77.10", "Ten", {}},
                                             {"192.168.77.11", "Rack", {16, 17, 18, 19, 20, 21}},
                                             {"192.168.77.2", "Node two", {291, 292}},
                                             {"192.168.77.3", "Node three", {1, 3, 4}}}));
    auto polls = fake.polls();
    // Exactly one poll is sent per call. Its source port is 6454, so the poll socket is bound to
    // the adapter address on the Art-Net port.
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].source, (net::Endpoint{kDesk, 6454}));
    auto expected = artnet::artPollPacket();
    EXPECT_EQ(polls[0].bytes, std::vector<uint8_t>(expected.begin(), expected.end()));
}

// The bytes from hexadecimal text as tshark prints a byte field.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Reads two hex digits at a time. A trailing odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// tshark, as an independent reader, dissects every reply on the desk's link
// during a poll; each reply as the poll reads it must say the same.
TEST_F(DiscoveryNetns, TsharkDissectsTheRepliesAsThePollReadsThem) {
    // Skips when the tshark binary at kTshark is not executable.
    if (::access(kTshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
    const std::vector<std::string> names = {"artnet.header.opcode",
                                            "artnet.output.universe",
                                            "ip.dst",
                                            "udp.payload",
                                            "artnet.poll_reply.short_name",
                                            "artnet.poll_reply.bind_index",
                                            "artnet.poll_reply.num_ports",
                                            "artnet.poll_reply.port_types_1",
                                            "artnet.poll_reply.port_types_2",
                                            "artnet.poll_reply.port_types_3",
                                            "artnet.poll_reply.port_types_4",
                                            "artnet.poll_reply.swout_1_universe",
                                            "artnet.poll_reply.swout_2_universe",
                                            "artnet.poll_reply.swout_3_universe",
                                            "artnet.poll_reply.swout_4_universe"};
    // Each captured line holds these fields in this order. Below, f[2] is ip.dst, f[3] the
    // payload, f[4] the short name, f[5] the bind index, f[6] the port count, f[7..10] the port
    // types and f[11..14] the universes.
    Capture tshark = startArtNetCapture(desk->name(), deskLink, names);
    Err captured = awaitCapture(*tshark, nodes->name(), kNodes[0], kDesk);
    // An error from awaitCapture fails the test before any poll is sent.
    ASSERT_FALSE(captured) << captured->message();

    FakeNodes fake(nodes->name());
    ASSERT_FALSE(fake.startError());
    Result<std::vector<scanNode>> found = Error("not run");
    ASSERT_FALSE(runInNetns(desk->name(), [&] { found = pollAdapter({}, kBroadcast, deskAdapter(), 500ms); }));
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 4u);

    // Seven replies cross this link: six valid ones and one too short.
    std::vector<std::string> replies;
    // Retries for at most about 5 s (50 passes of about 100 ms). Each pass rebuilds the reply list
    // from every line captured so far.
    for (int i = 0; i < 50 && replies.size() < 7; ++i) {
        tshark->waitForLine("\x01", 100ms);  // no line holds this: just waits
        replies.clear();
        for (const auto& line : tshark->outLines())
            if (line.rfind("0x2100|", 0) == 0) replies.push_back(line);
    }
    const std::string output = tshark->out();
    // tshark is stopped before the fields are examined. Its full output is kept for the failure
    // message.
    tshark.reset();
    ASSERT_EQ(replies.size(), 7u) << output;
    int tooShort = 0, broadcast = 0;
    for (const auto& line : replies) {
        SCOPED_TRACE(line);
        auto f = captureFields(line, names.size());
        if (f[2] == kBroadcast.str()) ++broadcast;
        const std::vector<uint8_t> payload = fromHex(f[3]);
        auto reply = artnet::parseArtPollReply(payload);
        // A payload under 207 bytes must be rejected by the parser.
        if (payload.size() < 207) {
            EXPECT_FALSE(reply);
            ++tooShort;
            continue;
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->shortName, text::trimSpace(f[4]));
        // tshark prints the bind index in hex and may leave it empty. The parser reports an index
        // of 0 as 1.
        const int bind = f[5].empty() ? 0 : std::stoi(f[5], nullptr, 16);
        EXPECT_EQ(reply->bindIndex, bind == 0 ? 1 : bind);
        std::vector<uint16_t> outputs;
        // At most four ports are read. A port counts as an output when its type has the 0x80 bit,
        // and its universe comes from tshark's swout field.
        for (int i = 0; i < std::min(std::stoi(f[6]), 4); ++i)
            if (std::stoi(f[7 + i], nullptr, 16) & 0x80) outputs.push_back(uint16_t(std::stoi(f[11 + i])));
        EXPECT_EQ(reply->outputs, outputs);
    }
    EXPECT_EQ(tooShort, 1);
    // The three broadcasts are .10's reply and .11's two. Every other reply goes to the poll's
    // source.
    EXPECT_EQ(broadcast, 3) << "the earlier-revision node and both replies of the rack";
}

TEST_F(DiscoveryNetns, ControllerPollHearsOnlyTheController) {
    FakeNodes fake(nodes->name());
    ASSERT_FALSE(fake.startError());
    Result<std::vector<scanNode>> found = Error("not run");
    // A unicast poll to .3. Only that node's replies are kept, even though the others also answer.
    ASSERT_FALSE(runInNetns(desk->name(), [&] { found = pollAdapter({}, kNodes[1], deskAdapter(), 500ms); }));
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(*found, (std::vector<scanNode>{{"192.168.77.3", "Node three", {1, 3, 4}}}));
}

TEST_F(DiscoveryNetns, PollFailures) {
    Result<std::vector<scanNode>> busy = Error("not run"), unroutable = Error("not run");
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        // Another socket holds 6454 on the adapter: the poll fails instead of waiting.
        auto holder = net::UdpSocket::open(net::Endpoint{kDesk, artnet::kPort});
        ASSERT_TRUE(holder.ok()) << holder.error().message();
        // The port is already taken, so the poll returns an error at once instead of collecting.
        busy = pollAdapter({}, kBroadcast, deskAdapter(), 300ms);
        // The holder is closed before the next poll so that its failure can only come from the
        // send.
        EXPECT_FALSE(holder->close());
        // No route to the controller inside the namespace: the send fails.
        unroutable = pollAdapter({}, net::IPv4(10, 99, 0, 1), deskAdapter(), 300ms);
    }));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(), "the selected interface or Art-Net port is unavailable");
    ASSERT_FALSE(unroutable.ok());
    EXPECT_EQ(unroutable.error().message(), "could not send the discovery poll");
}

TEST_F(DiscoveryNetns, StopRequestEndsThePollEarly) {
    Result<std::vector<scanNode>> found = Error("not run");
    auto took = 0ms;
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        std::stop_source stop;
        // Stopped before the call, with the default window, the poll must return an empty success
        // in under a second.
        stop.request_stop();
        auto start = std::chrono::steady_clock::now();
        found = pollAdapter(stop.get_token(), kBroadcast, deskAdapter());
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }));
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_TRUE(found->empty());
    EXPECT_LT(took, 1000ms);
}

TEST_F(DiscoveryNetns, HandlerScansTheRealLink) {
    FakeNodes fake(nodes->name());
    ASSERT_FALSE(fake.startError());
    // The callback given to the handler always returns true.
    deskDiscovery discovery([](http::ResponseWriter&, http::Request&) { return true; });
    RecordingResponseWriter listing, scan;
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        auto get = makeRequest("GET", "/api/discovery");
        // A GET lists the adapters. The POST body's address selects the adapter to scan.
        discovery.serve(listing, get);
        auto post = makeRequest("POST", "/api/discovery", {{"Content-Type", "application/json"}},
                                R"({"address":"192.168.77.1"})");
        discovery.serve(scan, post);
    }));
    auto took = std::chrono::steady_clock::now() - start;
    // Both links are listed as one JSON array followed by a newline, with loopback absent.
    EXPECT_EQ(listing.body(), R"([{"name":")" + deskLink +
                                  R"(","address":"192.168.77.1","broadcast":"192.168.77.255"},)"
                                  R"({"name":"lvdC)" +
                                  std::to_string(::getpid()) +
                                  R"(","address":"10.66.0.1","broadcast":"10.66.0.255"}])"
                                  "\n");
    EXPECT_EQ(scan.status(), 200) << scan.body();
    EXPECT_EQ(scan.body(), R"([{"address":"192.168.77.10","name":"Ten","outputs":[]},)"
                           R"({"address":"192.168.77.11","name":"Rack","outputs":[16,17,18,19,20,21]},)"
                           R"({"address":"192.168.77.2","name":"Node two","outputs":[291,292]},)"
                           R"({"address":"192.168.77.3","name":"Node three","outputs":[1,3,4]}])"
                           "\n");
    // Replies are still collected after they stop arriving, so the scan keeps the two requests at
    // 1.6 s or more.
    EXPECT_GE(took, 1600ms) << "replies are collected for the whole window";
    EXPECT_LT(took, 3000ms);
}

}  // namespace
