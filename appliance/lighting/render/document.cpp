// Reading show documents for rendering and playback: the glue between the
// document text and the typed layers.
#include <map>

#include "lighting/effects.hpp"
#include "lighting/prepared.hpp"
#include "lighting/render.hpp"
#include "lighting/validate.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {

namespace {

// A member of the document's root object; absent when the key is missing or
// its value is null.
json::Value member(json::Value root, std::string_view key) {
    json::Value v = root.field(key);
    return v.exists() && !v.isNull() ? v : json::Value();
}

Result<json::Document> parseObject(std::string_view patch) {
    auto doc = json::parse(patch, kLightingMaxDepth);
    if (!doc.ok()) return doc.error();
    if (!doc->root().isObject()) return Error("lighting patch is not a JSON object");
    return doc;
}

Err decodeCueDocument(std::string_view patch, cueDocument& out) {
    auto doc = parseObject(patch);
    if (!doc.ok()) return doc.error();
    json::Value root = doc->root();
    if (auto v = member(root, "fixtures"); v.exists())
        if (auto e = decodeFixtures(v, out.Fixtures)) return e;
    if (auto v = member(root, "cues"); v.exists())
        if (auto e = decodeCues(v, out.Cues)) return e;
    if (auto v = member(root, "cueFire"); v.exists()) {
        cueFire press;
        if (auto e = decodeCueFire(v, press)) return e;
        out.CueFire = std::move(press);
    }
    if (auto v = member(root, "executorFire"); v.exists()) {
        executorFire press;
        if (auto e = decodeExecutorFire(v, press)) return e;
        out.ExecutorFire = std::move(press);
    }
    return std::nullopt;
}

Err decodeFixtureList(std::string_view patch, std::vector<lightingFixture>& out) {
    auto doc = parseObject(patch);
    if (!doc.ok()) return doc.error();
    if (auto v = member(doc->root(), "fixtures"); v.exists()) return decodeFixtures(v, out);
    return std::nullopt;
}

void writeFixture(json::Writer& w, const lightingFixture& f) {
    w.beginObject();
    w.key("id").string(f.ID);
    w.key("name").string(f.Name);
    w.key("universe").integer(f.Universe);
    w.key("address").integer(f.Address);
    w.key("profile").beginObject();
    w.key("id").string(f.Profile.ID);
    w.key("name").string(f.Profile.Name);
    w.key("channels").beginArray();
    for (const auto& c : f.Profile.Channels) {
        w.beginObject();
        w.key("id").string(c.ID);
        w.key("name").string(c.Name);
        w.key("defaultValue").integer(c.DefaultValue);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.key("values").beginArray();
    for (int64_t v : f.Values) w.integer(v);
    w.endArray();
    if (f.PanFlip) w.key("panFlip").boolean(true);
    w.endObject();
}

// JSON text without the white space between tokens.
std::string compactJSON(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    bool inString = false, escaped = false;
    for (char c : raw) {
        if (inString) {
            out.push_back(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out.push_back(c);
    }
    return out;
}

}  // namespace

Result<std::shared_ptr<const preparedPatch>> preparePatchText(std::string_view patch) {
    renderView view;
    if (auto e = validateAndDecodeLightingPatch(patch, view)) return *e;
    return preparePatch(std::move(view));
}

void lightingEffectClock::observe(std::string_view patch, Instant now) {
    auto doc = parseObject(patch);
    if (!doc.ok()) return;
    json::Value root = doc->root();
    std::vector<lightingEffect> effects;
    std::vector<lightingChase> chases;
    lightingTempo tempo;
    if (auto v = member(root, "effects"); v.exists() && decodeEffects(v, effects)) return;
    if (auto v = member(root, "chases"); v.exists() && decodeChases(v, chases)) return;
    if (auto v = member(root, "tempo"); v.exists() && decodeTempo(v, tempo)) return;
    observeRecords(effects, chases, tempo.BPM, now);
}

void lightingEffectClock::observeCue(std::string_view previous, std::string_view next, Instant now) {
    cueDocument before, after;
    if (decodeCueDocument(previous, before) || decodeCueDocument(next, after)) {
        fade.clear();
        return;
    }
    observeCueRecords(before, after, now);
}

Result<physicalFootprintMap> physicalFootprint(std::string_view patch, const std::vector<lightingRoute>& routes) {
    std::vector<lightingFixture> decoded;
    if (auto e = decodeFixtureList(patch, decoded)) return *e;
    std::vector<physicalFixture> fixtures;
    fixtures.reserve(decoded.size());
    for (auto& f : decoded)
        fixtures.push_back(physicalFixture{std::move(f.ID), f.Universe, f.Address, std::move(f.Profile)});
    return footprintOf(fixtures, routes);
}

Result<std::vector<lightingFrame>> darkenFrames(std::string_view savedPatch, const std::vector<lightingFrame>& source) {
    std::vector<lightingFixture> fixtures;
    if (auto e = decodeFixtureList(savedPatch, fixtures)) return *e;
    std::vector<lightingFrame> dark = source;
    for (auto& frame : dark) zeroEmitterSlots(frame.Universe, frame.Slots, fixtures);
    return dark;
}

Result<std::string> blackoutLightingPatch(std::string_view patch) {
    if (auto e = validateLightingPatch(patch)) return *e;
    auto doc = parseObject(patch);
    if (!doc.ok()) return doc.error();
    std::map<std::string, std::string> members;
    for (auto m : doc->root().members()) members.insert_or_assign(m.key.str(), compactJSON(m.value.raw()));
    std::vector<lightingFixture> fixtures;
    if (auto v = member(doc->root(), "fixtures"); v.exists())
        if (auto e = decodeFixtures(v, fixtures)) return *e;
    for (auto& f : fixtures) blackoutFixture(f);
    std::string list;
    json::Writer lw(list);
    lw.beginArray();
    for (const auto& f : fixtures) writeFixture(lw, f);
    lw.endArray();
    members.insert_or_assign("fixtures", std::move(list));
    std::string out;
    json::Writer w(out);
    w.beginObject();
    for (const auto& [k, v] : members) w.key(k).raw(v);
    w.endObject();
    return out;
}

}  // namespace lumivar::lighting
