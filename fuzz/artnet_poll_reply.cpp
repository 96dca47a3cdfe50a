// ArtPollReply datagrams as discovery files them, over arbitrary bytes: the
// input is cut into datagrams from a handful of sources. Nothing may crash,
// a datagram is kept only when it is a reply of at least 207 bytes, and the
// merged nodes stay within their limits with each port address listed once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "artnet/packet.hpp"
#include "discovery/nodes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumivar;
    discovery::nodeReplies replies;
    size_t stored = 0;
    // Each datagram: one byte choosing the source, two bytes of length, the bytes.
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= 3) {
        const std::string source = "10.0.0." + std::to_string(rest[0] % 8);
        const size_t length = std::min<size_t>((size_t(rest[1]) << 8 | rest[2]) % 1500, rest.size() - 3);
        std::span<const uint8_t> datagram = rest.subspan(3, length);
        rest = rest.subspan(3 + length);
        const bool reply = artnet::parseArtPollReply(datagram).has_value();
        if (reply && datagram.size() < artnet::kMinPollReplySize) std::abort();
        const bool kept = discovery::addNodeReply(replies, stored, datagram, source);
        if (kept && !reply) std::abort();
        if (stored > discovery::kMaxPollReplies) std::abort();
    }
    for (const auto& node : discovery::mergeNodeReplies(std::move(replies))) {
        if (node.Ports.size() > 4 * 255) std::abort();
        for (size_t i = 0; i < node.Ports.size(); ++i) {
            if (node.Ports[i] < 0 || node.Ports[i] > artnet::kMaxPortAddress) std::abort();
            if (std::find(node.Ports.begin(), node.Ports.begin() + i, node.Ports[i]) != node.Ports.begin() + i)
                std::abort();
        }
    }
    return 0;
}
