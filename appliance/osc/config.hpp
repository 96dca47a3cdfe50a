// The OSC configuration file "osc.json" in the data directory: which private
// or loopback address the server listens on, which controllers may send, and
// which cues the eight recall slots fire. The appliance only reads the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/udp.hpp"
#include "platform/unicode.hpp"

namespace lumivar::osc {

inline constexpr size_t kMaxConfigBytes = 16384;
inline constexpr size_t kMaxPeers = 8;
inline constexpr size_t kMaxCueSlots = 8;
inline constexpr uint16_t kArtNetPort = 6454;

struct oscPeer {
    std::string address;       // the controller's IPv4 address
    int64_t feedbackPort = 0;  // the controller's UDP port for feedback

    bool operator==(const oscPeer&) const = default;
};

struct oscConfig {
    bool enabled = false;
    std::string listen;                 // "ip:port"
    std::vector<oscPeer> peers;         // 1 to 8 when enabled
    std::vector<std::string> cueSlots;  // slot n (from 1) is entry n-1; "" is unmapped

    bool operator==(const oscConfig&) const = default;
};

// Reads "<dataDir>/osc.json". A missing file is a disabled configuration; an
// enabled one is validated.
Result<oscConfig> loadOSCConfig(const std::string& dataDir);

// Decodes the file's text (strict: unknown members and trailing data are
// refused) without validating it.
Result<oscConfig> decodeOSCConfig(std::string_view text);

// The first problem of an enabled configuration.
Err validate(const oscConfig& config);

// The IPv4 address a text names: a plain dotted quad or its IPv4-mapped IPv6
// form ("::ffff:192.168.1.5").
std::optional<net::IPv4> parseOSCHost(std::string_view text);

// True for a private (10/8, 172.16/12, 192.168/16) or loopback (127/8) IPv4
// address, also in its IPv4-mapped IPv6 form.
bool oscLocalIP(std::string_view text);

// Splits "host:port" or "[host]:port"; none when the text has no port part
// or a host with a bare colon.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text);

// The listen endpoint of a validated configuration.
Result<net::Endpoint> listenEndpoint(const oscConfig& config);

// A cue identity as the show stores it (see text::validUUID).
using text::validUUID;

}  // namespace lumivar::osc
