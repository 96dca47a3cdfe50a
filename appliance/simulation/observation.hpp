// What the loopback simulation derives from the stored lighting snapshot on
// every observation: the reviewed plan for the output authority session, and
// the labelled universe frames for the loopback transport.
//
// The plan's versions rise exactly when the patched fixtures (placement) or
// their profiles change; any other change of the show moves only the State
// version, which the authority accepts without review. An observation keeps
// the last accepted snapshot and refuses regressions, another device, a
// changed set of routes and changed content under an unchanged revision; a
// refusal leaves the last good state in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "artnet/loopback.hpp"
#include "lighting/show/snapshot.hpp"
#include "outputpolicy/session.hpp"
#include "platform/error.hpp"
#include "simulation/config.hpp"

namespace lumivar::simulation {

// The authority's name of the node behind a destination: "loopback:<address>".
std::string loopbackNodeID(const net::Endpoint& destination);

class acceptedSimulationObservation {
public:
    explicit acceptedSimulationObservation(std::string device) : device_(std::move(device)) {}

    // The plan for the authority session, or the first refusal.
    Result<outputpolicy::Plan> Accept(const lighting::lightingSnapshot& snapshot, const simulationConfig& config);

    const std::optional<lighting::lightingSnapshot>& snapshot() const { return snapshot_; }

private:
    std::string device_;
    std::optional<lighting::lightingSnapshot> snapshot_;
    std::string canonical_;
    std::string routesCanonical_;
    outputpolicy::Plan plan_;
};

// The snapshot rendered (no playback clock, the zero time point) into one
// transport frame per rendered universe, every mechanical slot (pan, tilt,
// their fine channels, gobo, colour wheel, speed) labelled
// "<fixture id in lower case>/<channel id>". Refuses a snapshot that could
// never drive output ("invalid disabled snapshot") and a patch with
// overlapping fixtures ("overlapping patch cannot enter a transport").
Result<std::vector<artnet::TransportFrame>> projectLoopbackFrames(const lighting::lightingSnapshot& snapshot);

}  // namespace lumivar::simulation
