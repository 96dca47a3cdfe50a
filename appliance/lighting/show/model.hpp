// Typed records of the show document (the lighting patch) and their decoding
// from a parsed JSON value.
//
// Decoding follows the rules every reader of the document shares:
// - a record key that differs from a field's key only in letter case is taken
//   as that field (json::Value::field), and when several keys match, the last
//   one wins (each of them must still have the field's type);
// - null for a field counts as absent: a list or optional field becomes
//   empty/unset, any other field keeps its value;
// - an integer field refuses a fraction or exponent ("1.0", "1e3") and a value
//   outside its range; a double field refuses what does not read as a finite
//   number; strings, bools and lists must have their own JSON type;
// - keys that match no field are ignored, except in the records whose decoders
//   say that they refuse unknown keys.
// A decoding failure is an Error naming the first offending field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

struct lightingChannel {
    std::string ID;
    std::string Name;
    int64_t DefaultValue = 0;
    bool operator==(const lightingChannel&) const = default;
};

struct lightingProfile {
    std::string ID;
    std::string Name;
    std::vector<lightingChannel> Channels;
    bool operator==(const lightingProfile&) const = default;
};

struct lightingFixture {
    std::string ID;
    std::string Name;
    int64_t Universe = 0;
    int64_t Address = 0;
    lightingProfile Profile;
    std::vector<int64_t> Values;
    bool PanFlip = false;
    bool operator==(const lightingFixture&) const = default;
};

struct lightingCueLook {
    std::string FixtureID;
    lightingProfile Profile;
    std::vector<int64_t> Values;
    bool operator==(const lightingCueLook&) const = default;
};

struct lightingCue {
    std::optional<double> CueNumber;
    std::optional<int64_t> FollowMs;
    int64_t FadeMs = 0;
    std::vector<std::string> EffectIDs;
    bool StopChases = false;
    std::string ID;
    std::string Name;
    std::vector<lightingCueLook> Looks;
};

// A group as the renderer reads it.
struct mixGroup {
    std::vector<std::string> FixtureIDs;
    std::optional<double> Submaster;
};

struct deskIsolation {
    std::vector<std::string> Solos;
    std::vector<std::string> Highlights;
    bool hasSolos = false;  // the key was present (and not null)
    bool hasHighlights = false;
};

struct lightingEffectLeg {
    std::string Waveform;
    std::string Attribute;
    double Depth = 0;
    double PhaseSpread = 0;
    std::string FanMode;
    double PhaseDeg = 0;
    double BeatsMul = 0;
    std::vector<int64_t> StepValues;
};

struct lightingEffect {
    std::string ID;
    std::string Name;
    std::string Waveform;
    std::string Attribute;
    double RateHz = 0;
    double Beats = 0;
    double Depth = 0;
    double PhaseSpread = 0;
    double PhaseDeg = 0;
    std::string FanMode;
    std::vector<int64_t> StepValues;
    std::vector<lightingEffectLeg> Oscillators;
    std::vector<std::string> FixtureIDs;
    bool hasFixtureIDs = false;  // the key was present (and not null)
    bool Running = false;
    std::optional<double> RateScale;
    std::optional<double> DepthScale;

    // The main leg: the effect's own fields, fan mode "linear" when empty,
    // beatsMul 1.
    lightingEffectLeg mainLeg() const;
};

struct lightingTempo {
    double BPM = 0;
};

struct lightingChase {
    std::string ID;
    std::string Name;
    std::vector<std::string> CueIDs;
    bool hasCueIDs = false;
    double BeatsPerStep = 0;
    int64_t Direction = 0;
    int64_t FadeMs = 0;
    bool Running = false;
};

struct lightingClip {
    std::string ID;
    std::string CueID;
    int64_t At = 0;        // "atMs"
    int64_t Duration = 0;  // "durationMs"
    int64_t Fade = 0;      // "fadeMs"
    std::string EffectID;
};

struct lightingTimeline {
    std::string ID;
    std::string Name;
    bool Loop = false;
    std::vector<lightingClip> Clips;
};

struct timelineTransport {
    std::string ID;                 // "timelineID"
    int64_t Started = 0;            // "startedMs"
    std::optional<int64_t> Paused;  // "pausedMs"
};

struct cueFire {
    std::string ID;
    std::string CueID;
    bool Paused = false;
};

