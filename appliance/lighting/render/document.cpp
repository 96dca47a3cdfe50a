// Reading parts of a show document's text for rendering and playback.
#include "lighting/render/document.hpp"

#include "lighting/show/validate.hpp"

namespace lumivar::lighting {

// Returns the empty Value both for a missing key and for an explicit JSON null, so callers test
// only exists() and a null member reads as absent.
json::Value patchMember(json::Value root, std::string_view key) {
    json::Value v = root.field(key);
    return v.exists() && !v.isNull() ? v : json::Value();
}

// Parsing is bounded by kLightingMaxDepth; a root that parses but is an array, string or number is
// refused with its own error.
Result<json::Document> parsePatchObject(std::string_view patch) {
    auto doc = json::parse(patch, kLightingMaxDepth);
    if (!doc.ok()) return doc.error();
    if (!doc->root().isObject()) return Error("lighting patch is not a JSON object");
    return doc;
}

// Members are decoded in a fixed order and the first failing decoder's error is returned at once,
// so out may already hold members decoded before the failure; each press is stored only after it
// decodes fully.
Err decodeCueDocument(std::string_view patch, cueDocument& out) {
    auto doc = parsePatchObject(patch);
    if (!doc.ok()) return doc.error();
    json::Value root = doc->root();
    if (auto v = patchMember(root, "fixtures"); v.exists())
        if (auto e = decodeFixtures(v, out.Fixtures)) return e;
    if (auto v = patchMember(root, "cues"); v.exists())
        if (auto e = decodeCues(v, out.Cues)) return e;
    if (auto v = patchMember(root, "cueFire"); v.exists()) {
        cueFire press;
        if (auto e = decodeCueFire(v, press)) return e;
        out.CueFire = std::move(press);
    }
    if (auto v = patchMember(root, "executorFire"); v.exists()) {
        executorFire press;
        if (auto e = decodeExecutorFire(v, press)) return e;
        out.ExecutorFire = std::move(press);
    }
    return std::nullopt;
}

// Other members are ignored, so a document whose cues or effects would fail to decode still yields
// its fixtures.
Err decodeFixtureList(std::string_view patch, std::vector<lightingFixture>& out) {
    auto doc = parsePatchObject(patch);
    if (!doc.ok()) return doc.error();
    if (auto v = patchMember(doc->root(), "fixtures"); v.exists()) return decodeFixtures(v, out);
    return std::nullopt;
}

}  // namespace lumivar::lighting
