// Rendering: the show document and the store's playback clock turned into
// 512-slot DMX frames, plus the safety rules of physical output that look at
// the document (footprint of routed universes, blackout).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dmx/frame.hpp"
#include "dmx/route.hpp"
#include "lighting/render/effects.hpp"
#include "lighting/render/prepared.hpp"
#include "lighting/show/model.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::lighting {

using dmx::lightingRoute;

// Renders the document. With a clock (the live path) every playback layer
// runs: cue fade, chases, timeline, parks, flash, desk mix and effects;
// without one each fixture shows the values written in the document. The
// clock is only read. A document that fails validation or decoding fails the
// render with that error. With a cache, the validated and decoded document is
// kept and reused while the bytes stay the same; cacheKey is passed on to the
// cache (see renderCache::prepare).
Result<lightingFrames> renderLightingPatchLive(std::string_view patch, const lightingEffectClock* clock, Instant now,
                                               renderCache* cache = nullptr,
                                               std::optional<uint64_t> cacheKey = std::nullopt);

// The same for a document that is already validated and decoded.
lightingFrames renderPrepared(const preparedPatch& patch, const lightingEffectClock* clock, Instant now);
// The same for the outcome of preparing one: its error, or its frames.
Result<lightingFrames> renderPreparedLive(const Result<std::shared_ptr<const preparedPatch>>& prepared,
                                          const lightingEffectClock* clock, Instant now);

// Solo, highlight, flash, grand master and group submasters on one fixture.
// Answers false when a solo silences the fixture (then nothing else applies).
bool applyDeskMix(lightingFixture& fixture, const std::vector<std::string>& solos,
                  const std::vector<std::string>& highlights, std::optional<double> master, bool flashing,
                  const std::vector<mixGroup>& groups);

// Scales the fixture's intensity channels by level (0..1), or its colour
// channels when it has no intensity channel.
void applyMaster(lightingFixture& fixture, double level);

// ---------------------------------------------------------------------------
// Physical output rules

struct physicalFixture {
    std::string ID;  // as written
    int64_t Universe = 0;
    int64_t Address = 0;
    lightingProfile Profile;
    bool operator==(const physicalFixture&) const = default;
};

// The fixtures of routed universes by lower-case identity. Two footprints are
// equal when they hold the same identities with the same identity text,
// universe, address and profile.
using physicalFootprintMap = std::map<std::string, physicalFixture>;

// Fails when a routed universe holds an unverified fixture profile or no
// fixture at all.
Result<physicalFootprintMap> physicalFootprint(std::string_view patch, const std::vector<lightingRoute>& routes);
Result<physicalFootprintMap> footprintOf(const std::vector<physicalFixture>& fixtures,
                                         const std::vector<lightingRoute>& routes);

// The armed-output rule for a patch replacing the saved one: both footprints
// must exist and be equal.
Err checkArmedPatch(std::string_view saved, std::string_view next, const std::vector<lightingRoute>& routes);

// The live blackout's dark frames: a copy of the source frames (each with its
// route's universe) in which every emitter slot of the saved patch's fixtures
// is 0; positions, colour wheels and every other channel keep their values.
Result<std::vector<lightingFrame>> darkenFrames(std::string_view savedPatch, const std::vector<lightingFrame>& source);
void zeroEmitterSlots(int64_t universe, dmxSlots& slots, const std::vector<lightingFixture>& fixtures);

// The document with every fixture dark: the first "dimmer" channel at 0 when
// there is one, else every channel but pan, tilt and their fine channels.
Result<std::string> blackoutLightingPatch(std::string_view patch);
void blackoutFixture(lightingFixture& fixture);

}  // namespace lumivar::lighting
