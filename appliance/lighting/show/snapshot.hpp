// The lighting snapshot: the small envelope around the show document that the
// lighting store keeps in "state.json" and serves on the state resource.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {

// The show document of a new store: the five required collections, empty.
inline constexpr std::string_view defaultLightingPatch =
    R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";

struct lightingSnapshot {
    int64_t Schema = 1;                       // "schema"
    std::string DeviceID;                     // "deviceId"
    uint64_t Revision = 0;                    // "revision"
    std::string Patch{defaultLightingPatch};  // "patch": the accepted JSON value, verbatim
    bool OutputEnabled = false;               // "outputEnabled"
    bool operator==(const lightingSnapshot&) const = default;
};

// Strict decoding of a snapshot text. In order: the structural check of
// validateUnambiguousLightingJSON over the whole text; an object of exactly
// five members ("lighting snapshot needs all five envelope fields"); each of
// "schema", "deviceId", "revision", "patch", "outputEnabled" present with this
// exact spelling and not null ("lighting snapshot requires explicit <key>");
// then typed decoding that refuses unknown keys. The patch is not validated
// here (see validateLightingPatch). On failure out is unchanged.
Err decodeLightingSnapshot(std::string_view text, lightingSnapshot& out);
// The same, keeping the parse of text so that the patch member can be
// validated without parsing it again:
//   validateParsedLightingPatch(parsed.root().get("patch"))
Err decodeLightingSnapshot(std::string_view text, lightingSnapshot& out, json::Document& parsed);

// The compact encoding: the five members in order, no trailing newline, the
// patch written verbatim. Fails when the patch is not exactly one JSON value,
// so that a damaged document is never written in place of a good one.
Result<std::string> encodeLightingSnapshot(const lightingSnapshot& s);

}  // namespace lumivar::lighting
