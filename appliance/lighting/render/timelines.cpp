/*
 * Samples a timeline at one instant and lays its cues over fixture values. sampleTimeline finds
 * the transport's timeline and sorts its clips by start. It works out the play position from the
 * transport's start and pause stamps, then takes the last clip that has begun. The sample holds
 * the cue pointers from the index for the current and previous clip, the fade progress and the
 * pass start, and, while playing, a copy of the clip's effect. apply and applyValues blend the
 * previous look into the current one while progress is under 1. clipFixture uses the same per-look
 * step on a copy.
 */
#include "lighting/render/timelines.hpp"

#include <algorithm>

#include "lighting/render/cues.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

// About 31 years in milliseconds.
constexpr int64_t kFarMs = 1'000'000'000'000;

// The id is lower-cased before the lookup, so the index must be keyed by lower-cased ids; an
// unknown id gives null.
const lightingCue* cueOf(const cueIndex& cues, const std::string& id) {
    auto it = cues.find(text::toLower(id));
    return it == cues.end() ? nullptr : it->second;
}

void clipValues(const lightingCueLook* look, const lightingProfile& profile, const fixtureShape& shape,
                std::vector<int64_t>& values) {
    if (look) {
        applyLookValues(profile, values, *look);
        return;
    }
    // Without a look only emitter-flagged channels go to 0 and the rest keep their value; the loop
    // stops at the shorter of flags and values, so a short values list is not overrun.
    const size_t n = std::min(shape.flags.size(), values.size());
    for (size_t i = 0; i < n; ++i)
        if (shape.flags[i] & chEmitter) values[i] = 0;
}

}  // namespace

std::optional<timelineSample> sampleTimeline(const std::vector<lightingTimeline>& timelines,
                                             const std::optional<timelineTransport>& transport, const cueIndex& cues,
                                             const std::vector<lightingEffect>& effects, Instant now) {
    if (!transport) return std::nullopt;
    const lightingTimeline* tl = nullptr;
    for (const auto& t : timelines) {
        if (text::equalFold(t.ID, transport->ID)) {
            tl = &t;
            break;
        }
    }
    if (!tl || tl->Clips.empty()) return std::nullopt;

    std::vector<const lightingClip*> clips;
    clips.reserve(tl->Clips.size());
    for (const auto& c : tl->Clips) clips.push_back(&c);
    // A stable sort keeps document order among clips with equal At, so the later of two such clips
    // is the one picked below.
    std::stable_sort(clips.begin(), clips.end(),
                     [](const lightingClip* a, const lightingClip* b) { return a->At < b->At; });

    int64_t span = 0;
    // Span is the furthest clip end: clips at 0 lasting 4000 and at 3000 lasting 2000 give 5000. A
    // span of 0 or less would make the loop modulo divide by zero, hence the early return.
    for (const auto* c : clips) span = std::max(span, c->At + c->Duration);
    if (span <= 0) return std::nullopt;

    // While paused, time stands at pausedMs. A start in the future clamps elapsed to 0. Looping
    // wraps, so elapsed 12000 over span 5000 gives 2000; otherwise the position holds at the span.
    const int64_t stamp = transport->Paused ? *transport->Paused : now.unixMillis();
    const int64_t elapsed = std::max<int64_t>(0, stamp - transport->Started);
    const int64_t position = tl->Loop ? elapsed % span : std::min(elapsed, span);

    // Keeps the last sorted clip with At at or before the position; Duration is not checked, so a
    // clip stays current until the next begins. If the first clip starts later (At 1000, position
    // 500), none is current.
    size_t at = clips.size();
    for (size_t i = 0; i < clips.size(); ++i)
        if (clips[i]->At <= position) at = i;
    if (at == clips.size()) return std::nullopt;
    const lightingClip& clip = *clips[at];

    timelineSample s;
    s.current = cueOf(cues, clip.CueID);
    if (!s.current) return std::nullopt;
    // The pass start may lie far from now (a transport dated centuries
    // ahead): keep the offset within what a nanosecond time point holds. Any
    // start that far ahead gives the same phase (none elapsed yet).
    const int64_t startMs = transport->Started + (elapsed - position) + clip.At;
    const int64_t offsetMs = std::clamp<int64_t>(startMs - now.unixMillis(), -kFarMs, kFarMs);
    s.start = now + std::chrono::milliseconds(offsetMs);
    // For the first clip only a looping timeline wraps to the last clip; otherwise previous stays
    // null.
    if (at > 0)
        s.previous = cueOf(cues, clips[at - 1]->CueID);
    else if (tl->Loop)
        s.previous = cueOf(cues, clips.back()->CueID);
    // Progress is the time into the clip over its fade: 500 ms into a 2000 ms fade gives 0.25. A
    // fade of 0 or less leaves progress at 1, so nothing blends.
    if (clip.Fade > 0)
        s.progress = std::min(1.0, static_cast<double>(position - clip.At) / static_cast<double>(clip.Fade));

    const bool held = transport->Paused.has_value();
    const bool ended = !tl->Loop && elapsed >= span;
    // The effect runs only while playing, not paused or past the end of a non-looping timeline.
    // The first effect whose id matches ignoring case is copied, forced running and aimed at the
    // current cue's fixtures.
    if (!held && !ended && !clip.EffectID.empty()) {
        for (size_t k = 0; k < effects.size(); ++k) {
            if (!text::equalFold(effects[k].ID, clip.EffectID)) continue;
            lightingEffect e = effects[k];
            e.Running = true;
            e.FixtureIDs.clear();
            for (const auto& look : s.current->Looks) e.FixtureIDs.push_back(look.FixtureID);
            e.hasFixtureIDs = true;
            s.effect = std::move(e);
            s.effectIndex = static_cast<int64_t>(k);
            break;
        }
    }
    return s;
}

void timelineSample::applyValues(const lightingProfile& profile, const fixtureShape& shape,
                                 std::vector<int64_t>& values, const lightingCueLook* currentLook,
                                 const lightingCueLook* previousLook) const {
    // Nothing to do when there is no current look and either no previous look or the fade is done.
    if (!currentLook && (!previousLook || progress >= 1)) return;
    if (progress < 1) {
        // The copy must be taken before values is overwritten: the previous look goes on the copy,
        // the current on values, and fadeValues blends the two by progress.
        std::vector<int64_t> from = values;
        clipValues(previousLook, profile, shape, from);
        clipValues(currentLook, profile, shape, values);
        fadeValues(progress, profile, shape, values, profile, from);
    } else {
        clipValues(currentLook, profile, shape, values);
    }
}

void timelineSample::apply(lightingFixture& fixture) const {
    attributeKeys keys;
    const fixtureShape shape = shapeOf(fixture, keys);
    applyValues(fixture.Profile, shape, fixture.Values, findLook(current, fixture.ID), findLook(previous, fixture.ID));
}

lightingFixture clipFixture(const lightingCueLook* look, const lightingFixture& base) {
    lightingFixture out = base;
    attributeKeys keys;
    const fixtureShape shape = shapeOf(base, keys);
    clipValues(look, out.Profile, shape, out.Values);
    return out;
}

}  // namespace lumivar::lighting
