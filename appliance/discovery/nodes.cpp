/*
 * Runs Art-Net node discovery for the browser desk. pollAdapter opens a wildcard UDP socket and
 * sends one ArtPoll from the chosen adapter. Each reply must pass reachedAdapter and
 * acceptReplySource before addNodeReply files it by source address and bind index, and
 * mergeNodeReplies then folds each address into one scanNode. deskDiscovery::serve authorizes the
 * request and lists adapters. servePoll checks the JSON body, picks the adapter by address,
 * enforces the spacing between polls under its mutex and calls the injected poller.
 */
#include "discovery/nodes.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "artnet/packet.hpp"

namespace lumivar::discovery {

namespace {

// Reported when the listening socket on the Art-Net port cannot be opened.
constexpr const char* kUnavailable = "the selected interface or Art-Net port is unavailable";

// Same layout as the GET adapter list: a compact JSON array followed by a newline.
void writeNodes(std::string& out, const std::vector<scanNode>& nodes) {
    json::Writer w(out);
    w.beginArray();
    for (const auto& n : nodes) writeNode(w, n);
    w.endArray();
    out += '\n';
}

struct PollRequest {
    std::string address;
    std::string target;
};

// {"address": string, "target": string (optional)}; unknown members are
// ignored, keys match ignoring letter case, null counts as absent.
std::optional<PollRequest> decodePollRequest(std::string_view body) {
    // Every rejection here becomes nullopt, which servePoll answers with the same 400 as a bad
    // content type or body.
    auto doc = json::parse(body);
    if (!doc) return std::nullopt;
    auto root = doc->root();
    if (!root.isObject()) return std::nullopt;
    PollRequest p;
    auto address = root.field("address");
    if (!address.exists() || !address.isString()) return std::nullopt;
    p.address = address.str();
    // An empty target string is kept as empty, which servePoll treats the same as an absent
    // target.
    auto target = root.field("target");
    if (target.exists() && !target.isNull()) {
        if (!target.isString()) return std::nullopt;
        p.target = target.str();
    }
    return p;
}

}  // namespace

void writeNode(json::Writer& w, const scanNode& n) {
    w.beginObject();
    w.key("address").string(n.Address);
    w.key("name").string(n.Name);
    w.key("outputs").beginArray();
    for (auto p : n.Ports) w.integer(p);
    w.endArray();
    w.endObject();
}

namespace {
// The short name is moved out of the reply, so the reply's name must not be read afterwards; the
// output ports are copied.
scanNode nodeOf(artnet::ArtPollReply& reply, const std::string& source) {
    scanNode n;
    n.Address = source;
    n.Name = std::move(reply.shortName);
    n.Ports.assign(reply.outputs.begin(), reply.outputs.end());
    return n;
}
}  // namespace

std::optional<scanNode> parseScanNode(std::span<const uint8_t> packet, const std::string& source) {
    auto reply = artnet::parseArtPollReply(packet);
    if (!reply) return std::nullopt;
    return nodeOf(*reply, source);
}

bool addNodeReply(nodeReplies& replies, size_t& stored, std::span<const uint8_t> packet, const std::string& source) {
    auto reply = artnet::parseArtPollReply(packet);
    if (!reply) return false;
    // operator[] creates the address entry before the cap check, which is why the cap branch
    // erases it again while it is still empty; this keeps replies.size() an exact count of
    // addresses for the kMaxPollNodes loop.
    auto& byBind = replies[source];
    auto known = byBind.find(reply->bindIndex);
    // A repeat of an address and bind index replaces the earlier node without raising stored, so a
    // node that answers twice uses one slot.
    if (known != byBind.end()) {
        known->second = nodeOf(*reply, source);
        return true;
    }
    // Once 1024 replies are kept, new address and bind-index pairs are dropped, while updates to
    // known pairs still succeed above.
    if (stored >= kMaxPollReplies) {
        if (byBind.empty()) replies.erase(source);
        return false;
    }
    byBind.emplace(reply->bindIndex, nodeOf(*reply, source));
    ++stored;
    return true;
}

bool acceptReplySource(net::IPv4 source, net::IPv4 target, const scanAdapter& adapter) {
    if (!source.isPrivate()) return false;
    bool toBroadcast = !adapter.Broadcast.empty() && target.str() == adapter.Broadcast;
    return toBroadcast || source == target;
}

// A datagram whose destination was not reported is dropped, because a wildcard socket cannot
// otherwise tell which adapter it reached.
bool reachedAdapter(std::optional<net::IPv4> destination, const scanAdapter& adapter) {
    if (!destination) return false;
    if (*destination == adapter.prefix.address) return true;
    return !adapter.Broadcast.empty() && destination->str() == adapter.Broadcast;
}

// Each inner map must be non-empty, as addNodeReply leaves them, or begin() cannot be read. Bind 1
// with ports [1,2] and bind 2 with [2,3] give one node named by bind 1 with ports [1,2,3].
std::vector<scanNode> mergeNodeReplies(nodeReplies replies) {
    std::vector<scanNode> out;
    out.reserve(replies.size());
    for (auto& [address, byBind] : replies) {
        auto it = byBind.begin();
        scanNode node = std::move(it->second);  // the lowest bind index names the node
        for (++it; it != byBind.end(); ++it) {
            for (int64_t port : it->second.Ports)
                if (std::find(node.Ports.begin(), node.Ports.end(), port) == node.Ports.end())
                    node.Ports.push_back(port);
        }
        out.push_back(std::move(node));
    }
    return out;
}

Result<std::vector<scanNode>> pollAdapter(std::stop_token stop, net::IPv4 target, const scanAdapter& adapter,
                                          Duration window) {
    // Bound to the wildcard address: nodes that answer to the link's
    // broadcast address are heard as well as those that answer the adapter
    // itself. The destination of each datagram ties it to the adapter.
    net::UdpOptions options;
    options.broadcast = true;
    options.packetInfo = true;
    auto socket = net::UdpSocket::open(net::Endpoint{net::IPv4(0u), artnet::kPort}, options);
    if (!socket) return Error(kUnavailable);
    // When the window passes, receiveFrom reports a timeout, which ends collection normally
    // instead of failing the poll.
    socket->setDeadline(window);

    auto poll = artnet::artPollPacket();
    // The third argument makes the adapter's address the poll's source; a short send counts as a
    // failure like an error.
    auto sent = socket->sendTo(poll, net::Endpoint{target, artnet::kPort}, adapter.prefix.address);
    if (!sent || *sent != poll.size()) {
        // The poll's own failure is the one to report; closing a socket that
        // only listened leaves nothing to undo, so its error is dropped here
        // and below.
        (void)socket->close();
        return Error("could not send the discovery poll");
    }

    nodeReplies replies;
    size_t stored = 0;
    // One buffer is reused for every datagram; only its first d->size bytes are handed on.
    std::array<uint8_t, 1500> buffer;
    // Collection stops at kMaxPollNodes distinct addresses, at a stop request, or on timeout or
    // cancellation; any other receive error fails the whole poll.
    while (replies.size() < kMaxPollNodes && !stop.stop_requested()) {
        auto d = socket->receiveFrom(buffer, stop);
        if (!d) {
            if (net::isTimeout(d.error()) || net::isCancelled(d.error())) break;
            (void)socket->close();
            return Error("could not receive discovery replies");
        }
        // Datagrams that came to another interface are skipped before their source is judged.
        if (!reachedAdapter(d->destination, adapter)) continue;
        if (!acceptReplySource(d->source.address, target, adapter)) continue;
        // The result is ignored: unparseable replies and replies past the cap are simply dropped.
        addNodeReply(replies, stored, std::span<const uint8_t>(buffer.data(), d->size), d->source.address.str());
    }
    (void)socket->close();
    return mergeNodeReplies(std::move(replies));
}

// A null clock, lister or poller falls back to the system clock, scanAdapters, and pollAdapter
// with its default window; an empty authorizer is kept and makes serve refuse everything.
deskDiscovery::deskDiscovery(Authorizer authorize, std::shared_ptr<const Clock> clock, AdapterLister listAdapters,
                             Poller poll)
    : authorize_(std::move(authorize)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      listAdapters_(listAdapters ? std::move(listAdapters) : AdapterLister(scanAdapters)),
      poll_(poll ? std::move(poll) : Poller([](std::stop_token stop, net::IPv4 target, const scanAdapter& adapter) {
          return pollAdapter(stop, target, adapter);
      })) {}

void deskDiscovery::serve(http::ResponseWriter& w, http::Request& r) {
    // An empty authorizer answers 503 to every request instead of leaving the route open.
    if (!authorize_) {
        http::error(w, "Engine control unavailable", 503);
        return;
    }
    if (!authorize_(w, r)) return;
    // Adapters are listed afresh on each request, so a POST can pick only an adapter that exists
    // now.
    auto adapters = listAdapters_();
    if (!adapters) {
        http::error(w, "Cannot list network interfaces", 503);
        return;
    }
    w.header().set("Content-Type", "application/json");
    if (r.method == "GET") {
        std::string out;
        json::Writer jw(out);
        jw.beginArray();
        for (const auto& a : *adapters) writeAdapter(jw, a);
        jw.endArray();
        out += '\n';
        http::writeJSON(w, 200, out);
        return;
    }
    if (r.method == "POST") {
        servePoll(w, r, *adapters);
        return;
    }
    // Other methods get 405 with an Allow header naming both.
    w.header().set("Allow", "GET, POST");
    http::error(w, "Method not allowed", 405);
}

void deskDiscovery::servePoll(http::ResponseWriter& w, http::Request& r, const std::vector<scanAdapter>& adapters) {
    constexpr const char* kBadRequest = "Expected interface and optional target";
    // The header must equal application/json exactly; a value with parameters such as a charset is
    // refused.
    if (r.headers.get("Content-Type") != "application/json") {
        http::error(w, kBadRequest, 400);
        return;
    }
    // A body past kDiscoveryBodyLimit or a failed read is answered with the same 400.
    auto body = r.readBody(kDiscoveryBodyLimit);
    if (!body) {
        http::error(w, kBadRequest, 400);
        return;
    }
    auto request = decodePollRequest(*body);
    if (!request) {
        http::error(w, kBadRequest, 400);
        return;
    }

    const scanAdapter* adapter = nullptr;
    for (const auto& a : adapters) {
        if (a.Address == request->address) {
            adapter = &a;
            break;
        }
    }
    // 409, because an adapter offered by an earlier GET may have gone since.
    if (adapter == nullptr) {
        http::error(w, "Interface no longer available", 409);
        return;
    }

    // Without a target the poll goes to the adapter's broadcast address.
    const std::string& destinationText = request->target.empty() ? adapter->Broadcast : request->target;
    auto destination = net::parseIPv4(destinationText);
    if (!destination || !destination->isPrivate() || destinationText == adapter->Address) {
        http::error(w, "Choose a broadcast-capable interface or enter a private controller IPv4 address", 400);
        return;
    }

    {
        // Checking and stamping under mu stops two concurrent POSTs from both passing. The stamp
        // is set before polling, so a failed poll still counts: after a poll at 0 s, one at 2.5 s
        // gets 429 and one at 3 s is allowed.
        std::lock_guard<std::mutex> l(mu);
        Instant now = clock_->now();
        if (last && now - *last < kPollSpacing) {
            http::error(w, "Wait before another scan", 429);
            return;
        }
        last = now;
    }

    // The poll runs outside the lock with a default stop token that is never signalled, so it ends
    // only by window, node cap or error.
    auto nodes = poll_(std::stop_token{}, *destination, *adapter);
    if (!nodes) {
        // The poller's error message is passed to the client as it stands.
        http::error(w, nodes.error().message(), 503);
        return;
    }
    std::string out;
    writeNodes(out, *nodes);
    http::writeJSON(w, 200, out);
}

}  // namespace lumivar::discovery
