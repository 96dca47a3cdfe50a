// Validation of the show document (the lighting patch).
//
// validateLightingPatch is the single gate for every show document: the state
// resource, the stored document at start, performance gestures, OSC changes,
// the simulation and every render run it. It parses the document once with the
// strict reader (which does the structural checks of
// validateUnambiguousLightingJSON in the same pass) and then walks the parsed
// tree; the first failing check's message is the result.
//
// Where the document's records are read by typed decoding (a key that differs
// from a field's key only in letter case is taken as that field), the range and
// form checks look at every key the decoding would take as the field, so a
// lone "FollowMs" or "Submaster" is checked exactly like "followMs" or
// "submaster". Checks that ask for a key "with exactly this spelling" compare
// keys exactly.
//
// The functions that take raw JSON text parse it on their own (plain JSON, no
// duplicate-key refusal); the json::Value overloads work on a parsed tree and
// are what the document walk uses.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "lighting/show/model.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {

inline constexpr int kLightingMaxDepth = 64;

// The structural check of a lighting JSON text: one complete value, nesting at
// most 64 levels below the top-level value, no key repeated in one object
// (after lower-casing), valid UTF-8. Messages: "lighting JSON is too deeply
// nested", "duplicate or case-aliased lighting field", "expected one complete
// lighting JSON document", or the reader's own text for malformed JSON.
Err validateUnambiguousLightingJSON(std::string_view text);
// The same check, keeping the parsed document (which refers to text).
Err parseUnambiguousLightingJSON(std::string_view text, json::Document& out);

// The whole document walk.
Err validateLightingPatch(std::string_view raw);
// Validates the document and decodes its render view from the same parse.
// On failure out is left in an unspecified state.
Err validateAndDecodeLightingPatch(std::string_view raw, renderView& out);
// The walk after the structural check, over a tree already parsed from a text
// that passed it (for example the "patch" member of a snapshot that passed the
// strict snapshot decoding). With out, the render view is decoded as well.
Err validateParsedLightingPatch(json::Value root, renderView* out = nullptr);

// Effects, legs and tempo.
Err validateLightingEffects(std::string_view raw, std::vector<lightingEffect>* out = nullptr);
Err validateLightingEffects(json::Value v, std::vector<lightingEffect>* out = nullptr);
Err validateEffectLeg(const lightingEffectLeg& leg);
Err validateLightingTempo(std::string_view raw, double* bpm = nullptr);
Err validateLightingTempo(json::Value v, double* bpm = nullptr);

// Chases.
Err validateLightingChases(std::string_view raw, std::vector<lightingChase>* out = nullptr);
Err validateLightingChases(json::Value v, std::vector<lightingChase>* out = nullptr);

// Timelines: checks "timelines" and "timelinePlay" of the document's root
// object. The outputs, when given, receive the decoded records.
Err validateTimelines(json::Value root, std::vector<lightingTimeline>* timelines = nullptr,
                      std::optional<timelineTransport>* transport = nullptr);

// A profile with the values that go with it.
Err validateProfile(std::string_view identity, std::string_view name, const std::vector<lightingChannel>& channels,
                    const std::vector<int64_t>& values);

Err validatePilotSurfaceLayout(std::string_view raw);
Err validatePilotSurfaceLayout(json::Value v);

// True when the value is an object holding every key with exactly this
// spelling and a value other than null.
bool fieldsPresent(std::string_view raw, std::initializer_list<std::string_view> keys);
bool fieldsPresent(json::Value v, std::initializer_list<std::string_view> keys);

Err validateRigRoom(std::string_view raw);
Err validateRigRoom(json::Value v);

// Checks "executorFire" and "executors" of the document's root object.
Err validateExecutors(json::Value root, std::optional<executorFire>* press = nullptr);

Err validateIsolation(std::string_view raw, deskIsolation* out = nullptr);
Err validateIsolation(json::Value v, deskIsolation* out = nullptr);

// The playback fields of one cue object.
Err validateCuePlayback(json::Value cue);

}  // namespace lumivar::lighting
