#include "lighting/render/chases.hpp"

#include <algorithm>
#include <cmath>

#include "lighting/render/cues.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

cueIndex indexCues(const std::vector<lightingCue>& cues) {
    cueIndex index;
    index.reserve(cues.size());
    for (const auto& c : cues) index.try_emplace(text::toLower(c.ID), &c);
    return index;
}

std::optional<chaseStep> sampleChaseStep(const effectTiming& timing, const lightingChase& chase) {
    const double n = static_cast<double>(chase.CueIDs.size());
    if (chase.CueIDs.empty()) return std::nullopt;
    const double beatsPerStep = std::max(0.05, chase.BeatsPerStep);
    double bpm = 120;
    double elapsed;
    if (timing.BPM > 0) {
        bpm = timing.BPM;
        elapsed = secondsOf(timing.Now - timing.BeatAnchor);
    } else {
        elapsed = secondsOf(timing.Now - timing.StartedAt);
    }
    const double stepFloat = bpm / 60 * elapsed / beatsPerStep;
    const double step = std::isfinite(stepFloat) ? std::floor(stepFloat) : 0;
    const double dir = chase.Direction == -1 ? -1 : 1;
    // Remainders keep the dividend's sign, so negative step numbers wrap too.
    chaseStep s;
    s.Current = static_cast<int64_t>(std::fmod(n + std::fmod(step * dir, n), n));
    s.Previous = static_cast<int64_t>(std::fmod(n + std::fmod((step - 1) * dir, n), n));
    if (chase.FadeMs > 0) {
        const double into = (stepFloat - step) * (60 / bpm * beatsPerStep);
        const double p = into / (static_cast<double>(chase.FadeMs) / 1000);
        s.Progress = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
    } else {
        s.Progress = 1;
    }
    return s;
}

void applyChaseLooks(const lightingProfile& profile, std::vector<int64_t>& values, const lightingCueLook& current,
                     const lightingCueLook* previous, double progress) {
    const size_t n = std::min(profile.Channels.size(), values.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = profile.Channels[i].ID;
        const int64_t* target = lookChannelValue(current, id);
        if (!target) continue;
        const int64_t* fromLook = previous ? lookChannelValue(*previous, id) : nullptr;
        const double from = static_cast<double>(fromLook ? *fromLook : values[i]);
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
    for (const auto& chase : chases) {
        if (!chase.Running) continue;
        auto step = sampleChaseStep(timing(chase.ID), chase);
        if (!step) continue;
        const lightingCueLook* current =
            findLook(stepCue(cues, chase.CueIDs[static_cast<size_t>(step->Current)]), fixture.ID);
        if (!current) continue;
        const lightingCueLook* previous =
            findLook(stepCue(cues, chase.CueIDs[static_cast<size_t>(step->Previous)]), fixture.ID);
        applyChaseLooks(fixture.Profile, fixture.Values, *current, previous, step->Progress);
    }
}

}  // namespace lumivar::lighting
