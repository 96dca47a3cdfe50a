/*
 * Renders chases. Each running chase picks a step from elapsed time and applies that step cue's
 * look for the fixture, crossfading from the previous step's look. indexCues finds cues by
 * lower-case identity, and sampleChaseStep turns timing into current and previous step positions
 * plus a progress. applyChasesToFixture builds the fixture shape once and calls applyChaseLooks
 * for each chase in list order, so a later chase overwrites channels an earlier one set. The
 * cueIndex holds pointers into the cue vector, which must outlive it without reallocating.
 */
#include "lighting/render/chases.hpp"

#include <algorithm>
#include <cmath>

#include "lighting/render/cues.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

cueIndex indexCues(const std::vector<lightingCue>& cues) {
    cueIndex index;
    index.reserve(cues.size());
    // try_emplace keeps the first cue among identities that are equal in lower case.
    for (const auto& c : cues) index.try_emplace(text::toLower(c.ID), &c);
    return index;
}

std::optional<chaseStep> sampleChaseStep(const effectTiming& timing, const lightingChase& chase) {
    const double n = static_cast<double>(chase.CueIDs.size());
    if (chase.CueIDs.empty()) return std::nullopt;
    // Steps shorter than 0.05 beats are raised to 0.05, so zero or negative settings still divide
    // to a finite number.
    const double beatsPerStep = std::max(0.05, chase.BeatsPerStep);
    double bpm = 120;
    double elapsed;
    // With a tempo, time counts from the beat anchor; without one, it counts from the start at a
    // default 120 BPM.
    if (timing.BPM > 0) {
        bpm = timing.BPM;
        elapsed = secondsOf(timing.Now - timing.BeatAnchor);
    } else {
        elapsed = secondsOf(timing.Now - timing.StartedAt);
    }
    // E.g. 120 BPM, 2 beats per step and 5 s elapsed give 2 beats per second times 5 s, over 2,
    // which is step 5.0; with four cues running forward, Current is 5 mod 4 = 1 and Previous is 0.
    const double stepFloat = bpm / 60 * elapsed / beatsPerStep;
    const double step = std::isfinite(stepFloat) ? std::floor(stepFloat) : 0;
    // Any direction other than -1 runs forward.
    const double dir = chase.Direction == -1 ? -1 : 1;
    // Remainders keep the dividend's sign, so negative step numbers wrap too.
    chaseStep s;
    // E.g. backwards with step 5 and four cues: fmod(-5,4) is -1, 4-1 is 3, so Current is 3;
    // fmod(-4,4) is -0, so Previous is 4 mod 4 = 0.
    s.Current = static_cast<int64_t>(std::fmod(n + std::fmod(step * dir, n), n));
    s.Previous = static_cast<int64_t>(std::fmod(n + std::fmod((step - 1) * dir, n), n));
    if (chase.FadeMs > 0) {
        // into is the seconds already spent in this step; e.g. a quarter of the way into a 1 s
        // step with a 500 ms fade gives 0.25 s and progress 0.5.
        const double into = (stepFloat - step) * (60 / bpm * beatsPerStep);
        const double p = into / (static_cast<double>(chase.FadeMs) / 1000);
        // A NaN progress becomes 0, and anything else is held to 0..1.
        s.Progress = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
    } else {
        // Without a fade, the step shows fully at once.
        s.Progress = 1;
    }
    return s;
}

