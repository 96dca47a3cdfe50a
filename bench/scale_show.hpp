// The show of the output scale runs: 64 universes of 8 sixteen-channel heads
// (512 fixtures), one route per universe to its own node address on
// 192.168.79.0/24, and optionally one running effect over every fixture but
// the first. The first head's dimmer (slot 5 of universe 1) holds a level that
// a run can change to time a fader move.
#pragma once

#include <cstdio>
#include <string>

#include "platform/json.hpp"

namespace scale {

constexpr int kUniverses = 64;
constexpr int kPerUniverse = 8;

inline std::string uid(int kind, int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
    return buf;
}

inline std::string nodeAddress(int route) { return "192.168.79." + std::to_string(10 + route); }

inline std::string buildShow(int level, bool effects) {
    static const char* head[] = {"pan",  "panFine", "tilt",  "tiltFine", "dimmer", "shutter", "red",  "green",
                                 "blue", "white",   "color", "gobo",     "prism",  "focus",   "zoom", "speed"};
    std::string out;
    lumivar::json::Writer w(out);
    w.beginObject();
    w.key("fixtures").beginArray();
    for (int u = 0; u < kUniverses; ++u) {
        for (int k = 0; k < kPerUniverse; ++k) {
            const int n = u * kPerUniverse + k;
            w.beginObject();
            w.key("id").string(uid(1, n));
            w.key("name").string("Head " + std::to_string(n + 1));
            w.key("universe").integer(u + 1);
            w.key("address").integer(1 + k * 16);
            w.key("profile").beginObject();
            w.key("id").string("spot-16").key("name").string("Spot 16");
            w.key("channels").beginArray();
            for (const char* c : head)
                w.beginObject().key("id").string(c).key("name").string(c).key("defaultValue").integer(0).endObject();
            w.endArray().endObject();
            w.key("values").beginArray();
            for (int c = 0; c < 16; ++c) w.integer(n == 0 && c == 4 ? level : (n * 7 + c * 13) % 256);
            w.endArray();
            w.endObject();
        }
    }
    w.endArray();
    w.key("cues").beginArray().endArray();
    w.key("groups").beginArray().endArray();
    w.key("presets").beginArray().endArray();
    w.key("pilotPages").beginArray().endArray();
    if (effects) {
        w.key("effects").beginArray().beginObject();
        w.key("id").string(uid(2, 1)).key("name").string("Wave");
        w.key("waveform").string("sine").key("attribute").string("dimmer").key("rateHz").number(0.5);
        w.key("depth").number(60).key("phaseSpread").number(360).key("fanMode").string("linear");
        w.key("fixtureIDs").beginArray();
        for (int n = 1; n < kUniverses * kPerUniverse; ++n) w.string(uid(1, n));
        w.endArray();
        w.key("running").boolean(true);
        w.endObject().endArray();
    }
    w.endObject();
    return out;
}

// The routes as the "routes" output command's list.
inline std::string routesJSON() {
    std::string routes;
    for (int i = 0; i < kUniverses; ++i) {
        routes += (i ? "," : "") + std::string(R"({"id":"node-)") + std::to_string(i) + R"(","universe":)" +
                  std::to_string(i + 1) + R"(,"destination":")" + nodeAddress(i) + R"(","portAddress":)" +
                  std::to_string(i) + "}";
    }
    return "[" + routes + "]";
}

}  // namespace scale
