// A lighting store for live-control tests: a data directory with a device
// identity, a manual clock with manual timers on it, a file write and a
// folder sync that a test can make fail, and small builders for show
// documents and requests.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "lighting/show/validate.hpp"
#include "lighting/store.hpp"
#include "lighting/timers.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"

namespace livetest {

using namespace lumivar;
using namespace lumivar::lighting;
using Answer = support::RecordingResponseWriter;

// Written to the data directory as device-id. Every snapshot, performance, flash and output
// request sends it as deviceId.
inline const std::string kDevice = "0123456789abcdef0123456789abcdef";
// Identities are lower-case and shaped as version-4 UUIDs. Tests pass upperCase forms of them to
// check matching that ignores letter case.
inline const std::string kFix1 = "11111111-1111-4111-8111-111111111111";
inline const std::string kFix2 = "22222222-2222-4222-8222-222222222222";
inline const std::string kFix3 = "33333333-3333-4333-8333-333333333333";
inline const std::string kCue1 = "c1c1c1c1-0000-4000-8000-000000000001";
inline const std::string kCue2 = "c1c1c1c1-0000-4000-8000-000000000002";
inline const std::string kCue3 = "c1c1c1c1-0000-4000-8000-000000000003";
inline const std::string kEffect = "e1e1e1e1-0000-4000-8000-000000000001";
inline const std::string kToken1 = "f1a5f1a5-0000-4000-8000-000000000001";
inline const std::string kToken2 = "f1a5f1a5-0000-4000-8000-000000000002";

// A JSON string literal, with quotes and escapes from json::appendString, so values spliced into
// the builders below are never quoted by hand.
inline std::string quoted(const std::string& s) {
    std::string out;
    json::appendString(out, s);
    return out;
}

// ASCII upper case, for identities that must match ignoring letter case.
inline std::string upperCase(std::string s) {
    // Only 'a' to 'z' move, by 32 (for example 'c' 99 to 'C' 67). Digits and hyphens stay, so
    // kCue1 becomes "C1C1C1C1-0000-4000-8000-000000000001".
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

inline std::string join(const std::vector<std::string>& parts) {
    std::string out;
    // A comma goes between parts and never before the first, so an empty vector gives an empty
    // string.
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    return out;
}

inline std::string numbers(const std::vector<int>& v) {
    std::vector<std::string> parts;
    for (int x : v) parts.push_back(std::to_string(x));
    // For example {10,0} gives "[10,0]" and an empty vector gives "[]".
    return "[" + join(parts) + "]";
}

inline std::string profile(const std::vector<std::string>& channels, const std::string& id = "test-head") {
    std::vector<std::string> cs;
    // Each channel's id and name are the channel name, with defaultValue 0. Every profile gets the
    // id "test-head" unless one is passed.
    for (const auto& c : channels)
        cs.push_back(R"({"id":)" + quoted(c) + R"(,"name":)" + quoted(c) + R"(,"defaultValue":0})");
    return R"({"id":)" + quoted(id) + R"(,"name":"Test head","channels":[)" + join(cs) + "]}";
}

// The layout most tests use: dimmer red green blue pan panFine.
inline const std::vector<std::string> kHead = {"dimmer", "red", "green", "blue", "pan", "panFine"};

inline std::string fixture(const std::string& id, int address, const std::vector<int>& values,
                           const std::vector<std::string>& channels = kHead, int universe = 1) {
    // values are positional against channels. With kHead, {10,0,0,0,0,0} means dimmer 10 and
    // everything else 0.
    return R"({"id":)" + quoted(id) + R"(,"name":"Head","universe":)" + std::to_string(universe) + R"(,"address":)" +
           std::to_string(address) + R"(,"profile":)" + profile(channels) + R"(,"values":)" + numbers(values) + "}";
}

inline std::string look(const std::string& fixtureID, const std::vector<std::string>& channels,
                        const std::vector<int>& values) {
    // A look carries its own profile of only the channels it sets. For example, look(kFix1,
    // {"dimmer"}, {110}) has values [110] and leaves head 1's other channels out of the look.
    return R"({"fixtureID":)" + quoted(fixtureID) + R"(,"profile":)" + profile(channels) + R"(,"values":)" +
           numbers(values) + "}";
}

// A cue; extra holds further members ("cueNumber":2,"followMs":0 ...).
inline std::string cue(const std::string& id, const std::string& name, const std::vector<std::string>& looks,
                       const std::string& extra = "") {
    // extra goes after a comma the builder adds. Callers may chain members inside it, as in
    // "cueNumber":1,"fadeMs":1000.
    return R"({"id":)" + quoted(id) + R"(,"name":)" + quoted(name) + R"(,"looks":[)" + join(looks) + "]" +
           (extra.empty() ? "" : "," + extra) + "}";
}

// A show document; extra holds further top-level members.
inline std::string show(const std::vector<std::string>& fixtures, const std::vector<std::string>& cues = {},
                        const std::string& extra = "") {
    // groups, presets and pilotPages are always present and empty. Top-level extras such as
    // stackAuto or effects follow them.
    return R"({"fixtures":[)" + join(fixtures) + R"(],"cues":[)" + join(cues) +
           R"(],"groups":[],"presets":[],"pilotPages":[])" + (extra.empty() ? "" : "," + extra) + "}";
}

// Two heads at addresses 1 and 7 of universe 1.
inline std::string twoHeads(const std::vector<std::string>& cues = {}, const std::string& extra = "") {
    // Head 2 at address 7 sits right after head 1's six channels at 1 to 6. Their dimmers, 10 and
    // 20, tell the two heads apart.
    return show({fixture(kFix1, 1, {10, 0, 0, 0, 0, 0}), fixture(kFix2, 7, {20, 0, 0, 0, 0, 0})}, cues, extra);
}

// The text with the first occurrence of what replaced by with.
inline std::string edited(std::string text, const std::string& what, const std::string& with) {
    auto at = text.find(what);
    // A missing search text fails the test but returns the text unchanged, so the test can go on.
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

inline std::string readAll(const std::string& path) {
    // Reads at most 1 << 22 bytes (4 MiB). "<missing>" on any failure lets before-and-after
    // comparisons still run.
    auto r = files::readFile(path, 1 << 22);
    return r.ok() ? *r : std::string("<missing>");
}

// Each test builds its own fixture, so the directory, clock, timers and store are never shared
// between cases.
struct LiveFixture {
    LiveFixture() {
        dataDir = tmp.file("data");
        // A private data directory with the device identity in place before the store opens.
        mkdir(dataDir.c_str(), 0700);
        std::ofstream(dataDir + "/device-id", std::ios::binary) << kDevice;
        auto s = openLightingStoreWithSync(dataDir, [this](const std::string& p) -> Err {
            // While failSync is set, the directory sync reports an error instead of syncing. This
            // is how tests make durability unconfirmable.
            if (failSync) return Error("sync " + p + ": input/output error");
            return files::syncDirectory(p);
        });
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
        // On failure store stays null. Tests check ASSERT_TRUE(f.store) before using it.
        if (!s.ok()) return;
        store = std::move(*s);
        store->now = clock;
        // The store reads time from the manual clock and schedules on the manual timers, so
        // follows only fire when a test calls advance.
        store->timers = timers;
        auto real = store->writeState;
        // Wraps the store's own writer. failWrite is read on each write, so a test can make saves
        // fail partway through without reopening the store.
        store->writeState = [this, real](const std::string& path, std::string_view bytes) {
            if (failWrite) return lightingWriteOutcome{false, Error("write " + path + ": no space left on device")};
            return real(path, bytes);
        };
    }

    Answer call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
        // Every call carries the store's key as a bearer token. osc does not use call and sends no
        // Authorization header.
        std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer " + store->key}};
        bool typed = false;
        for (auto& e : extra) typed = typed || e.first == "Content-Type";
        // Adds the JSON content type only for a body whose caller gave no Content-Type. Caller
        // headers are appended after it.
        if (body && !typed) h.emplace_back("Content-Type", "application/json");
        for (auto& e : extra) h.push_back(e);
        auto r = support::makeRequest(method, target, h, body);
        Answer w;
        // Serves in process, so the answer is complete when this returns.
        store->serve(w, r);
        return w;
    }

    // Replaces the saved show through the state resource; fails the test
    // when the store refuses.
    void put(const std::string& patch) {
        // Sends the current revision, so the store takes the write as the next one after what it
        // holds.
        auto w = call("PUT", "/api/lighting", snapshot(store->state.Revision, patch));
        ASSERT_EQ(w.status(), 200) << w.body();
    }
    std::string snapshot(uint64_t revision, const std::string& patch) const {
        // outputEnabled is always false in these snapshots; arming goes through arm instead.
        return R"({"schema":1,"deviceId":")" + kDevice + R"(","revision":)" + std::to_string(revision) +
               R"(,"patch":)" + patch + R"(,"outputEnabled":false})";
    }

    // Performance commands.
    Answer perf(const std::string& body) { return call("POST", "/api/lighting/performance", body); }
    Answer begin() {
        // Opens a live performance gesture at the current revision. The token in the answer is
        // what gesture needs.
        return perf(R"({"deviceId":")" + kDevice + R"(","action":"begin","revision":)" +
                    std::to_string(store->state.Revision) + "}");
    }
    Answer gesture(const std::string& action, const std::string& token, uint64_t sequence,
                   const std::string& values = "") {
        // The values member is sent only when the caller gives one, as on a move.
        return perf(R"({"deviceId":")" + kDevice + R"(","action":)" + quoted(action) + R"(,"token":)" + quoted(token) +
                    R"(,"sequence":)" + std::to_string(sequence) + (values.empty() ? "" : R"(,"values":)" + values) +
                    "}");
    }

    // Flash commands.
    Answer flash(const std::string& action, const std::string& token, const std::vector<std::string>& ids = {}) {
        std::vector<std::string> q;
        for (const auto& id : ids) q.push_back(quoted(id));
        // fixtureIDs is sent only for a non-empty list.
        return call("POST", "/api/playback/flash",
                    R"({"deviceId":")" + kDevice + R"(","token":)" + quoted(token) + R"(,"action":)" + quoted(action) +
                        (ids.empty() ? "" : R"(,"fixtureIDs":[)" + join(q) + "]") + "}");
    }

    // "/internal/osc", as the control socket routes it.
    Answer osc(const std::string& method, std::optional<std::string> body = std::nullopt) {
        // Goes to serveControlSocket rather than serve, with no bearer key.
        auto r = support::makeRequest(method, "/internal/osc", {{"Content-Type", "application/json"}}, body);
        Answer w;
        store->serveControlSocket(w, r);
        return w;
    }

    // Output control: routes to a node for universe 1, then arm.
    void arm() {
        // Output is armed for universe 1 only after a route to it is set; both requests must
        // answer 200.
        auto routes = call("POST", "/api/output",
                           R"({"deviceId":")" + kDevice +
                               R"(","action":"routes","routes":[{"id":"stage","universe":1,)"
                               R"("destination":"192.168.1.40","portAddress":0}]})");
        ASSERT_EQ(routes.status(), 200) << routes.body();
        auto armed = call("POST", "/api/output", R"({"deviceId":")" + kDevice + R"(","action":"arm"})");
        ASSERT_EQ(armed.status(), 200) << armed.body();
        ASSERT_TRUE(store->outputArmed);
    }

    // Slot (from 1) of universe 1 in the rendered frames.
    int slot(int address) {
        auto w = call("GET", "/api/lighting/frames");
        EXPECT_EQ(w.status(), 200) << w.body();
        auto doc = json::parse(w.body());
        if (!doc.ok()) return -1;
        for (auto f : doc->root().get("frames").elements())
            if (f.get("universe").asInt64() == 1) return static_cast<int>(*f.get("slots").at(address - 1).asInt64());
        return -1;
    }

    std::string statePath() const { return dataDir + "/lighting/state.json"; }

    support::TempDir tmp;
    std::string dataDir;
    // The timers are built on the same clock the store gets, so one advance moves both.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<manualTimers> timers = std::make_shared<manualTimers>(clock);
    // Atomic because the store's hooks read these flags from inside its own calls.
    std::atomic<bool> failSync{false};
    std::atomic<bool> failWrite{false};
    // Declared last, so it is destroyed first. Its write and sync hooks capture this and read the
    // flags and directory declared above, which still exist while it shuts down.
    std::unique_ptr<lightingStore> store;
};

// A member of a JSON answer as text (its raw JSON).
inline std::string member(const std::string& body, const std::string& key) {
    auto doc = json::parse(body);
    // Raw JSON, so strings keep their quotes. "<not an object>" and "<absent>" mark a body that is
    // not an object and a missing key.
    if (!doc.ok() || !doc->root().isObject()) return "<not an object>";
    auto v = doc->root().get(key);
    return v.exists() ? std::string(v.raw()) : "<absent>";
}

// The values of a fixture in a show document.
inline std::vector<int64_t> valuesOf(const std::string& patch, const std::string& fixtureID) {
    std::vector<int64_t> out;
    auto doc = json::parse(patch);
    if (!doc.ok()) return out;
    for (auto f : doc->root().get("fixtures").elements())
        if (text::equalFold(f.get("id").str(), fixtureID))
            for (auto v : f.get("values").elements()) out.push_back(v.asInt64().value_or(-1));
    return out;
}

// One value of a fixture (channel index from 0), -1 when there is none.
inline int64_t level(const std::string& patch, const std::string& fixtureID, size_t channel = 0) {
    auto v = valuesOf(patch, fixtureID);
    // For example, level(patch, kFix1) is head 1's dimmer, or -1 when the fixture or channel is
    // not there.
    return channel < v.size() ? v[channel] : -1;
}

}  // namespace livetest
