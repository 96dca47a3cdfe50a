/*
 * Builds one 512-slot frame per universe, in ascending universe order, from a prepared show.
 * Without a clock it writes each fixture's stored values. With a clock it first works out
 * everything that depends only on time: the cue fade fraction, the current chase steps, the
 * timeline sample, effect phases and a clip's effect. It then runs each fixture through a fixed
 * order of layers: fade, chases, timeline, park, desk mix, then effects. applyDeskMix and
 * applyMaster run the same desk-mix rules on a single fixture from plain lists, building the shape
 * on each call. The two live entry points turn a failed preparation into a failed render.
 */
#include "lighting/render/render.hpp"

#include <algorithm>

#include "lighting/render/chases.hpp"
#include "lighting/render/cues.hpp"
#include "lighting/render/timelines.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

// The level is clamped to 0..1 and only channels flagged as master-scaled change. Example: 200 at
// level 0.5 becomes 100 before clampEffectByte.
void masterValues(const fixtureShape& shape, std::vector<int64_t>& values, double level) {
    const double scale = std::clamp(level, 0.0, 1.0);
    const size_t n = std::min(shape.flags.size(), values.size());
    for (size_t i = 0; i < n; ++i)
        if (shape.flags[i] & chMasterScaled) values[i] = clampEffectByte(static_cast<double>(values[i]) * scale);
}

void intensityToFull(const fixtureShape& shape, std::vector<int64_t>& values) {
    const size_t n = std::min(shape.flags.size(), values.size());
    for (size_t i = 0; i < n; ++i)
        if (shape.flags[i] & chIntensity) values[i] = 255;
}

// The order matters. A solo zeroes the fixture and returns at once, so nothing else applies. When
// a highlight list is active, named fixtures go to full intensity and the rest drop to 0.12. Flash
// then forces full intensity, and the scale is applied last. Example: a highlighted fixture with
// scale 0.5 goes 255 to 127.5 before clampEffectByte.
bool deskMixValues(const fixtureShape& shape, std::vector<int64_t>& values, bool soloed, bool highlightActive,
                   bool highlighted, bool flashing, double scale) {
    if (soloed) {
        masterValues(shape, values, 0);
        return false;
    }
    if (highlightActive) {
        if (highlighted)
            intensityToFull(shape, values);
        else
            masterValues(shape, values, 0.12);
    }
    if (flashing) intensityToFull(shape, values);
    if (scale != 1) masterValues(shape, values, scale);
    return true;
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
    for (const auto& x : ids)
        if (text::equalFold(x, id)) return true;
    return false;
}

// Slots outside 1..512 are skipped and values are clamped to 0..255. Fixtures are written in
// document order, so at a shared slot the later fixture wins.
void writeFixture(lightingFrame& frame, const lightingFixture& f, const std::vector<int64_t>& values) {
    for (size_t k = 0; k < values.size(); ++k) {
        int64_t slot = f.Address + static_cast<int64_t>(k);
        if (slot < 1 || slot > 512) continue;
        frame.Slots[static_cast<size_t>(slot - 1)] = static_cast<uint8_t>(std::clamp<int64_t>(values[k], 0, 255));
    }
}

// A null previous cue or a progress of 1 means the current look alone applies.
struct chaseFrame {
    const lightingCue* current = nullptr;
    const lightingCue* previous = nullptr;
    double progress = 1;
};

}  // namespace

void applyMaster(lightingFixture& fixture, double level) {
    attributeKeys keys;
    masterValues(shapeOf(fixture, keys), fixture.Values, level);
}

bool applyDeskMix(lightingFixture& fixture, const std::vector<std::string>& solos,
                  const std::vector<std::string>& highlights, std::optional<double> master, bool flashing,
                  const std::vector<mixGroup>& groups) {
    attributeKeys keys;
    const fixtureShape shape = shapeOf(fixture, keys);
    // Lists are matched ignoring letter case. Each group's submaster multiplies at most once, the
    // same as in the prepared path.
    const bool soloed = !solos.empty() && !listed(solos, fixture.ID);
    double scale = master ? *master : 1.0;
    for (const auto& g : groups)
        if (g.Submaster && listed(g.FixtureIDs, fixture.ID)) scale *= *g.Submaster;
    return deskMixValues(shape, fixture.Values, soloed, !highlights.empty(), listed(highlights, fixture.ID), flashing,
                         scale);
}

