// The store's playback clock: when each running effect and chase started its
// phase, the tempo's beat grid, and the cue fade reacting to saved changes.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "lighting/render/document.hpp"
#include "lighting/render/effects.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

// A missing rate scale counts as 1; e.g. RateHz 2 with RateScale 0.5 gives 1 cycle a second.
double freeSpeed(const lightingEffect& effect) { return effect.RateHz * (effect.RateScale ? *effect.RateScale : 1); }

// At 120 beats a minute there are 2 beats a second, so 0.5 beats a step gives 4 steps a second;
// BeatsPerStep is floored at 0.05, which caps the speed at 40 steps a second and keeps zero or
// negative values from dividing.
double freeSpeed(const lightingChase& chase) { return 120.0 / 60 / std::max(0.05, chase.BeatsPerStep); }

// The phase so far is elapsed × from, and at speed to that phase takes elapsed × from / to; e.g.
// 10 s at 1 Hz switching to 2 Hz moves the start to 5 s before now. A start at or after now is
// kept.
Instant keepPhase(Instant start, Instant now, double from, double to) {
    const bool usable = std::isfinite(from) && std::isfinite(to) && from > 0 && to > 0;
    if (!usable || from == to || now <= start) return start;
    const double ran = static_cast<double>((now - start).count()) * (from / to);
    // A product that is NaN or too large for the tick count leaves the start as it was instead of
    // converting it.
    if (!(ran < 9.0e18)) return start;
    return now - Duration(static_cast<Duration::rep>(std::llround(ran)));
}

// Any parse or decode failure returns before observeRecords, so stored starts, speeds and tempo
// stay as they were; a missing member leaves an empty list or the default-constructed tempo.
void lightingEffectClock::observe(std::string_view patch, Instant now) {
    auto doc = parsePatchObject(patch);
    if (!doc.ok()) return;
    json::Value root = doc->root();
    std::vector<lightingEffect> effects;
    std::vector<lightingChase> chases;
    lightingTempo tempo;
    if (auto v = patchMember(root, "effects"); v.exists() && decodeEffects(v, effects)) return;
    if (auto v = patchMember(root, "chases"); v.exists() && decodeChases(v, chases)) return;
    if (auto v = patchMember(root, "tempo"); v.exists() && decodeTempo(v, tempo)) return;
    observeRecords(effects, chases, tempo.BPM, now);
}

void lightingEffectClock::observeRecords(const std::vector<lightingEffect>& effects,
                                         const std::vector<lightingChase>& chases, double bpm, Instant now) {
    // Keys are lower-cased so identities differing only in letter case share one phase; an effect
    // and a chase with the same identity collide, and the chase, inserted later, wins.
    std::unordered_map<std::string, double> running;  // identity -> free-timing speed
    for (const auto& e : effects)
        if (e.Running) running.insert_or_assign(text::toLower(e.ID), freeSpeed(e));
    for (const auto& c : chases)
        if (c.Running) running.insert_or_assign(text::toLower(c.ID), freeSpeed(c));
    for (const auto& [id, speed] : running) {
        // try_emplace starts a newly running identity at now; one already known keeps its start,
        // moved by keepPhase when its speed changed so the visible phase does not jump.
        auto [start, fresh] = startedAt.try_emplace(id, now);
        auto last = speeds.find(id);
        if (!fresh && last != speeds.end()) start->second = keepPhase(start->second, now, last->second, speed);
        speeds.insert_or_assign(id, speed);
    }
    // Identities no longer running are dropped from both maps, so when they run again they restart
    // from now.
    std::erase_if(startedAt, [&](const auto& kv) { return running.count(kv.first) == 0; });
    std::erase_if(speeds, [&](const auto& kv) { return running.count(kv.first) == 0; });
    // A tempo change re-anchors beat 0 at now; an unchanged tempo keeps the grid, so beat-timed
    // effects do not jump on unrelated saves.
    if (bpm != tempoBPM) {
        tempoBPM = bpm;
        beatAnchor = now;
    }
}

// An identity with no recorded start reads as starting at now, which gives a free-timing effect
// phase 0 plus its leg offset.
effectTiming lightingEffectClock::timing(std::string_view id, Instant now) const {
    effectTiming t;
    t.Now = now;
    auto it = startedAt.find(text::toLower(id));
    t.StartedAt = it != startedAt.end() ? it->second : now;
    t.BeatAnchor = beatAnchor;
    t.BPM = tempoBPM;
    return t;
}

// If either document fails to decode, any running fade is cancelled rather than left sampling
// stale looks.
void lightingEffectClock::observeCue(std::string_view previous, std::string_view next, Instant now) {
    cueDocument before, after;
    if (decodeCueDocument(previous, before) || decodeCueDocument(next, after)) {
        fade.clear();
        return;
    }
    observeCueRecords(before, after, now);
}

// Only a change of press identity counts as a new press; saving the same press again leaves phases
// and the running fade alone.
void lightingEffectClock::observeCueRecords(const cueDocument& previous, const cueDocument& next, Instant now) {
    // An executor press restarts the phase of the running effects and chases
    // it names.
    if (next.ExecutorFire &&
        (!previous.ExecutorFire || !text::equalFold(previous.ExecutorFire->ID, next.ExecutorFire->ID))) {
        for (const auto& id : next.ExecutorFire->RestartIDs) {
            // Only identities already running are restarted; names absent from startedAt are
            // ignored.
            auto it = startedAt.find(text::toLower(id));
            if (it != startedAt.end()) it->second = now;
        }
    }
    if (!next.CueFire) {
        fade.clear();
        return;
    }
    const cueFire& press = *next.CueFire;
    if (!previous.CueFire || !text::equalFold(previous.CueFire->ID, press.ID)) {
        cueFadeClock prepared;
        prepared.start = now;
        const lightingCue* cue = nullptr;
        for (const auto& c : next.Cues) {
            if (text::equalFold(c.ID, press.CueID)) {
                cue = &c;
                break;
            }
        }
        if (cue) {
            // A cue with FadeMs 0 or less leaves duration 0, so its look shows at once; only
            // fixtures of the previous document that the cue has a look for get a starting look.
            if (cue->FadeMs > 0) {
                prepared.duration = std::chrono::milliseconds(cue->FadeMs);
                // Each fixture the cue touches fades from where the light is
                // now, which may be part-way through an earlier fade.
                for (const auto& f : previous.Fixtures)
                    if (findLook(cue, f.ID)) prepared.from.insert_or_assign(text::toLower(f.ID), fade.sample(now, f));
            }
            for (const auto& id : cue->EffectIDs) startedAt.insert_or_assign(text::toLower(id), now);
        }
        // fade is replaced only after the loop, because fade.sample inside it must still read the
        // old fade for a press during a fade to start from the part-way look.
        fade = std::move(prepared);
    } else if (previous.Fixtures != next.Fixtures) {
        // An edit of the fixtures under the same press ends the fade.
        fade.clear();
    }
    // Only the first pause moment is recorded; later saves while still paused keep it.
    if (press.Paused) {
        if (!fade.pause) fade.pause = now;
        return;
    }
    // On resume the start moves forward by the paused span; e.g. a fade started at 0 s, paused at
    // 2 s and resumed at 5 s gets start 3 s and carries on 2 s in.
    if (fade.pause) {
        fade.start = fade.start + (now - *fade.pause);
        fade.pause.reset();
    }
}

}  // namespace lumivar::lighting
