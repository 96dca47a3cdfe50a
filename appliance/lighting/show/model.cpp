/*
 * Decodes the show document's records from parsed JSON into typed structs, and holds the channel
 * vocabulary tests. Each record decoder starts with recordStart, walks the object's members and
 * maps each key to a field index with fieldOf. It passes the value to a typed getter and stops at
 * the first error; nested lists go through getList with a per-element decoder. decodeRenderView
 * runs the list and record decoders over a root object into a fresh renderView. The read helpers
 * fetch one named field by name.
 */
#include "lighting/show/model.hpp"

#include <array>
#include <string>

#include "platform/json_decode.hpp"

namespace lumivar::lighting {

namespace {

using json::fieldOf;
using json::getBool;
using json::getDouble;
using json::getInt64;
using json::getList;
using json::getString;
using json::getStringList;
using json::typeError;
using json::unknownField;

// ---------------------------------------------------------------------------
// Scalars. A null leaves the target as it is (optional targets become unset).

Err getOptionalInt64(json::Value v, std::string_view f, std::optional<int64_t>& out) {
    // A null resets the optional to unset, so an explicit null clears a value that a non-optional
    // field would keep.
    if (v.isNull()) {
        out.reset();
        return {};
    }
    int64_t x = 0;
    // The number is read into a local first, so a failed read leaves out exactly as it was.
    if (auto e = getInt64(v, f, x)) return e;
    out = x;
    return {};
}

Err getOptionalDouble(json::Value v, std::string_view f, std::optional<double>& out) {
    if (v.isNull()) {
        out.reset();
        return {};
    }
    double x = 0;
    if (auto e = getDouble(v, f, x)) return e;
    out = x;
    return {};
}

Err getInt64List(json::Value v, std::string_view f, std::vector<int64_t>& out) {
    // Each element is read under the list's own field name, so an element error names the list; no
    // present flag is tracked.
    return getList(v, f, out, nullptr, [f](json::Value e, int64_t& x) { return getInt64(e, f, x); });
}

// Starts a record: a null record is left as it is, anything but an object is
// a type error.
Err recordStart(json::Value v, std::string_view where, bool& skip) {
    // When skip is set the callers return at once with an empty error, leaving out untouched.
    skip = v.isNull();
    if (skip) return {};
    if (!v.isObject()) return typeError(where, v, "object");
    return {};
}

// ---------------------------------------------------------------------------
// Records.

Err decodeChannelIn(json::Value v, lightingChannel& out) {
    // fieldOf gives a key's position in names, and the switch cases follow that order; any other
    // result falls to default. The where text passed to recordStart is what a type error names.
    static constexpr std::array<std::string_view, 3> names{"id", "name", "defaultValue"};
    bool skip;
    if (auto e = recordStart(v, "channels", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "name", out.Name); break;
            case 2: e = getInt64(m.value, "defaultValue", out.DefaultValue); break;
            // Channel records ignore keys that match no field.
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeProfileIn(json::Value v, lightingProfile& out) {
    static constexpr std::array<std::string_view, 3> names{"id", "name", "channels"};
    bool skip;
    if (auto e = recordStart(v, "profile", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "name", out.Name); break;
            // Each channel element goes through decodeChannelIn, so a null element is left as it
            // is and a non-object fails.
            case 2: e = getList(m.value, "channels", out.Channels, nullptr, decodeChannelIn); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeFixtureIn(json::Value v, lightingFixture& out) {
    static constexpr std::array<std::string_view, 7> names{"id",      "name",   "universe", "address",
                                                           "profile", "values", "panFlip"};
    bool skip;
    if (auto e = recordStart(v, "fixtures", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "name", out.Name); break;
            case 2: e = getInt64(m.value, "universe", out.Universe); break;
            case 3: e = getInt64(m.value, "address", out.Address); break;
            // The nested profile is decoded into the existing out.Profile, so keys absent from it
            // leave those fields as they were.
            case 4: e = decodeProfileIn(m.value, out.Profile); break;
            // Values is the fixture's channel level list; the timeline renderer reads and writes
            // it through applyValues and clipFixture.
            case 5: e = getInt64List(m.value, "values", out.Values); break;
            case 6: e = getBool(m.value, "panFlip", out.PanFlip); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeCueLookIn(json::Value v, lightingCueLook& out) {
    static constexpr std::array<std::string_view, 3> names{"fixtureID", "profile", "values"};
    bool skip;
    if (auto e = recordStart(v, "looks", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "fixtureID", out.FixtureID); break;
            case 1: e = decodeProfileIn(m.value, out.Profile); break;
            case 2: e = getInt64List(m.value, "values", out.Values); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeCueIn(json::Value v, lightingCue& out) {
    static constexpr std::array<std::string_view, 8> names{"cueNumber",  "followMs", "fadeMs", "effectIDs",
                                                           "stopChases", "id",       "name",   "looks"};
    bool skip;
    if (auto e = recordStart(v, "cues", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            // cueNumber and followMs are optional: null unsets them, while a null fadeMs keeps its
            // value.
            case 0: e = getOptionalDouble(m.value, "cueNumber", out.CueNumber); break;
            case 1: e = getOptionalInt64(m.value, "followMs", out.FollowMs); break;
            case 2: e = getInt64(m.value, "fadeMs", out.FadeMs); break;
            // The effect ids are read as a plain list with no present flag, unlike effect fixture
            // ids.
            case 3: e = getStringList(m.value, "effectIDs", out.EffectIDs); break;
            case 4: e = getBool(m.value, "stopChases", out.StopChases); break;
            case 5: e = getString(m.value, "id", out.ID); break;
            case 6: e = getString(m.value, "name", out.Name); break;
            case 7: e = getList(m.value, "looks", out.Looks, nullptr, decodeCueLookIn); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeMixGroupIn(json::Value v, mixGroup& out) {
    static constexpr std::array<std::string_view, 2> names{"fixtureIDs", "submaster"};
    bool skip;
    if (auto e = recordStart(v, "groups", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getStringList(m.value, "fixtureIDs", out.FixtureIDs); break;
            // A null submaster unsets it.
            case 1: e = getOptionalDouble(m.value, "submaster", out.Submaster); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeLegIn(json::Value v, lightingEffectLeg& out) {
    static constexpr std::array<std::string_view, 8> names{"waveform", "attribute", "depth",    "phaseSpread",
                                                           "fanMode",  "phaseDeg",  "beatsMul", "stepValues"};
    bool skip;
    if (auto e = recordStart(v, "oscillators", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "waveform", out.Waveform); break;
            case 1: e = getString(m.value, "attribute", out.Attribute); break;
            case 2: e = getDouble(m.value, "depth", out.Depth); break;
            case 3: e = getDouble(m.value, "phaseSpread", out.PhaseSpread); break;
            case 4: e = getString(m.value, "fanMode", out.FanMode); break;
            case 5: e = getDouble(m.value, "phaseDeg", out.PhaseDeg); break;
            case 6: e = getDouble(m.value, "beatsMul", out.BeatsMul); break;
            case 7: e = getInt64List(m.value, "stepValues", out.StepValues); break;
            // Oscillator legs refuse keys that match no field, unlike channels, fixtures or cues.
            default: e = unknownField(m.key); break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeEffectIn(json::Value v, lightingEffect& out) {
    static constexpr std::array<std::string_view, 16> names{
        "id",       "name",    "waveform",   "attribute",   "rateHz",     "beats",   "depth",     "phaseSpread",
        "phaseDeg", "fanMode", "stepValues", "oscillators", "fixtureIDs", "running", "rateScale", "depthScale"};
    bool skip;
    if (auto e = recordStart(v, "effects", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "name", out.Name); break;
            case 2: e = getString(m.value, "waveform", out.Waveform); break;
            case 3: e = getString(m.value, "attribute", out.Attribute); break;
            case 4: e = getDouble(m.value, "rateHz", out.RateHz); break;
            case 5: e = getDouble(m.value, "beats", out.Beats); break;
            case 6: e = getDouble(m.value, "depth", out.Depth); break;
            case 7: e = getDouble(m.value, "phaseSpread", out.PhaseSpread); break;
            case 8: e = getDouble(m.value, "phaseDeg", out.PhaseDeg); break;
            case 9: e = getString(m.value, "fanMode", out.FanMode); break;
            case 10: e = getInt64List(m.value, "stepValues", out.StepValues); break;
            case 11: e = getList(m.value, "oscillators", out.Oscillators, nullptr, decodeLegIn); break;
            // The present flag records whether fixtureIDs was given, so an empty list can be told
            // from an absent one.
            case 12: e = getStringList(m.value, "fixtureIDs", out.FixtureIDs, &out.hasFixtureIDs); break;
            case 13: e = getBool(m.value, "running", out.Running); break;
            case 14: e = getOptionalDouble(m.value, "rateScale", out.RateScale); break;
            case 15: e = getOptionalDouble(m.value, "depthScale", out.DepthScale); break;
            // Effects refuse keys that match no field.
            default: e = unknownField(m.key); break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeChaseIn(json::Value v, lightingChase& out) {
    static constexpr std::array<std::string_view, 7> names{"id",        "name",   "cueIDs", "beatsPerStep",
                                                           "direction", "fadeMs", "running"};
    bool skip;
    if (auto e = recordStart(v, "chases", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "name", out.Name); break;
            // hasCueIDs marks whether the chase named its cues at all.
            case 2: e = getStringList(m.value, "cueIDs", out.CueIDs, &out.hasCueIDs); break;
            case 3: e = getDouble(m.value, "beatsPerStep", out.BeatsPerStep); break;
            case 4: e = getInt64(m.value, "direction", out.Direction); break;
            case 5: e = getInt64(m.value, "fadeMs", out.FadeMs); break;
            case 6: e = getBool(m.value, "running", out.Running); break;
            // Chases refuse keys that match no field.
            default: e = unknownField(m.key); break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeClipIn(json::Value v, lightingClip& out) {
    static constexpr std::array<std::string_view, 6> names{"id", "cueID", "atMs", "durationMs", "fadeMs", "effectID"};
    bool skip;
    if (auto e = recordStart(v, "clips", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "cueID", out.CueID); break;
            // The wire keys atMs, durationMs and fadeMs fill At, Duration and Fade, which
            // sampleTimeline reads in milliseconds.
            case 2: e = getInt64(m.value, "atMs", out.At); break;
            case 3: e = getInt64(m.value, "durationMs", out.Duration); break;
            case 4: e = getInt64(m.value, "fadeMs", out.Fade); break;
            case 5: e = getString(m.value, "effectID", out.EffectID); break;
            // Clips and timelines ignore keys that match no field.
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeTimelineIn(json::Value v, lightingTimeline& out) {
    static constexpr std::array<std::string_view, 4> names{"id", "name", "loop", "clips"};
    bool skip;
    if (auto e = recordStart(v, "timelines", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "name", out.Name); break;
            case 2: e = getBool(m.value, "loop", out.Loop); break;
            case 3: e = getList(m.value, "clips", out.Clips, nullptr, decodeClipIn); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeActionIn(json::Value v, executorAction& out) {
    static constexpr std::array<std::string_view, 2> names{"kind", "targetID"};
    bool skip;
    if (auto e = recordStart(v, "actions", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "kind", out.Kind); break;
            case 1: e = getString(m.value, "targetID", out.TargetID); break;
            // Actions refuse keys that match no field, as do the executors below.
            default: e = unknownField(m.key); break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeExecutorIn(json::Value v, lightingExecutor& out) {
    static constexpr std::array<std::string_view, 6> names{"id", "slot", "name", "color", "macro", "actions"};
    bool skip;
    if (auto e = recordStart(v, "executors", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getInt64(m.value, "slot", out.Slot); break;
            case 2: e = getString(m.value, "name", out.Name); break;
            case 3: e = getString(m.value, "color", out.Color); break;
            case 4: e = getBool(m.value, "macro", out.Macro); break;
            case 5: e = getList(m.value, "actions", out.Actions, nullptr, decodeActionIn); break;
            default: e = unknownField(m.key); break;
        }
        if (e) return e;
    }
    return {};
}

template <class T, class F>
Err decodeTopList(json::Value v, std::string_view f, std::vector<T>& out, F&& elem) {
    return getList(v, f, out, nullptr, std::forward<F>(elem));
}

}  // namespace

// ---------------------------------------------------------------------------
// Public decoders.

Err decodeProfile(json::Value v, lightingProfile& out) { return decodeProfileIn(v, out); }
Err decodeFixture(json::Value v, lightingFixture& out) { return decodeFixtureIn(v, out); }
// Fixtures, cues, looks, groups, effects, chases, timelines and executors are decoded as lists
// through decodeTopList.
Err decodeFixtures(json::Value v, std::vector<lightingFixture>& out) {
    return decodeTopList(v, "fixtures", out, decodeFixtureIn);
}
Err decodeCueLook(json::Value v, lightingCueLook& out) { return decodeCueLookIn(v, out); }
Err decodeCue(json::Value v, lightingCue& out) { return decodeCueIn(v, out); }
Err decodeCues(json::Value v, std::vector<lightingCue>& out) { return decodeTopList(v, "cues", out, decodeCueIn); }
Err decodeCueLooks(json::Value v, std::vector<lightingCueLook>& out) {
    return decodeTopList(v, "looks", out, decodeCueLookIn);
}
Err decodeMixGroups(json::Value v, std::vector<mixGroup>& out) {
    return decodeTopList(v, "groups", out, decodeMixGroupIn);
}

// Solos and highlights carry present flags, so an empty solo list differs from no solo key.
Err decodeIsolation(json::Value v, deskIsolation& out) {
    static constexpr std::array<std::string_view, 2> names{"solos", "highlights"};
    bool skip;
    if (auto e = recordStart(v, "isolation", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getStringList(m.value, "solos", out.Solos, &out.hasSolos); break;
            case 1: e = getStringList(m.value, "highlights", out.Highlights, &out.hasHighlights); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeEffects(json::Value v, std::vector<lightingEffect>& out) {
    return decodeTopList(v, "effects", out, decodeEffectIn);
}

Err decodeTempo(json::Value v, lightingTempo& out) {
    static constexpr std::array<std::string_view, 1> names{"bpm"};
    bool skip;
    if (auto e = recordStart(v, "tempo", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        // Tempo has one field; any other key is an error.
        if (fieldOf(m.key, names) == 0)
            e = getDouble(m.value, "bpm", out.BPM);
        else
            e = unknownField(m.key);
        if (e) return e;
    }
    return {};
}

Err decodeChases(json::Value v, std::vector<lightingChase>& out) {
    return decodeTopList(v, "chases", out, decodeChaseIn);
}

Err decodeTimelines(json::Value v, std::vector<lightingTimeline>& out) {
    return decodeTopList(v, "timelines", out, decodeTimelineIn);
}

Err decodeTransport(json::Value v, timelineTransport& out) {
    static constexpr std::array<std::string_view, 3> names{"timelineID", "startedMs", "pausedMs"};
    bool skip;
    if (auto e = recordStart(v, "timelinePlay", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "timelineID", out.ID); break;
            case 1: e = getInt64(m.value, "startedMs", out.Started); break;
            // A null pausedMs unsets Paused, which sampleTimeline reads as a running transport.
            case 2: e = getOptionalInt64(m.value, "pausedMs", out.Paused); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeCueFire(json::Value v, cueFire& out) {
    static constexpr std::array<std::string_view, 3> names{"id", "cueID", "paused"};
    bool skip;
    if (auto e = recordStart(v, "cueFire", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "cueID", out.CueID); break;
            case 2: e = getBool(m.value, "paused", out.Paused); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeExecutorFire(json::Value v, executorFire& out) {
    static constexpr std::array<std::string_view, 3> names{"id", "executorID", "restartIDs"};
    bool skip;
    if (auto e = recordStart(v, "executorFire", skip); e || skip) return e;
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", out.ID); break;
            case 1: e = getString(m.value, "executorID", out.ExecutorID); break;
            case 2: e = getStringList(m.value, "restartIDs", out.RestartIDs, &out.hasRestartIDs); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Err decodeExecutors(json::Value v, std::vector<lightingExecutor>& out) {
    return decodeTopList(v, "executors", out, decodeExecutorIn);
}

// ---------------------------------------------------------------------------
// Field helpers.

Err readString(json::Value obj, std::string_view name, std::string& out) {
    // The plain read helpers pass the field straight to the getter, so how an absent or null field
    // is handled is the getter's.
    return getString(obj.field(name), name, out);
}
Err readInt64(json::Value obj, std::string_view name, int64_t& out) { return getInt64(obj.field(name), name, out); }
Err readOptionalInt64(json::Value obj, std::string_view name, std::optional<int64_t>& out) {
    auto v = obj.field(name);
    // Absent or null returns early, so here an explicit null leaves the optional as it was instead
    // of resetting it.
    if (!v.exists() || v.isNull()) return {};
    return getOptionalInt64(v, name, out);
}
Err readDouble(json::Value obj, std::string_view name, double& out) { return getDouble(obj.field(name), name, out); }
Err readOptionalDouble(json::Value obj, std::string_view name, std::optional<double>& out) {
    auto v = obj.field(name);
    if (!v.exists() || v.isNull()) return {};
    return getOptionalDouble(v, name, out);
}
Err readBool(json::Value obj, std::string_view name, bool& out) { return getBool(obj.field(name), name, out); }
Err readStringList(json::Value obj, std::string_view name, std::vector<std::string>& out, bool* present) {
    auto v = obj.field(name);
    // On an absent or null field the present flag is not touched.
    if (!v.exists() || v.isNull()) return {};
    return getStringList(v, name, out, present);
}
Err readInt64List(json::Value obj, std::string_view name, std::vector<int64_t>& out) {
    auto v = obj.field(name);
    if (!v.exists() || v.isNull()) return {};
    return getInt64List(v, name, out);
}

// ---------------------------------------------------------------------------
// The render view.

Err decodeRenderView(json::Value root, renderView& out) {
    // The view is reset first so keys missing from this root keep defaults, not values from an
    // earlier decode; a null root then returns this empty view without error.
    out = renderView{};
    bool skip;
    if (auto e = recordStart(root, "patch", skip); e || skip) return e;
    static constexpr std::array<std::string_view, 13> names{
        "fixtures",  "cues",         "effects", "chases", "parks",   "isolation",   "groups",
        "timelines", "timelinePlay", "master",  "tempo",  "cueFire", "executorFire"};
    for (auto m : root.members()) {
        Err e;
        json::Value v = m.value;
        switch (fieldOf(m.key, names)) {
            case 0: e = decodeFixtures(v, out.fixtures); break;
            case 1: e = decodeCues(v, out.cues); break;
            case 2: e = decodeEffects(v, out.effects); break;
            case 3: e = decodeChases(v, out.chases); break;
            // Parks are cue looks decoded under the key "parks" but named "looks" in errors.
            case 4: e = decodeCueLooks(v, out.parks); break;
            case 5: e = decodeIsolation(v, out.isolation); break;
            case 6: e = decodeMixGroups(v, out.groups); break;
            case 7: e = decodeTimelines(v, out.timelines); break;
            // A null timelinePlay clears the transport; otherwise the optional is created once and
            // decoded in place.
            case 8:
                if (v.isNull()) {
                    out.timelinePlay.reset();
                } else {
                    // If the key appears twice, the second object is decoded into the first one's
                    // transport, so fields it omits keep the first one's values.
                    if (!out.timelinePlay) out.timelinePlay.emplace();
                    e = decodeTransport(v, *out.timelinePlay);
                }
                break;
            // master is a plain optional number: null unsets it.
            case 9: e = getOptionalDouble(v, "master", out.master); break;
            case 10:
                if (v.isNull()) {
                    out.tempo.reset();
                } else {
                    if (!out.tempo) out.tempo.emplace();
                    e = decodeTempo(v, *out.tempo);
                }
                break;
            // cueFire and executorFire follow the same null-clears, decode-in-place pattern into
            // cuePress and executorPress.
            case 11:
                if (v.isNull()) {
                    out.cuePress.reset();
                } else {
                    if (!out.cuePress) out.cuePress.emplace();
                    e = decodeCueFire(v, *out.cuePress);
                }
                break;
            case 12:
                if (v.isNull()) {
                    out.executorPress.reset();
                } else {
                    if (!out.executorPress) out.executorPress.emplace();
                    e = decodeExecutorFire(v, *out.executorPress);
                }
                break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Effects, vocabulary, identities.

lightingEffectLeg lightingEffect::mainLeg() const {
    lightingEffectLeg leg;
    leg.Waveform = Waveform;
    leg.Attribute = Attribute;
    leg.Depth = Depth;
    leg.PhaseSpread = PhaseSpread;
    // An empty fan mode becomes "linear", and the main leg always runs at a beat multiplier of 1.
    leg.FanMode = FanMode.empty() ? "linear" : FanMode;
    leg.PhaseDeg = PhaseDeg;
    leg.BeatsMul = 1;
    leg.StepValues = StepValues;
    return leg;
}

// The match is exact and case-sensitive.
bool isIntensityChannel(std::string_view id) { return id == "dimmer" || id == "intensity"; }

namespace {
constexpr std::string_view kSupercellProfile = "blizzard-stormchaser-supercell-52";

// "cell<1..16><Red|Green|Blue>", the number in plain decimal.
bool isSupercellEmitter(std::string_view id) {
    // Accepts "cell", one or two digits without a leading zero, a number from 1 to 16, then
    // exactly Red, Green or Blue. "cell12Red" passes; "cell07Red", "cell17Blue" and "cell3red"
    // fail.
    if (id.substr(0, 4) != "cell") return false;
    id.remove_prefix(4);
    size_t digits = 0;
    while (digits < id.size() && id[digits] >= '0' && id[digits] <= '9') ++digits;
    // The digit count is checked before id[0] is read, so an id of just "cell" is refused without
    // reading past the end; more than two digits are refused before they are parsed.
    if (digits == 0 || digits > 2 || id[0] == '0') return false;
    int n = id[0] - '0';
    if (digits == 2) n = n * 10 + (id[1] - '0');
    if (n < 1 || n > 16) return false;
    auto colour = id.substr(digits);
    return colour == "Red" || colour == "Green" || colour == "Blue";
}
}  // namespace

// The fixed names are matched exactly and count for every profile; the cell names count only for
// the one profile named above.
bool isEmitterChannel(std::string_view profileID, std::string_view channelID) {
    static constexpr std::string_view emitters[] = {"uv",    "red",   "blue",   "amber",
                                                    "green", "white", "dimmer", "intensity"};
    for (auto e : emitters)
        if (channelID == e) return true;
    return profileID == kSupercellProfile && isSupercellEmitter(channelID);
}

bool isPositionChannel(std::string_view id) {
    // Position channels are matched by exact id, whatever the profile.
    return id == "pan" || id == "tilt" || id == "panFine" || id == "tiltFine";
}

}  // namespace lumivar::lighting