lightingFrames renderPrepared(const preparedPatch& p, const lightingEffectClock* clock, Instant now) {
    const renderView& v = p.view;
    lightingFrames out;
    out.Frames.resize(p.universes.size());
    for (size_t u = 0; u < p.universes.size(); ++u) out.Frames[u].Universe = p.universes[u];
    // The overlaps come from preparing, so they are copied whether or not a clock is given.
    out.Overlaps = p.overlaps;

    if (!clock) {
        for (size_t i = 0; i < v.fixtures.size(); ++i)
            writeFixture(out.Frames[p.frameOf[i]], v.fixtures[i], v.fixtures[i].Values);
        return out;
    }

    // What depends on time but not on the fixture, once per render.
    const std::optional<double> fade = clock->fade.from.empty() ? std::nullopt : clock->fade.fraction(now);

    std::vector<chaseFrame> chases;
    chases.reserve(p.runningChases.size());
    for (uint32_t c : p.runningChases) {
        const lightingChase& chase = v.chases[c];
        // A chase with no step at this time is skipped. A step whose current cue identity is not
        // in the cue index is dropped, while a missing previous cue only leaves previous null.
        auto step = sampleChaseStep(clock->timing(chase.ID, now), chase);
        if (!step) continue;
        auto cueAt = [&](int64_t at) -> const lightingCue* {
            auto it = p.cues.find(text::toLower(chase.CueIDs[static_cast<size_t>(at)]));
            return it == p.cues.end() ? nullptr : it->second;
        };
        chaseFrame cf{cueAt(step->Current), cueAt(step->Previous), step->Progress};
        if (cf.current) chases.push_back(cf);
    }

    const auto timeline = sampleTimeline(v.timelines, v.timelinePlay, p.cues, v.effects, now);

    // Sized for every effect so that effect positions index it directly, but filled only for
    // running effects.
    std::vector<std::vector<double>> phases(v.effects.size());
    for (uint32_t k : p.runningEffects)
        legPhases(p.effects[k], v.effects[k], clock->timing(v.effects[k].ID, now), phases[k]);

    // The clip's effect: the document's effect on the current cue's fixtures,
    // its phase counted from the start of the clip's present pass.
    const preparedEffect* clipEffect = nullptr;
    preparedEffect clipPrepared;
    std::vector<double> clipPhases;
    if (timeline && timeline->effect && timeline->effectIndex >= 0) {
        // The clip's effect is a copy with position 1. Its start time is replaced by the clip's
        // start, so phases count from the clip's present pass.
        clipPrepared = p.effects[static_cast<size_t>(timeline->effectIndex)];
        clipPrepared.position = 1;
        effectTiming t = clock->timing(timeline->effect->ID, now);
        t.StartedAt = timeline->start;
        legPhases(clipPrepared, *timeline->effect, t, clipPhases);
        clipEffect = &clipPrepared;
    }

    std::vector<int64_t> values;
    for (size_t i = 0; i < v.fixtures.size(); ++i) {
        const lightingFixture& f = v.fixtures[i];
        const fixtureShape& shape = p.shapes[i];
        const auto fading = fade ? clock->fade.from.find(shape.lowerID) : clock->fade.from.end();
        const bool flashing = clock->flash.activeLower(shape.lowerID, now);
        auto chased = [&] {
            return std::any_of(chases.begin(), chases.end(),
                               [&](const chaseFrame& cf) { return p.lookFor(cf.current, i) != nullptr; });
        };
        // A fixture that no layer touches shows its own values: written as
        // they are, without a working copy.
        if (fading == clock->fade.from.end() && !timeline && !p.parks[i] && !flashing && !p.soloed[i] &&
            !p.highlightActive && p.scale[i] == 1 && p.fixtureEffects[i].empty() && !chased()) {
            writeFixture(out.Frames[p.frameOf[i]], f, f.Values);
            continue;
        }
        // One buffer is reused across fixtures, so each fixture's values are copied fresh before
        // the layers run.
        values = f.Values;

        if (fading != clock->fade.from.end())
            fadeValues(*fade, f.Profile, shape, values, fading->second.Profile, fading->second.Values);

        // Chases apply in running order, each working on the result of the ones before.
        for (const auto& cf : chases) {
            const lightingCueLook* current = p.lookFor(cf.current, i);
            if (!current) continue;
            applyChaseLooks(f.Profile, shape, values, *current, p.lookFor(cf.previous, i), cf.progress);
        }

        if (timeline)
            timeline->applyValues(f.Profile, shape, values, p.lookFor(timeline->current, i),
                                  p.lookFor(timeline->previous, i));

        const lightingCueLook* park = p.parks[i];
        if (park) {
            const size_t m = std::min(values.size(), park->Values.size());
            // A park overwrites as many leading values as it holds, replacing fade, chase and
            // timeline output. Any values beyond the park's length are kept.
            std::copy_n(park->Values.begin(), m, values.begin());
        }

        const bool live =
            deskMixValues(shape, values, p.soloed[i], p.highlightActive, p.highlighted[i], flashing, p.scale[i]);

        // Effects apply only when the fixture is neither soloed nor parked.
        if (live && !park) {
            for (const auto& ref : p.fixtureEffects[i]) {
                applyPreparedEffect(p.effects[ref.effect], phases[ref.effect], ref.index,
                                    static_cast<int64_t>(v.effects[ref.effect].FixtureIDs.size()), f.Profile, shape,
                                    values);
            }
            if (clipEffect) {
                // The clip's effect reaches only fixtures that have a look in the current cue. The
                // fixture's position among that cue's looks acts as its index, and the cue's look
                // count acts as the count.
                int64_t index = p.lookPosition(timeline->current, i);
                if (index >= 0)
                    applyPreparedEffect(*clipEffect, clipPhases, index,
                                        static_cast<int64_t>(timeline->current->Looks.size()), f.Profile, shape,
                                        values);
            }
        }

        writeFixture(out.Frames[p.frameOf[i]], f, values);
    }
    return out;
}

Result<lightingFrames> renderLightingPatchLive(std::string_view patch, const lightingEffectClock* clock, Instant now,
                                               renderCache* cache, std::optional<uint64_t> cacheKey) {
    // With a cache the decoded show is reused through the key or text comparison. Without one,
    // every call validates and decodes again.
    auto prepared = cache ? cache->prepare(patch, cacheKey) : preparePatchText(patch);
    if (!prepared.ok()) return prepared.error();
    return renderPrepared(*prepared.value(), clock, now);
}

Result<lightingFrames> renderPreparedLive(const Result<std::shared_ptr<const preparedPatch>>& prepared,
                                          const lightingEffectClock* clock, Instant now) {
    // A failed preparation is returned as the render's error and renders nothing.
    if (!prepared.ok()) return prepared.error();
    return renderPrepared(*prepared.value(), clock, now);
}

}  // namespace lumivar::lighting
