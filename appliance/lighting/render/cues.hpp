// Cue playback: the crossfade that a new cue press starts, its sampling by
// the renderer, and the shared operations on cue looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lighting/render/channels.hpp"
#include "lighting/show/model.hpp"
#include "platform/clock.hpp"

namespace lumivar::lighting {

struct cueFadeClock {
    Instant start;                 // moved forward on resume
    std::optional<Instant> pause;  // set while held
    Duration duration{0};          // 0 or less: no fade runs
    // Lower-case fixture identity -> the fixture as it looked when the fade began.
    std::unordered_map<std::string, lightingFixture> from;

    // The fixture as the fade shows it at now.
    lightingFixture sample(Instant now, const lightingFixture& fixture) const;
    // Time left of the fade, at least 0.
    Duration remaining(Instant now) const;
    // How far a running fade has come at now (0 <= f < 1); none when no fade
    // runs or it has ended.
    std::optional<double> fraction(Instant now) const;
    void clear() { *this = cueFadeClock{}; }
};

// The part of the show document cue playback reads.
struct cueDocument {
    std::vector<lightingFixture> Fixtures;
    std::vector<lightingCue> Cues;
    std::optional<cueFire> CueFire;
    std::optional<executorFire> ExecutorFire;
};

// Interpolates from start to target. Emitters move linearly; pan and tilt move
// as 16-bit values with their fine partner; everything else takes the target
// at once. Fixtures of different layouts give the target unchanged.
lightingFixture fadeFixture(double fraction, const lightingFixture& target, const lightingFixture& start);

// The same on a working copy of the target's values; shape is the target's.
void fadeValues(double fraction, const lightingProfile& targetProfile, const fixtureShape& shape,
                std::vector<int64_t>& values, const lightingProfile& startProfile,
                const std::vector<int64_t>& startValues);

// The cue's first look for the fixture (identity ignoring letter case), or
// null.
const lightingCueLook* findLook(const lightingCue* cue, std::string_view fixtureID);

// The look's value for the first of its channels (that has a value) with
// exactly this identity, or null.
const int64_t* lookChannelValue(const lightingCueLook& look, std::string_view id);

// Sets the fixture's channels that the look names (by channel identity) and
// answers how many were set. A fine pan or tilt channel follows its coarse
// channel: it takes the look's fine value, or 0 when the look has none.
int64_t applyOSCCueLook(lightingFixture& fixture, const lightingCueLook& look);
int64_t applyLookValues(const lightingProfile& profile, std::vector<int64_t>& values, const lightingCueLook& look);

}  // namespace lumivar::lighting
