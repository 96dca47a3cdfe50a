// The simulation panel's policy commands (the body of a POST to
// "/api/simulation") and the authority status as the panel reads it.
//
// A command is one JSON object with exactly the keys of the table below, none
// null, "expected" holding exactly the five version keys, and "schema" 2:
//   schema, action, routeID (for "release"), actor, id, sessionId, deviceId,
//   sequence, expected {State, Patch, Profiles, Routes, Handoff}, leaseEpoch.
// The decoder says precisely what is wrong (for logs and tests); the website
// answers every refusal with the one fixed text kInvalidPolicyCommand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "outputpolicy/session.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::simulation {

inline constexpr size_t kMaxPolicyCommandBody = 4096;
inline constexpr const char* kInvalidPolicyCommand = "Invalid version-2 local policy command";
// Every lease the panel claims or renews lasts this long.
inline constexpr Duration kPanelLease = std::chrono::seconds(30);

struct simulationCommand {
    int64_t Schema = 0;
    std::string Action;
    std::string RouteID;
    std::string Actor;
    std::string ID;
    std::string SessionID;
    std::string DeviceID;
    uint64_t Sequence = 0;
    outputpolicy::Versions Expected;
    uint64_t LeaseEpoch = 0;
    bool operator==(const simulationCommand&) const = default;
};

Result<simulationCommand> decodeSimulationCommand(std::string_view body);

// The authority command for a decoded panel command; nodeID is the node of
// the route named by "routeID" (empty when none matches).
outputpolicy::Command authorityCommand(const simulationCommand& c, std::string nodeID);

// The authority status as a JSON object whose keys are its field names.
// Time points are RFC 3339 wall-clock texts computed from the monotonic
// reading: wall-clock now + (point − monotonic now), so a lease reads right
// even after the wall clock was stepped. A point never set (a lease never
// claimed) is written as "0001-01-01T00:00:00Z". Empty node lists are null.
void writeAuthorityStatus(json::Writer& w, const outputpolicy::Status& s, Instant now);

}  // namespace lumivar::simulation
