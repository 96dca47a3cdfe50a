// The loopback simulation's routes file and the transport made from it.
//
// The file is one small JSON document: {"schema":1,"routes":[{"id":..,
// "universe":..,"destination":"127.0.0.1:16454","portAddress":..},..]}. It is
// read once at start, checked for ambiguity (duplicate or case-aliased keys),
// decoded strictly, and turned into a gated loopback transport, whose own
// rules (1 to 64 routes, loopback destinations with ports from 1024, unique
// identities and mappings) apply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "artnet/loopback.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/udp.hpp"

namespace lumivar::simulation {

inline constexpr size_t kMaxSimulationConfig = 65536;
inline constexpr int64_t kSimulationRateHz = 20;

struct simulationRoute {
    std::string ID;             // "id"
    int64_t Universe = 0;       // "universe"
    net::Endpoint Destination;  // "destination": "address:port"
    int64_t PortAddress = 0;    // "portAddress"
    bool operator==(const simulationRoute&) const = default;
};

struct simulationConfig {
    int64_t Schema = 0;
    std::vector<simulationRoute> Routes;
};

// One route object: the unambiguous-JSON check first; then exactly four keys
// ("explicit simulation route fields required"); each of "id", "universe",
// "destination", "portAddress" present and not null ("explicit <key>
// required"); then the plain decoding (the destination as a dotted quad, ":"
// and a decimal port).
Err UnmarshalJSON(std::string_view text, simulationRoute& out);

// The whole file's text: unambiguous-JSON check (its message is returned),
// then strict decoding ("invalid simulation configuration"). The schema is
// checked by simulationTransport.
Result<simulationConfig> decodeSimulationConfig(std::string_view text);

// Reads the file at path (at most 64 KiB: "simulation config too large") and
// decodes it; the open error is returned as the system's text.
Result<simulationConfig> readSimulationConfig(const std::string& path);

// The transport for the configured routes, in order, at 20 Hz over UDP from
// 127.0.0.1. Schema other than 1: "unsupported simulation config".
Result<std::unique_ptr<artnet::LoopbackTransport>> simulationTransport(const simulationConfig& config);

// {"id":..,"universe":..,"destination":"a.b.c.d:port","portAddress":..}
void writeSimulationRoute(json::Writer& w, const simulationRoute& r);

}  // namespace lumivar::simulation
