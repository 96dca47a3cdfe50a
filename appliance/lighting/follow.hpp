// Follow: a cue stack that runs by itself. When the show has "stackAuto" set
// and a fired cue carries a follow delay, the next cue in cue-number order is
// fired once the cue's fade plus that delay has passed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lighting/show/model.hpp"
#include "lighting/timers.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::lighting {

inline constexpr Duration kMinimumFollow = std::chrono::milliseconds(100);

// The store's follow timer. Deadlines are read on the timer service's clock.
struct followClock {
    std::shared_ptr<oneShotTimer> timer;  // the pending follow, if any
    uint64_t generation = 0;              // moved on by every cancellation
    Instant deadline;                     // when the pending follow fires
    Duration remaining{0};                // while paused: the time that was left
    bool paused = false;                  // held because the cue press is paused
};

// What follow reads from a show document.
struct followDocument {
    bool StackAuto = false;
    bool StackLoop = false;
    std::optional<cueFire> CueFire;
    std::vector<lightingCue> Cues;
    std::string Fixtures;  // the raw "fixtures" value
    std::optional<timelineTransport> TimelinePlay;
};

Err decodeFollowDocument(std::string_view patch, followDocument& out);

// The cue that follows the pressed one in cue-number order (a cue's number is
// its "cueNumber", else its position from 1; equal numbers keep list order),
// wrapping to the first when loop is set. None when the pressed cue is the
// last (without loop) or is not found.
const lightingCue* nextFollowCue(const std::vector<lightingCue>& cues, std::string_view pressedCueID, bool loop);

}  // namespace lumivar::lighting
