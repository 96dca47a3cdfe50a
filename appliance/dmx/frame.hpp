// Rendered DMX frames and the slots that several fixtures write.
//
// Header-only records shared by the renderer, which produces them, and the
// output package, which plans and sends them; neither needs the other for them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace lumivar::dmx {

// 512 slot values, slot 1 first.
using dmxSlots = std::array<uint8_t, 512>;

struct lightingFrame {
    int64_t Universe = 0;
    dmxSlots Slots{};
    bool operator==(const lightingFrame&) const = default;
};

// A slot that two or more fixtures write.
struct lightingOverlap {
    int64_t Universe = 0;
    int64_t Address = 0;                  // slot number, 1 to 512
    std::vector<std::string> FixtureIDs;  // as written in the document, in document order
    bool operator==(const lightingOverlap&) const = default;
};

// A render: frames in ascending universe order; overlaps by universe, then
// address.
struct lightingFrames {
    std::vector<lightingFrame> Frames;
    std::vector<lightingOverlap> Overlaps;
    bool operator==(const lightingFrames&) const = default;
};

// Writes the members "frames" and "overlaps" into an object the caller has
// opened (the frames answer raises them to its own level). Both are lists,
// empty when there is nothing.
inline void writeFrameMembers(json::Writer& w, const lightingFrames& f) {
    w.key("frames").beginArray();
    for (const auto& frame : f.Frames) {
        w.beginObject();
        w.key("universe").integer(frame.Universe);
        w.key("slots").beginArray();
        for (uint8_t v : frame.Slots) w.integer(v);
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.key("overlaps").beginArray();
    for (const auto& o : f.Overlaps) {
        w.beginObject();
        w.key("universe").integer(o.Universe);
        w.key("address").integer(o.Address);
        w.key("fixtureIDs").beginArray();
        for (const auto& id : o.FixtureIDs) w.string(id);
        w.endArray();
        w.endObject();
    }
    w.endArray();
}

// {"frames":[...],"overlaps":[...]} as compact JSON.
inline std::string encodeFrames(const lightingFrames& f) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    writeFrameMembers(w, f);
    w.endObject();
    return out;
}

}  // namespace lumivar::dmx
