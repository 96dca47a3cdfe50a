// Art-Net node discovery: one ArtPoll on a chosen adapter, the ArtPollReply
// packets that come back within the poll window, and the "/api/discovery"
// handler of the browser desk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "discovery/adapters.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/udp.hpp"

namespace lumivar::discovery {

// How long a poll collects replies.
inline constexpr Duration kPollWindow = std::chrono::milliseconds(1600);
// At most this many distinct nodes are collected per poll.
inline constexpr size_t kMaxPollNodes = 256;
// At most this many replies (one per node and bind index) are kept per poll.
inline constexpr size_t kMaxPollReplies = 1024;
// Polls of one handler are spaced at least this far apart.
inline constexpr Duration kPollSpacing = std::chrono::seconds(3);
// Cap of a POST body.
inline constexpr size_t kDiscoveryBodyLimit = 2048;

// One answering node.
struct scanNode {
    std::string Address;         // the reply's source address
    std::string Name;            // the node's short name
    std::vector<int64_t> Ports;  // Port-Address of each DMX output port (JSON "outputs")

    bool operator==(const scanNode&) const = default;
};

// {"address":..,"name":..,"outputs":[..]}.
void writeNode(json::Writer& w, const scanNode& n);

// The node an ArtPollReply describes; none unless the packet is a reply of at
// least 207 bytes.
std::optional<scanNode> parseScanNode(std::span<const uint8_t> packet, const std::string& source);

// Whether a reply from source counts for a poll sent to target on adapter:
// the source must be private, and equal the target unless the poll went to
// the adapter's broadcast address.
bool acceptReplySource(net::IPv4 source, net::IPv4 target, const scanAdapter& adapter);

// Whether a datagram sent to destination came to the adapter: to its own
// address or to its link's broadcast address.
bool reachedAdapter(std::optional<net::IPv4> destination, const scanAdapter& adapter);

// The replies of one poll: address text -> bind index -> the node as its
// last reply with that bind index describes it.
using nodeReplies = std::map<std::string, std::map<uint8_t, scanNode>>;

// Files a datagram from source into replies, where stored counts the replies
// kept so far: a later reply with the same address and bind index replaces
// the earlier one, and a new one is dropped once kMaxPollReplies are kept.
// False when the datagram is not kept.
bool addNodeReply(nodeReplies& replies, size_t& stored, std::span<const uint8_t> packet, const std::string& source);

// One node per address from the replies of a poll: named by the reply with the lowest bind index, with the
// output ports of all its replies in bind-index order, each port address
// once. Ordered by address text.
std::vector<scanNode> mergeNodeReplies(nodeReplies replies);

// Sends one ArtPoll from the adapter's address, port 6454, to target:6454 and
// collects the replies until window has passed, 256 nodes are known or stop
// is requested. Replies sent to the adapter's address or to its link's
// broadcast address count; a node that answers with one reply per bind index
// is listed once with the ports of every reply. The nodes are sorted by
// address text in byte order.
Result<std::vector<scanNode>> pollAdapter(std::stop_token stop, net::IPv4 target, const scanAdapter& adapter,
                                          Duration window = kPollWindow);

// The "/api/discovery" route: GET lists the usable adapters, POST polls one.
class deskDiscovery {
public:
    // The control-key guard; on refusal it has answered already.
    using Authorizer = std::function<bool(http::ResponseWriter&, http::Request&)>;
    using AdapterLister = std::function<Result<std::vector<scanAdapter>>()>;
    using Poller =
        std::function<Result<std::vector<scanNode>>(std::stop_token, net::IPv4 target, const scanAdapter& adapter)>;

    // Without an authorizer every request is refused.
    explicit deskDiscovery(Authorizer authorize, std::shared_ptr<const Clock> clock = SystemClock::shared(),
                           AdapterLister listAdapters = nullptr, Poller poll = nullptr);

    void serve(http::ResponseWriter& w, http::Request& r);

private:
    void servePoll(http::ResponseWriter& w, http::Request& r, const std::vector<scanAdapter>& adapters);

    Authorizer authorize_;
    std::shared_ptr<const Clock> clock_;
    AdapterLister listAdapters_;
    Poller poll_;

    std::mutex mu;
    std::optional<Instant> last;  // start of the last poll
};

}  // namespace lumivar::discovery
