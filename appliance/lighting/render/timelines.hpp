// Timelines: time-coded clips of cues, positioned by the transport's Unix
// milliseconds so every reader renders the same moment without a timer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lighting/render/channels.hpp"
#include "lighting/render/chases.hpp"
#include "lighting/show/model.hpp"
#include "platform/clock.hpp"

namespace lumivar::lighting {

struct timelineSample {
    const lightingCue* current = nullptr;   // the current clip's cue
    const lightingCue* previous = nullptr;  // the clip before's cue, when known
    double progress = 1;                    // fade from previous to current, 0..1
    std::optional<lightingEffect> effect;   // the clip's effect on the current cue's fixtures
    Instant start;                          // when the current pass of the clip began
    int64_t effectIndex = -1;               // the effect's position in the document's list, from 0

    // The timeline's layer on one fixture.
    void apply(lightingFixture& fixture) const;
    // The same on a working copy of the values; the looks are the fixture's
    // looks in the current and previous cue.
    void applyValues(const lightingProfile& profile, const fixtureShape& shape, std::vector<int64_t>& values,
                     const lightingCueLook* currentLook, const lightingCueLook* previousLook) const;
};

// The timeline position at now; none when nothing plays or no clip is current.
std::optional<timelineSample> sampleTimeline(const std::vector<lightingTimeline>& timelines,
                                             const std::optional<timelineTransport>& transport, const cueIndex& cues,
                                             const std::vector<lightingEffect>& effects, Instant now);

// A copy of base with the look's channels set; without a look every emitter
// is dark.
lightingFixture clipFixture(const lightingCueLook* look, const lightingFixture& base);

}  // namespace lumivar::lighting
