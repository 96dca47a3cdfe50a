// Reading parts of a show document's text where a playback or output rule
// needs only a few members and not the whole validated document: the root
// object, one member, the fixture list and the records the cue fade reacts
// to. Decoding reports the first failure; nothing here validates the show.
#pragma once

#include <string_view>
#include <vector>

#include "lighting/render/cues.hpp"
#include "lighting/show/model.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {

// The document's root, which must be a JSON object.
Result<json::Document> parsePatchObject(std::string_view patch);

// A member of the document's root object; absent when the key is missing or
// its value is null.
json::Value patchMember(json::Value root, std::string_view key);

// The fixtures, cues, cue press and executor press of a document.
Err decodeCueDocument(std::string_view patch, cueDocument& out);

// The fixtures of a document; none when it has no fixture list.
Err decodeFixtureList(std::string_view patch, std::vector<lightingFixture>& out);

}  // namespace lumivar::lighting
