// The lighting state service's side of OSC: the commands the OSC server
// forwards on "/internal/osc" and the compact desk view it gets back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lighting/show/model.hpp"
#include "lighting/show/raw_members.hpp"
#include "osc/command.hpp"
#include "platform/error.hpp"
#include "platform/random.hpp"

namespace lumivar::lighting {

inline constexpr size_t kMaxOSCCommandBody = 1024;

// Strict decoding of a command body: one JSON object with "action", "value"
// and "cueID" (keys matched ignoring letter case), nothing else, nothing
// after it but white space.
Result<osc::oscCommand> decodeOSCCommand(std::string_view body);

// {"master":..,"blackout":..,"armed":..,"revision":..,"cues":[..]}
std::string encodeOSCLightingState(const osc::oscLightingState& s);

// The playback members of a document for a press of cue: effects started and
// stopped by the cue's effect list (when the cue has one, even empty), chases
// stopped when it says so, the timeline transport removed, and the press
// recorded under "cueFire". A fresh press identity takes 16 bytes of random.
Err applyOSCCuePlayback(rawMembers& members, const lightingCue& cue, bool hasEffectIDs,
                        const std::function<Result<std::string>(size_t)>& random = randomHex);

}  // namespace lumivar::lighting
