// Chases: step through a list of cues in time with the show, optionally
// crossfading from one step's look to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lighting/render/effects.hpp"
#include "lighting/show/model.hpp"

namespace lumivar::lighting {

struct chaseStep {
    int64_t Current = 0;   // position in cueIDs
    int64_t Previous = 0;  // the step shown just before
    double Progress = 1;   // crossfade from the previous step's look, 0..1
};

// Lower-case cue identity -> cue.
using cueIndex = std::unordered_map<std::string, const lightingCue*>;
cueIndex indexCues(const std::vector<lightingCue>& cues);

// The step a chase shows at the timing; none for a chase without steps.
std::optional<chaseStep> sampleChaseStep(const effectTiming& timing, const lightingChase& chase);

using chaseTimingFunc = std::function<effectTiming(std::string_view chaseID)>;

// Applies every running chase, in list order, to the fixture.
void applyChasesToFixture(lightingFixture& fixture, const std::vector<lightingChase>& chases, const cueIndex& cues,
                          const chaseTimingFunc& timing);

// One chase's looks on a fixture's values. Every channel the current look
// names goes from the previous look's value (or the value it has) to the
// current one the way a cue fade moves it: emitters by progress, pan and tilt
// as 16-bit values together with their fine partner, and every other channel
// (colour and gobo wheels, strobe, macros) straight to the current look's
// value. shape is the fixture's, from shapeOf.
void applyChaseLooks(const lightingProfile& profile, const fixtureShape& shape, std::vector<int64_t>& values,
                     const lightingCueLook& current, const lightingCueLook* previous, double progress);

}  // namespace lumivar::lighting
