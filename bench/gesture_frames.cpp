// What one finger costs the lighting state service: a live-gesture "move" of
// 16 values followed by the frames read the output pump and the desk make
// after it, beside a warm frames read of the same unchanged show. Both go
// through the store's router exactly as the control socket hands requests
// over (body read and decoded, lock, rules, answer written).
//
// Shows: the typical one (94 fourteen-channel heads, 24 cues of 40 looks, 12
// running effects, a grand master) and the maximal one (512 sixteen-channel
// heads over 64 universes with one running effect over all but the first).
// Arg(1) selects the maximal show; Arg(0)/(1) of the second argument runs the
// move through the document text only (the reference path) or with the quick
// path for level moves.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lighting/store.hpp"
#include "platform/json.hpp"
#include "scale_show.hpp"

using namespace lumivar;
using namespace lumivar::lighting;

namespace {

// Forwards to scale::uid; the kinds used in this file keep the id spaces apart: 1 for fixtures, 2
// for cues, 4 for effects.
std::string uid(int kind, int n) { return scale::uid(kind, n); }

// The typical show (as the performance move benchmark builds it).
std::string typicalShow() {
    // Fourteen channel ids. Their order is the order of the fourteen values every head and every
    // look writes below.
    const char* channels[] = {"dimmer", "intensity", "red",  "green",    "blue",    "white", "uv",
                              "pan",    "panFine",   "tilt", "tiltFine", "shutter", "gobo",  "zoom"};
    // Writes the same complete profile inline wherever it is called. The document therefore
    // carries it 94 times for the heads and 24 × 40 = 960 times for the looks.
    auto profile = [&](json::Writer& w) {
        w.key("profile").beginObject().key("id").string("spot-14").key("name").string("Spot 14");
        w.key("channels").beginArray();
        for (const char* c : channels)
            w.beginObject().key("id").string(c).key("name").string(c).key("defaultValue").integer(0).endObject();
        w.endArray().endObject();
    };
    std::string out;
    json::Writer w(out);
    w.beginObject().key("fixtures").beginArray();
    // Heads are packed 14 slots apart inside a universe, starting at slot 1.
    int universe = 1, address = 1;
    for (int i = 0; i < 94; ++i) {
        // address + 13 is the head's last slot. For example, after 36 heads the address is 505 and
        // 518 > 512, so head 37 starts universe 2 at address 1. The 94 heads fill universes 1 to 3
        // as 36, 36 and 22.
        if (address + 13 > 512) {
            ++universe;
            address = 1;
        }
        w.beginObject().key("id").string(uid(1, i)).key("name").string("Head " + std::to_string(i + 1));
        w.key("universe").integer(universe).key("address").integer(address);
        profile(w);
        w.key("values").beginArray();
        // The values are derived from the head and channel indices so that heads differ from one
        // another. Taking them modulo 256 keeps each one inside a DMX slot.
        for (int c = 0; c < 14; ++c) w.integer((i * 37 + c * 11) % 256);
        w.endArray().endObject();
        address += 14;
    }
    w.endArray().key("cues").beginArray();
    for (int q = 0; q < 24; ++q) {
        w.beginObject().key("id").string(uid(2, q)).key("name").string("Cue " + std::to_string(q + 1));
        w.key("looks").beginArray();
        for (int l = 0; l < 40; ++l) {
            // (q * 7 + l) % 94 only names patched heads. Because 40 < 94, the 40 looks of one cue
            // name 40 different heads.
            w.beginObject().key("fixtureID").string(uid(1, (q * 7 + l) % 94));
            profile(w);
            w.key("values").beginArray();
            for (int c = 0; c < 14; ++c) w.integer((q * 53 + l * 7 + c) % 256);
            w.endArray().endObject();
        }
        w.endArray().endObject();
    }
    // Groups, presets and pilot pages are present but empty.
    w.endArray().key("groups").beginArray().endArray().key("presets").beginArray().endArray();
    w.key("pilotPages").beginArray().endArray().key("effects").beginArray();
    for (int e = 0; e < 12; ++e) {
        w.beginObject().key("id").string(uid(4, e)).key("name").string("FX").key("waveform").string("sine");
        w.key("attribute").string("dimmer").key("rateHz").number(1).key("depth").number(60);
        w.key("phaseSpread").number(360).key("fanMode").string("linear").key("fixtureIDs").beginArray();
        // Each effect covers 8 consecutive heads. The last effect wraps past head 93: e = 11 gives
        // 88 to 93, then 0 and 1.
        for (int k = 0; k < 8; ++k) w.string(uid(1, (e * 8 + k) % 94));
        w.endArray().key("running").boolean(true).endObject();
    }
    w.endArray().key("master").number(1).endObject();
    return out;
}

// Hands a fixed string to the router as a request body, in whatever chunk sizes the reader asks
// for.
class Body final : public http::BodySource {
public:
    explicit Body(std::string s) : s_(std::move(s)) {}
    Result<size_t> read(char* buffer, size_t size) override {
        // n is clamped to the bytes that are left, so at_ never passes s_.size(). Once the string
        // is used up, read returns 0.
        size_t n = std::min(size, s_.size() - at_);
        std::copy_n(s_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    std::string s_;
    size_t at_ = 0;
};

// Keeps the status, headers and body in memory. The status stays 200 unless the handler calls
// writeHeader, so callers compare it with 200.
class Writer final : public http::ResponseWriter {
public:
    http::Headers& header() override { return h; }
    void writeHeader(int s) override { status = s; }
    Err write(std::string_view d) override {
        body.append(d);
        return std::nullopt;
    }
    Err flush() override { return std::nullopt; }
    http::Headers h;
    int status = 200;
    std::string body;
};

struct Bench {
    explicit Bench(bool maximal) {
        // mkdtemp fills in the XXXXXX of tmpl in place, and the resulting path becomes the store's
        // folder.
        char tmpl[] = "/tmp/lumivar-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // The device id is written into the folder before the store opens it. moveBody and the
        // begin request send this same value.
        std::ofstream(dir + "/device-id") << device;
        // A sync callback that accepts every path without doing anything.
        auto s = openLightingStoreWithSync(dir, [](const std::string&) -> Err { return std::nullopt; });
        if (!s.ok()) {
            std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
            std::abort();
        }
        store = std::move(*s);
        // One ManualClock feeds both the store's notion of now and its timers, so the two share
        // one time source.
        auto clock = std::make_shared<ManualClock>();
        store->now = clock;
        store->timers = std::make_shared<manualTimers>(clock);
        // Held for the rest of the constructor, because commitLightingLocked expects the caller to
        // hold store->mu.
        std::lock_guard<std::mutex> l(store->mu);
        // The maximal show is scale::buildShow with level 0 and effects on. The typical one comes
        // from typicalShow.
        if (auto e = store->commitLightingLocked(maximal ? scale::buildShow(0, true) : typicalShow())) {
            std::fprintf(stderr, "commit: %s\n", e->message().c_str());
            std::abort();
        }
    }
    ~Bench() {
        store.reset();
        std::filesystem::remove_all(dir);
    }
    // Builds a request the way the control socket passes one to the router, then serves it
    // synchronously into a fresh Writer.
    Writer call(const std::string& method, const std::string& target, const std::string& body = "") {
        http::Request r;
        r.method = method;
        r.target = r.path = target;
        r.headers.set("Host", "localhost");
        // Authorizes with the store's own key, so every call passes the key check.
        r.headers.set("Authorization", "Bearer " + store->key);
        // Only a non-empty body gets a content type, a length and a source; GET requests carry
        // none of them.
        if (!body.empty()) {
            r.headers.set("Content-Type", "application/json");
            r.contentLength = static_cast<int64_t>(body.size());
            r.body = std::make_shared<Body>(body);
        }
        Writer w;
        store->serve(w, r);
        return w;
    }
    std::string dir;
    std::string device = "0123456789abcdef0123456789abcdef";
    std::unique_ptr<lightingStore> store;
};

// 16 dimmer levels of 16 heads, different every round.
std::string moveBody(const std::string& device, const std::string& token, uint64_t sequence) {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("deviceId").string(device).key("action").string("move").key("token").string(token);
    w.key("sequence").unsignedInteger(sequence).key("values").beginArray();
    for (int i = 0; i < 16; ++i) {
        w.beginObject().key("fixtureID").string(uid(1, i)).key("attribute").string("dimmer");
        w.key("value").integer(static_cast<int64_t>((sequence * 7 + static_cast<uint64_t>(i)) % 256)).endObject();
    }
    w.endArray().endObject();
    return out;
}

// Times repeated frames reads of a show that does not change.
void BM_FramesRead(benchmark::State& state) {
    Bench b(state.range(0) == 1);
    // The first read happens before the loop, so only warm reads are timed; a non-200 answer skips
    // the benchmark.
    if (b.call("GET", "/api/lighting/frames").status != 200) return state.SkipWithError("frames");
    for (auto _ : state) {
        auto w = b.call("GET", "/api/lighting/frames");
        benchmark::DoNotOptimize(w.body.data());
    }
}
BENCHMARK(BM_FramesRead)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

void BM_GestureMove16ThenFrames(benchmark::State& state) {
    Bench b(state.range(0) == 1);
    // The second argument switches the store between the quick path for level moves and the
    // document-text path.
    b.store->quickGestures = state.range(1) == 1;
    (void)b.call("GET", "/api/lighting/frames");
    auto begun = b.call("POST", "/api/lighting/performance",
                        R"({"deviceId":")" + b.device + R"(","action":"begin","revision":1})");
    if (begun.status != 200) return state.SkipWithError(begun.body.c_str());
    // The token from begin goes with every move. The sequence starts at 1 and rises by one each
    // round.
    const std::string token = json::parse(begun.body)->root().get("token").str();
    uint64_t sequence = 0;
    for (auto _ : state) {
        // Building the move body is left out of the timed section.
        state.PauseTiming();
        const std::string body = moveBody(b.device, token, ++sequence);
        state.ResumeTiming();
        auto moved = b.call("POST", "/api/lighting/performance", body);
        if (moved.status != 200) return state.SkipWithError(moved.body.c_str());
        // The frames read that follows each move is timed together with it; a non-200 answer at
        // either step ends the run.
        auto frames = b.call("GET", "/api/lighting/frames");
        if (frames.status != 200) return state.SkipWithError(frames.body.c_str());
    }
}
// Runs every pairing of show size and move path.
BENCHMARK(BM_GestureMove16ThenFrames)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"maximal", "quick"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1});

}  // namespace

BENCHMARK_MAIN();