struct executorFire {
    std::string ID;
    std::string ExecutorID;
    std::vector<std::string> RestartIDs;
    bool hasRestartIDs = false;
};

struct executorAction {
    std::string Kind;
    std::string TargetID;
};

struct lightingExecutor {
    std::string ID;
    int64_t Slot = 0;
    std::string Name;
    std::string Color;
    bool Macro = false;
    std::vector<executorAction> Actions;
};

// ---------------------------------------------------------------------------
// Decoders. Each reads one JSON value; the value must have the record's JSON
// type (an object, or a list for the list decoders). A null list decodes as an
// empty list with its "present" flag false where the record has one.

Err decodeProfile(json::Value v, lightingProfile& out);
Err decodeFixture(json::Value v, lightingFixture& out);
Err decodeFixtures(json::Value v, std::vector<lightingFixture>& out);
Err decodeCueLook(json::Value v, lightingCueLook& out);
Err decodeCue(json::Value v, lightingCue& out);
Err decodeCues(json::Value v, std::vector<lightingCue>& out);
Err decodeCueLooks(json::Value v, std::vector<lightingCueLook>& out);
Err decodeMixGroups(json::Value v, std::vector<mixGroup>& out);
Err decodeIsolation(json::Value v, deskIsolation& out);
// Effects and legs refuse unknown keys.
Err decodeEffects(json::Value v, std::vector<lightingEffect>& out);
Err decodeTempo(json::Value v, lightingTempo& out);                // refuses unknown keys
Err decodeChases(json::Value v, std::vector<lightingChase>& out);  // refuses unknown keys
Err decodeTimelines(json::Value v, std::vector<lightingTimeline>& out);
Err decodeTransport(json::Value v, timelineTransport& out);
Err decodeCueFire(json::Value v, cueFire& out);
Err decodeExecutorFire(json::Value v, executorFire& out);
// Executors and their actions refuse unknown keys.
Err decodeExecutors(json::Value v, std::vector<lightingExecutor>& out);

// Field helpers shared by the decoders and the validator. Each reads the
// field `name` of object `obj` (the last key matching it ignoring letter
// case); an absent or null field leaves out unchanged and succeeds.
Err readString(json::Value obj, std::string_view name, std::string& out);
Err readInt64(json::Value obj, std::string_view name, int64_t& out);
Err readOptionalInt64(json::Value obj, std::string_view name, std::optional<int64_t>& out);
Err readDouble(json::Value obj, std::string_view name, double& out);
Err readOptionalDouble(json::Value obj, std::string_view name, std::optional<double>& out);
Err readBool(json::Value obj, std::string_view name, bool& out);
Err readStringList(json::Value obj, std::string_view name, std::vector<std::string>& out, bool* present = nullptr);
Err readInt64List(json::Value obj, std::string_view name, std::vector<int64_t>& out);

// The render view of a document: the keys rendering reads.
struct renderView {
    std::vector<lightingFixture> fixtures;
    std::vector<lightingCue> cues;
    std::vector<lightingEffect> effects;
    std::vector<lightingChase> chases;
    std::vector<lightingCueLook> parks;
    deskIsolation isolation;
    std::vector<mixGroup> groups;
    std::vector<lightingTimeline> timelines;
    std::optional<timelineTransport> timelinePlay;
    std::optional<double> master;
    // Further keys that playback reads beside rendering (the effect clock and
    // the cue fade), decoded in the same pass.
    std::optional<lightingTempo> tempo;
    std::optional<cueFire> cuePress;            // "cueFire"
    std::optional<executorFire> executorPress;  // "executorFire"
};

// Decodes the render view from a document's root object. Validation and decoding in one pass over one parse:
// validateAndDecodeLightingPatch in lighting/show/validate.hpp.
Err decodeRenderView(json::Value root, renderView& out);

// The channel vocabulary.
bool isIntensityChannel(std::string_view id);  // "dimmer", "intensity" (exact)
// Emitters: "uv", "red", "blue", "amber", "green", "white", "dimmer",
// "intensity"; for the profile "blizzard-stormchaser-supercell-52" also the 48
// cell emitters "cell<1..16><Red|Green|Blue>".
bool isEmitterChannel(std::string_view profileID, std::string_view channelID);
bool isPositionChannel(std::string_view id);  // "pan", "tilt", "panFine", "tiltFine"

// A UUID text (see text::validUUID).
using text::validUUID;

}  // namespace lumivar::lighting
