// OSC messages as lighting commands, and the records exchanged with the
// lighting state service over "/internal/osc".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "osc/codec.hpp"
#include "osc/config.hpp"
#include "platform/error.hpp"

namespace lumivar::osc {

// The unit sent to the lighting state service. Actions: "blackout", "master",
// "cue", "sync" and "ignore"; only the first three are ever sent.
struct oscCommand {
    std::string action;
    double value = 0;
    std::string cueID;

    bool operator==(const oscCommand&) const = default;
};

struct oscCueState {
    std::string id;
    std::string name;
    bool matches = false;

    bool operator==(const oscCueState&) const = default;
};

// The lighting state service's view of the desk.
struct oscLightingState {
    double master = 0;
    bool blackout = false;
    bool armed = false;
    uint64_t revision = 0;
    std::vector<oscCueState> cues;

    bool operator==(const oscLightingState&) const = default;
};

// The command a message stands for under the configuration's cue slots.
Result<oscCommand> oscCommandFor(const oscMessage& message, const oscConfig& config);

// {"action":..,"value":..,"cueID":..}
std::string encodeOSCCommand(const oscCommand& command);

// The answer's JSON: members match ignoring letter case, unknown members are
// ignored, null counts as absent, and only the first value of the text is
// read. Fails on a value of the wrong type.
Result<oscLightingState> decodeOSCLightingState(std::string_view text);

}  // namespace lumivar::osc