namespace {

// The step's value of a channel: the look's, else the value it has.
int64_t lookOr(const lightingCueLook* look, const std::string& id, int64_t value) {
    const int64_t* v = look ? lookChannelValue(*look, id) : nullptr;
    return v ? *v : value;
}

// A coarse pan or tilt at i and its fine partner at g move as one 16-bit value.
void crossfadeWide(const lightingProfile& profile, size_t i, size_t g, std::vector<int64_t>& values, int64_t target,
                   const lightingCueLook& current, const lightingCueLook* previous, double progress) {
    const std::string& fine = profile.Channels[g].ID;
    // Each end is coarse times 256 plus fine; the start takes the previous look's values, else the
    // current values.
    const double a = static_cast<double>(lookOr(previous, profile.Channels[i].ID, values[i]) * 256 +
                                         lookOr(previous, fine, values[g]));
    const double b = static_cast<double>(target * 256 + lookOr(&current, fine, values[g]));
    const double v = std::round(a + (b - a) * progress);
    // The result is rounded, held to 0..65535 and split back; e.g. halfway from 0x1234 to 0x1334
    // gives 0x12B4, so coarse 0x12 and fine 0xB4.
    const int64_t w = std::isnan(v) ? 0 : static_cast<int64_t>(std::clamp(v, 0.0, 65535.0));
    values[g] = w % 256;
    values[i] = w / 256;
}

// Fine partners that a coarse channel the look names moves along: at most
// one per axis, since every coarse "pan" pairs with the first "panFine".
struct finePartners {
    // -1 marks an empty slot.
    int32_t at[2] = {-1, -1};
    bool has(size_t i) const { return at[0] == static_cast<int32_t>(i) || at[1] == static_cast<int32_t>(i); }
};

finePartners movedFine(const lightingProfile& profile, const fixtureShape& shape, size_t n,
                       const lightingCueLook& current) {
    finePartners out;
    size_t k = 0;
    // A coarse channel counts only when it fades wide and the current look names it; the scan
    // stops after two partners.
    for (size_t i = 0; i < n && k < 2; ++i) {
        if (shape.fade[i] != fadeKind::wide || !lookChannelValue(current, profile.Channels[i].ID)) continue;
        if (!out.has(static_cast<size_t>(shape.finePartner[i]))) out.at[k++] = shape.finePartner[i];
    }
    return out;
}

}  // namespace

void applyChaseLooks(const lightingProfile& profile, const fixtureShape& shape, std::vector<int64_t>& values,
                     const lightingCueLook& current, const lightingCueLook* previous, double progress) {
    const size_t n = std::min({profile.Channels.size(), values.size(), shape.fade.size()});
    const finePartners moved = movedFine(profile, shape, n, current);
    for (size_t i = 0; i < n; ++i) {
        if (moved.has(i)) continue;  // its coarse channel writes it
        const std::string& id = profile.Channels[i].ID;
        const int64_t* target = lookChannelValue(current, id);
        if (!target) continue;
        // Snap channels jump to the target, held to a byte by clampEffectByte.
        if (shape.fade[i] == fadeKind::snap) {
            values[i] = clampEffectByte(static_cast<double>(*target));
            continue;
        }
        const auto g = static_cast<size_t>(shape.finePartner[i]);
        // A wide channel whose partner lies outside the first n positions fades linearly instead.
        if (shape.fade[i] == fadeKind::wide && g < n) {
            crossfadeWide(profile, i, g, values, *target, current, previous, progress);
            continue;
        }
        // Linear fade from the previous look's value, else the value the channel has; e.g. 0 to
        // 200 at progress 0.25 gives 50.
        const double from = static_cast<double>(lookOr(previous, id, values[i]));
        values[i] = clampEffectByte(from + (static_cast<double>(*target) - from) * progress);
    }
}

namespace {
const lightingCue* stepCue(const cueIndex& cues, const std::string& id) {
    auto it = cues.find(text::toLower(id));
    return it == cues.end() ? nullptr : it->second;
}
}  // namespace

void applyChasesToFixture(lightingFixture& fixture, const std::vector<lightingChase>& chases, const cueIndex& cues,
                          const chaseTimingFunc& timing) {
    // A fresh attributeKeys is enough, since applyChaseLooks reads only the shape's fade kinds and
    // fine partners.
    attributeKeys keys;
    const fixtureShape shape = shapeOf(fixture, keys);
    for (const auto& chase : chases) {
        if (!chase.Running) continue;
        auto step = sampleChaseStep(timing(chase.ID), chase);
        if (!step) continue;
        const lightingCueLook* current =
            findLook(stepCue(cues, chase.CueIDs[static_cast<size_t>(step->Current)]), fixture.ID);
        if (!current) continue;
        // A missing previous look is passed as null, so the fade starts from the values the
        // fixture already has.
        const lightingCueLook* previous =
            findLook(stepCue(cues, chase.CueIDs[static_cast<size_t>(step->Previous)]), fixture.ID);
        applyChaseLooks(fixture.Profile, shape, fixture.Values, *current, previous, step->Progress);
    }
}

}  // namespace lumivar::lighting
