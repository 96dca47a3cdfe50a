/*
 * Exercises the discovery endpoint of deskDiscovery with injected authorization, adapter-listing
 * and poll callbacks and a manual clock, then the helpers it relies on: parsing and merging node
 * replies, deciding whether a destination reaches an adapter, and which reply sources a poll
 * accepts. The Fixture counts every callback call, so tests can check that a refused request
 * neither lists adapters nor polls. Advancing the shared clock drives the three-second spacing
 * between polls. Replies for the merge tests come from the Art-Net encoder, except one hand-built
 * minimal reply.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "artnet/packet.hpp"
#include "discovery/nodes.hpp"
#include "support/http_recorder.hpp"

using namespace lumivar;
using namespace lumivar::discovery;
using support::makeRequest;
using support::RecordingResponseWriter;
using namespace std::chrono_literals;

namespace {

// The address is parsed with an unchecked dereference, so it must be valid dotted IPv4. An empty
// broadcast marks an adapter that has none, and the listing then omits the key.
scanAdapter adapter(std::string name, std::string address, int length, std::string broadcast) {
    scanAdapter a;
    a.prefix = net::Prefix{*net::parseIPv4(address), length};
    a.Name = std::move(name);
    a.Address = std::move(address);
    a.Broadcast = std::move(broadcast);
    return a;
}

// Each Fixture owns a fresh deskDiscovery, so its rate-limit state never leaks between tests. The
// tests change allow, listError, adapters and pollResult to steer the callbacks.
struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Three shapes of link: eth0 has a broadcast address, usb0 is a /31 without one, and tun0 is a
    // /24 without one. Only eth0 can be polled without an explicit target.
    std::vector<scanAdapter> adapters = {adapter("eth0", "192.168.1.10", 24, "192.168.1.255"),
                                         adapter("usb0", "10.0.0.2", 31, ""), adapter("tun0", "172.16.0.1", 24, "")};
    std::optional<Error> listError;
    bool allow = true;
    int authorizations = 0;
    int listings = 0;

    struct PollCall {
        std::string target;
        std::string adapter;
    };
    std::vector<PollCall> polls;
    Result<std::vector<scanNode>> pollResult = std::vector<scanNode>{};

    // On refusal the callback writes the 401 itself and returns false. The handler must then stop,
    // which the guard test checks by expecting zero listings and polls.
    deskDiscovery discovery{[this](http::ResponseWriter& w, http::Request&) {
                                ++authorizations;
                                if (!allow) http::error(w, "Missing control key", 401);
                                return allow;
                            },
                            clock,
                            [this]() -> Result<std::vector<scanAdapter>> {
                                ++listings;
                                if (listError) return *listError;
                                return adapters;
                            },
                            [this](std::stop_token, net::IPv4 target, const scanAdapter& a) {
                                polls.push_back({target.str(), a.Address});
                                return pollResult;
                            }};

    // An empty contentType sends no Content-Type header at all. The GET calls and the "no content
    // type" case rely on this.
    RecordingResponseWriter call(std::string method, std::optional<std::string> body = std::nullopt,
                                 std::string contentType = "application/json") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
        auto r = makeRequest(std::move(method), "/api/discovery", headers, std::move(body));
        RecordingResponseWriter w;
        discovery.serve(w, r);
        return w;
    }
    RecordingResponseWriter post(std::string body) { return call("POST", std::move(body)); }
};

// Every plain-text refusal has this shape: the message plus a trailing newline, served as UTF-8
// text.
void expectText(const RecordingResponseWriter& w, int status, const std::string& message) {
    EXPECT_EQ(w.status(), status) << w.body();
    EXPECT_EQ(w.body(), message + "\n");
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

// The broadcast key appears only for eth0, because the other adapters were built with an empty
// broadcast. Clearing the adapters yields an empty JSON array rather than an error.
TEST(DiscoveryServe, GetListsAdapters) {
    Fixture f;
    auto w = f.call("GET", std::nullopt, "");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), R"([{"name":"eth0","address":"192.168.1.10","broadcast":"192.168.1.255"},)"
                        R"({"name":"usb0","address":"10.0.0.2"},{"name":"tun0","address":"172.16.0.1"}])"
                        "\n");
    f.adapters.clear();
    EXPECT_EQ(f.call("GET", std::nullopt, "").body(), "[]\n");
}

// Each block checks one early exit in order: authorization, a missing authorizer, a failing
// interface listing, and an unsupported method.
TEST(DiscoveryServe, GuardsAndFailures) {
    {
        Fixture f;
        f.allow = false;
        auto w = f.post(R"({"address":"192.168.1.10"})");
        expectText(w, 401, "Missing control key");
        EXPECT_EQ(f.listings, 0);
        EXPECT_TRUE(f.polls.empty());
    }
    {
        // A null authorizer makes every request answer 503, even a GET.
        deskDiscovery unguarded(nullptr);
        auto r = makeRequest("GET", "/api/discovery");
        RecordingResponseWriter w;
        unguarded.serve(w, r);
        expectText(w, 503, "Engine control unavailable");
    }
    {
        Fixture f;
        // The listing error's own text is not passed on; the client sees only the fixed message.
        f.listError = Error("list network interfaces: Operation not permitted");
        expectText(f.call("GET", std::nullopt, ""), 503, "Cannot list network interfaces");
    }
    {
        Fixture f;
        // HEAD counts as unsupported too, and each refusal names the allowed methods in an Allow
        // header.
        for (const char* method : {"PUT", "DELETE", "HEAD", "PATCH"}) {
            auto w = f.call(method);
            expectText(w, 405, "Method not allowed");
            EXPECT_EQ(w.headers().get("Allow"), "GET, POST");
        }
    }
}

// Each refusal shares one Fixture, so the final successful POST shows that none of them started
// the poll interval.
TEST(DiscoveryServe, RefusesBadPollRequests) {
    const char* bad = "Expected interface and optional target";
    const char* noDestination = "Choose a broadcast-capable interface or enter a private controller IPv4 address";
    struct Case {
        const char* what;
        std::string body;
        std::string contentType;
        int status;
        const char* message;
    };
    // The body is 33 bytes of prefix, 2048 of padding and 2 closing bytes, 2083 in all, which
    // exceeds the 2048-byte limit.
    std::string padded = R"({"address":"192.168.1.10","pad":")" + std::string(2048, 'x') + "\"}";
    // Format errors get 400 with one generic message. An address that matches no adapter's address
    // (names are not accepted) gets 409. A target that is missing where no broadcast exists, or is
    // not a plain private IPv4 other than the adapter itself, gets 400 with the destination
    // message.
    std::vector<Case> cases = {
        {"charset parameter", R"({"address":"192.168.1.10"})", "application/json; charset=utf-8", 400, bad},
        {"no content type", R"({"address":"192.168.1.10"})", "", 400, bad},
        {"empty body", "", "application/json", 400, bad},
        {"not JSON", "address=192.168.1.10", "application/json", 400, bad},
        {"array", R"(["192.168.1.10"])", "application/json", 400, bad},
        {"no address", R"({"target":"192.168.1.40"})", "application/json", 400, bad},
        {"null address", R"({"address":null})", "application/json", 400, bad},
        {"numeric address", R"({"address":3232235786})", "application/json", 400, bad},
        {"numeric target", R"({"address":"192.168.1.10","target":7})", "application/json", 400, bad},
        {"second value", R"({"address":"192.168.1.10"} {})", "application/json", 400, bad},
        {"body over 2048 bytes", padded, "application/json", 400, bad},
        {"unknown adapter", R"({"address":"192.168.1.11"})", "application/json", 409, "Interface no longer available"},
        {"adapter given by name", R"({"address":"eth0"})", "application/json", 409, "Interface no longer available"},
        {"/31 without target", R"({"address":"10.0.0.2"})", "application/json", 400, noDestination},
        {"point-to-point without target", R"({"address":"172.16.0.1","target":""})", "application/json", 400,
         noDestination},
        {"target is the adapter itself", R"({"address":"192.168.1.10","target":"192.168.1.10"})", "application/json",
         400, noDestination},
        {"public target", R"({"address":"192.168.1.10","target":"8.8.8.8"})", "application/json", 400, noDestination},
        {"loopback target", R"({"address":"192.168.1.10","target":"127.0.0.1"})", "application/json", 400,
         noDestination},
        {"leading zero", R"({"address":"192.168.1.10","target":"192.168.1.040"})", "application/json", 400,
         noDestination},
        {"target with port", R"({"address":"192.168.1.10","target":"192.168.1.40:6454"})", "application/json", 400,
         noDestination},
        {"host name", R"({"address":"192.168.1.10","target":"node.local"})", "application/json", 400, noDestination},
    };
    Fixture f;
    for (const auto& c : cases) {
        auto w = f.call("POST", c.body, c.contentType);
        SCOPED_TRACE(c.what);
        expectText(w, c.status, c.message);
    }
    EXPECT_TRUE(f.polls.empty());
    // None of the refusals counted as a poll for the rate limit.
    EXPECT_EQ(f.post(R"({"address":"192.168.1.10"})").status(), 200);
}

// Without a target, eth0 is polled on its broadcast, and a null target or unknown keys change
// nothing. Key names match regardless of case. The /31 peer and a private address outside tun0's
// subnet are accepted as explicit targets.
TEST(DiscoveryServe, PollsTheChosenDestination) {
    struct Case {
        const char* body;
        const char* target;
        const char* adapter;
    };
    for (Case c : {Case{R"({"address":"192.168.1.10"})", "192.168.1.255", "192.168.1.10"},
                   Case{R"({"address":"192.168.1.10","target":null,"extra":[1]})", "192.168.1.255", "192.168.1.10"},
                   Case{R"({"ADDRESS":"192.168.1.10","Target":"192.168.1.40"})", "192.168.1.40", "192.168.1.10"},
                   Case{R"({"address":"10.0.0.2","target":"10.0.0.3"})", "10.0.0.3", "10.0.0.2"},
                   Case{R"({"address":"172.16.0.1","target":"192.168.7.7"})", "192.168.7.7", "172.16.0.1"}}) {
        Fixture f;
        auto w = f.post(c.body);
        EXPECT_EQ(w.status(), 200) << c.body << " " << w.body();
        ASSERT_EQ(f.polls.size(), 1u) << c.body;
        EXPECT_EQ(f.polls[0].target, c.target);
        EXPECT_EQ(f.polls[0].adapter, c.adapter);
    }
}

// Node names are JSON-escaped, and a node without outputs still carries an empty array.
TEST(DiscoveryServe, AnswersNodesOrFailure) {
    Fixture f;
    f.pollResult = std::vector<scanNode>{{"192.168.1.40", "Left \"truss\"", {0, 291}}, {"192.168.1.41", "", {}}};
    auto w = f.post(R"({"address":"192.168.1.10"})");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), R"([{"address":"192.168.1.40","name":"Left \"truss\"","outputs":[0,291]},)"
                        R"({"address":"192.168.1.41","name":"","outputs":[]}])"
                        "\n");

    // Moving the clock by exactly 3 s clears the interval, so the next POST reaches the poll
    // callback. Unlike a listing error, a poll error's text is returned verbatim.
    f.clock->advance(3s);
    f.pollResult = Error("the selected interface or Art-Net port is unavailable");
    expectText(f.post(R"({"address":"192.168.1.10"})"), 503, "the selected interface or Art-Net port is unavailable");
}

// The window is measured from the start of the last poll. Example: a poll at 0 blocks until 3 s,
// so 3 s − 1 ns gets 429 and 3 s is accepted. A 429 does not restart the window, so the poll at 3
// s blocks until 6 s: 5 s is refused and 6 s accepted.
TEST(DiscoveryServe, SpacesPollsThreeSecondsApart) {
    Fixture f;
    f.pollResult = Error("could not send the discovery poll");
    EXPECT_EQ(f.post(R"({"address":"192.168.1.10"})").status(), 503);  // a failed poll still counts
    f.clock->advance(3s - 1ns);
    expectText(f.post(R"({"address":"10.0.0.2","target":"10.0.0.3"})"), 429, "Wait before another scan");
    EXPECT_EQ(f.call("GET", std::nullopt, "").status(), 200) << "listing is not rate limited";
    f.clock->advance(1ns);
    f.pollResult = std::vector<scanNode>{};
    EXPECT_EQ(f.post(R"({"address":"192.168.1.10"})").status(), 200);
    EXPECT_EQ(f.polls.size(), 2u);
    // The refused request did not move the start time: 3 s after the last
    // started poll, not after the refusal.
    f.clock->advance(2s);
    EXPECT_EQ(f.post(R"({"address":"192.168.1.10"})").status(), 429);
    f.clock->advance(1s);
    EXPECT_EQ(f.post(R"({"address":"192.168.1.10"})").status(), 200);
}

// Removing one byte (206 bytes) makes the parse fail, so 207 is the shortest accepted length. The
// expected 291 is 0x123: bytes 18, 19 and 190 supply its three hex digits. Byte 174 holds the same
// port-type value that bindReply sets.
TEST(ParseScanNode, TakesTheSourceAddress) {
    // 207 bytes: a reply of an earlier protocol revision, ending after the
    // MAC address.
    std::vector<uint8_t> reply(207, 0);
    const char head[10] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x21};
    std::copy(head, head + 10, reply.begin());
    reply[18] = 1;
    reply[19] = 2;
    reply[26] = 'N';
    reply[173] = 1;
    reply[174] = 0x80;
    reply[190] = 3;
    auto n = parseScanNode(reply, "192.168.1.40");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, (scanNode{"192.168.1.40", "N", {291}}));
    reply.pop_back();
    EXPECT_FALSE(parseScanNode(reply, "192.168.1.40"));
}

// A reply of the given size from a node: bind index, name and the output
// ports' SwOut values (net and sub-net 0).
std::vector<uint8_t> bindReply(uint8_t bindIndex, const std::string& name, const std::vector<uint8_t>& swOut,
                               size_t size = 239) {
    // With size left at 239 the encoder emits a reply long enough to carry the bind index. The
    // 207-byte case drops it.
    artnet::PollReplyFields f;
    f.shortName = name;
    f.bindIndex = bindIndex;
    f.numPorts = static_cast<uint16_t>(swOut.size());
    for (size_t i = 0; i < swOut.size(); ++i) {
        f.portTypes[i] = 0x80;
        f.swOut[i] = swOut[i];
    }
    f.size = size;
    return artnet::encodeArtPollReply(f);
}

// Replies are grouped by source address and bind index, then merged into one node per address. The
// name comes from the lowest bind index, and the outputs are the union without duplicates. A short
// reply counts as bind index 0, so it replaces an earlier index 0 reply.
TEST(NodeReplies, OneNodePerAddressWithThePortsOfEveryBindIndex) {
    struct Reply {
        const char* source;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* what;
        std::vector<Reply> replies;
        std::vector<scanNode> nodes;
    };
    const std::vector<Case> cases = {
        {"bind indexes in any order, named by the lowest",
         {{"10.0.0.5", bindReply(2, "Rack B", {4, 5})}, {"10.0.0.5", bindReply(1, "Rack A", {0, 1, 2, 3})}},
         {{"10.0.0.5", "Rack A", {0, 1, 2, 3, 4, 5}}}},
        {"a later reply of a bind index replaces the earlier one",
         {{"10.0.0.5", bindReply(1, "old", {9})}, {"10.0.0.5", bindReply(1, "new", {1})}},
         {{"10.0.0.5", "new", {1}}}},
        {"bind index 0 and a reply too short to carry one are the root device",
         {{"10.0.0.5", bindReply(0, "zero", {1})}, {"10.0.0.5", bindReply(7, "short", {2}, 207)}},
         {{"10.0.0.5", "short", {2}}}},
        {"a port address two replies share is listed once",
         {{"10.0.0.5", bindReply(1, "A", {1, 2})}, {"10.0.0.5", bindReply(2, "A", {2, 3})}},
         {{"10.0.0.5", "A", {1, 2, 3}}}},
        {"addresses stay apart, in text order",
         {{"10.0.0.9", bindReply(1, "nine", {1})}, {"10.0.0.10", bindReply(2, "ten", {2})}},
         {{"10.0.0.10", "ten", {2}}, {"10.0.0.9", "nine", {1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nodeReplies replies;
        size_t stored = 0;
        // stored counts the replies kept across all addresses and bind indexes. addNodeReply
        // checks it against kMaxPollReplies.
        for (const auto& r : c.replies) EXPECT_TRUE(addNodeReply(replies, stored, r.bytes, r.source));
        EXPECT_EQ(mergeNodeReplies(std::move(replies)), c.nodes);
    }
}

// A full store refuses a new bind index and a new address, but still lets a kept (address, bind
// index) pair be overwritten.
TEST(NodeReplies, KeepsABoundedNumberOfReplies) {
    nodeReplies replies;
    size_t stored = 0;
    // An all-zero buffer of the full length is refused as not a reply, and it is not counted.
    EXPECT_FALSE(addNodeReply(replies, stored, std::vector<uint8_t>(239, 0), "10.0.0.1")) << "not a reply";
    for (int i = 0; i < static_cast<int>(kMaxPollReplies); ++i) {
        std::string source = "10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i / 4 % 50);
        ASSERT_TRUE(addNodeReply(replies, stored, bindReply(uint8_t(1 + i % 4), "n", {1}), source)) << i;
    }
    EXPECT_EQ(stored, kMaxPollReplies);
    const size_t nodes = replies.size();
    EXPECT_FALSE(addNodeReply(replies, stored, bindReply(9, "n", {1}), "10.0.0.1"));
    EXPECT_FALSE(addNodeReply(replies, stored, bindReply(1, "n", {1}), "10.9.9.9"));
    EXPECT_EQ(replies.size(), nodes) << "a refused reply leaves no empty node behind";
    // Replacing a kept reply is still possible.
    EXPECT_TRUE(addNodeReply(replies, stored, bindReply(1, "renamed", {7}), "10.0.0.1"));
    EXPECT_EQ(replies["10.0.0.1"][1], (scanNode{"10.0.0.1", "renamed", {7}}));
}

// A destination reaches an adapter only if it is the adapter's own address, or its broadcast when
// it has one. usb0 has no broadcast, so .255 does not count for it.
TEST(ReachedAdapter, TheAdapterOrItsLinkBroadcast) {
    auto eth0 = adapter("eth0", "192.168.1.10", 24, "192.168.1.255");
    auto usb0 = adapter("usb0", "192.168.1.10", 31, "");
    auto ip = [](const char* s) { return std::optional<net::IPv4>(*net::parseIPv4(s)); };
    struct Case {
        std::optional<net::IPv4> destination;
        bool eth0, usb0;
    };
    const Case cases[] = {
        {ip("192.168.1.10"), true, true},      {ip("192.168.1.255"), true, false},
        {ip("192.168.1.11"), false, false},     // another address of the machine
        {ip("10.66.0.255"), false, false},      // the broadcast of another link
        {ip("255.255.255.255"), false, false},  // not tied to one adapter
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const std::string what = c.destination ? c.destination->str() : "unknown";
        EXPECT_EQ(reachedAdapter(c.destination, eth0), c.eth0) << what;
        EXPECT_EQ(reachedAdapter(c.destination, usb0), c.usb0) << what;
    }
}

// A broadcast poll accepts any private source, even outside the adapter's subnet, but not
// 100.64/10 or loopback. A unicast poll accepts only its target. On an adapter without a broadcast
// address, .255 is treated as a unicast target.
TEST(AcceptReplySource, BroadcastPollsHearEveryPrivateNode) {
    auto eth0 = adapter("eth0", "192.168.1.10", 24, "192.168.1.255");
    auto ip = [](const char* s) { return *net::parseIPv4(s); };
    EXPECT_TRUE(acceptReplySource(ip("192.168.1.40"), ip("192.168.1.255"), eth0));
    EXPECT_TRUE(acceptReplySource(ip("10.1.1.1"), ip("192.168.1.255"), eth0));
    EXPECT_FALSE(acceptReplySource(ip("100.64.1.1"), ip("192.168.1.255"), eth0));
    EXPECT_FALSE(acceptReplySource(ip("127.0.0.1"), ip("192.168.1.255"), eth0));
    // A poll to one controller hears only that controller.
    EXPECT_TRUE(acceptReplySource(ip("192.168.1.40"), ip("192.168.1.40"), eth0));
    EXPECT_FALSE(acceptReplySource(ip("192.168.1.41"), ip("192.168.1.40"), eth0));
    // Without a broadcast address on the adapter, 255 is just a controller.
    auto usb0 = adapter("usb0", "192.168.1.10", 31, "");
    EXPECT_FALSE(acceptReplySource(ip("192.168.1.40"), ip("192.168.1.255"), usb0));
}

}  // namespace
