// Blackout: the live blackout's dark frames and the document with every
// fixture dark.
#include <map>

#include "lighting/render/document.hpp"
#include "lighting/render/render.hpp"
#include "lighting/show/validate.hpp"

namespace lumivar::lighting {

namespace {

// panFlip is written only when true, so a false flag is left out of the object.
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
    // escaped marks a pending backslash, so the character after it, even a quote, never ends the
    // string.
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
        // Outside strings, spaces, tabs and line breaks are dropped; inside strings every
        // character is kept.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Only fixtures on this universe are touched. A channel's DMX slot is the fixture address plus the
// channel position; e.g. address 510 with four channels gives slots 510 to 513, and 513 falls
// outside 1..512 and is skipped. Slot n lives at index n-1.
void zeroEmitterSlots(int64_t universe, dmxSlots& slots, const std::vector<lightingFixture>& fixtures) {
    for (const auto& f : fixtures) {
        if (f.Universe != universe) continue;
        const auto& channels = f.Profile.Channels;
        for (size_t i = 0; i < channels.size(); ++i) {
            if (!isEmitterChannel(f.Profile.ID, channels[i].ID)) continue;
            const int64_t slot = f.Address + static_cast<int64_t>(i);
            if (slot >= 1 && slot <= 512) slots[static_cast<size_t>(slot - 1)] = 0;
        }
    }
}

Result<std::vector<lightingFrame>> darkenFrames(std::string_view savedPatch, const std::vector<lightingFrame>& source) {
    std::vector<lightingFixture> fixtures;
    // The fixtures come from the saved patch; if they cannot be decoded, the error is returned and
    // no frames are.
    if (auto e = decodeFixtureList(savedPatch, fixtures)) return *e;
    // Works on a copy, so the caller's frames stay as they were.
    std::vector<lightingFrame> dark = source;
    for (auto& frame : dark) zeroEmitterSlots(frame.Universe, frame.Slots, fixtures);
    return dark;
}

// With a dimmer channel, only the dimmer goes to 0 and every other value stays. The first "dimmer"
// ends the search even when it has no value.
void blackoutFixture(lightingFixture& f) {
    const auto& channels = f.Profile.Channels;
    for (size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].ID == "dimmer") {
            if (i < f.Values.size()) f.Values[i] = 0;
            return;
        }
    }
    // Without a dimmer, every valued channel goes to 0 except pan, tilt and their fine channels,
    // so the fixture keeps its position.
    for (size_t i = 0; i < channels.size() && i < f.Values.size(); ++i) {
        const std::string& id = channels[i].ID;
        if (id == "pan" || id == "tilt" || id == "panFine" || id == "tiltFine") continue;
        f.Values[i] = 0;
    }
}

Result<std::string> blackoutLightingPatch(std::string_view patch) {
    // Validation runs before parsing, so an invalid patch returns its error and nothing is
    // rebuilt.
    if (auto e = validateLightingPatch(patch)) return *e;
    auto doc = parsePatchObject(patch);
    if (!doc.ok()) return doc.error();
    std::map<std::string, std::string> members;
    // The other members are kept as compacted raw text, and std::map writes them in ascending key
    // byte order.
    for (auto m : doc->root().members()) members.insert_or_assign(m.key.str(), compactJSON(m.value.raw()));
    std::vector<lightingFixture> fixtures;
    // A patch without fixtures still gets a fixtures member, written as an empty array.
    if (auto v = patchMember(doc->root(), "fixtures"); v.exists())
        if (auto e = decodeFixtures(v, fixtures)) return *e;
    for (auto& f : fixtures) blackoutFixture(f);
    std::string list;
    json::Writer lw(list);
    lw.beginArray();
    for (const auto& f : fixtures) writeFixture(lw, f);
    lw.endArray();
    // The darkened list replaces whatever the original fixtures member held.
    members.insert_or_assign("fixtures", std::move(list));
    std::string out;
    json::Writer w(out);
    w.beginObject();
    for (const auto& [k, v] : members) w.key(k).raw(v);
    w.endObject();
    return out;
}

}  // namespace lumivar::lighting
