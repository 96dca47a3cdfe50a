// One live-gesture "move" carrying 1024 values on a typical show, through the
// store's endpoint as the control socket hands it over (body decoding, lock,
// value application, validation, armed check, renewal, answer), beside the
// value application alone.
//
// The show: 94 moving heads of 14 channels each (every one of the eleven
// fixture attributes plus shutter, gobo and zoom), 24 cues of 40 looks and 12
// running effects. A move sets 1023 fixture levels and the grand master,
// alternating between two looks so that every move changes the document.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lighting/performance.hpp"
#include "lighting/show/validate.hpp"
#include "lighting/store.hpp"
#include "platform/json.hpp"

using namespace lumivar;
using namespace lumivar::lighting;

namespace {

// buildShow packs 36 heads per universe: head 35 starts at 491 and ends at 504, while head 36
// would end at 518, past 512. The 94 heads therefore fill universes 1 to 3 as 36, 36 and 22.
constexpr int kFixtures = 94;
const char* kChannels[] = {"dimmer", "intensity", "red",  "green",    "blue",    "white", "uv",
                           "pan",    "panFine",   "tilt", "tiltFine", "shutter", "gobo",  "zoom"};
// moveValues sets only these eleven (dimmer to tiltFine), so shutter, gobo and zoom keep their
// stored values.
constexpr int kAttributes = 11;  // the first eleven channels
constexpr int kWidth = 14;

// Kind goes in the first 8 hex digits and n in the last 12, for example uid(1, 5) =
// "00000001-0000-4000-8000-000000000005". Kind 1 is a fixture, 2 a cue and 4 an effect. Forty
// bytes hold the 36 characters plus the terminator.
std::string uid(int kind, int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
    return buf;
}

// The full 14-channel profile is written inline into every fixture and every look, so the document
// grows with both counts.
void writeProfile(json::Writer& w) {
    w.key("profile").beginObject().key("id").string("spot-14").key("name").string("Spot 14");
    w.key("channels").beginArray();
    for (const char* c : kChannels)
        w.beginObject().key("id").string(c).key("name").string(c).key("defaultValue").integer(0).endObject();
    w.endArray().endObject();
}

std::string buildShow() {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("fixtures").beginArray();
    int universe = 1, address = 1;
    for (int i = 0; i < kFixtures; ++i) {
        if (address + kWidth - 1 > 512) {
            ++universe;
            address = 1;
        }
        w.beginObject().key("id").string(uid(1, i)).key("name").string("Head " + std::to_string(i + 1));
        w.key("universe").integer(universe).key("address").integer(address);
        writeProfile(w);
        w.key("values").beginArray();
        // Deterministic starting levels; for example head 2, channel 3 starts at (74 + 33) % 256 =
        // 107.
        for (int c = 0; c < kWidth; ++c) w.integer((i * 37 + c * 11) % 256);
        w.endArray().endObject();
        address += kWidth;
    }
    w.endArray().key("cues").beginArray();
    for (int q = 0; q < 24; ++q) {
        w.beginObject().key("id").string(uid(2, q)).key("name").string("Cue " + std::to_string(q + 1));
        w.key("looks").beginArray();
        for (int l = 0; l < 40; ++l) {
            // Look l of cue q targets head (q*7 + l) % 94, so the 40 looks of a cue cover
            // consecutive heads, wrapping past 93.
            w.beginObject().key("fixtureID").string(uid(1, (q * 7 + l) % kFixtures));
            writeProfile(w);
            w.key("values").beginArray();
            for (int c = 0; c < kWidth; ++c) w.integer((q * 53 + l * 7 + c) % 256);
            w.endArray().endObject();
        }
        w.endArray().endObject();
    }
    w.endArray().key("groups").beginArray().endArray().key("presets").beginArray().endArray();
    w.key("pilotPages").beginArray().endArray();
    w.key("effects").beginArray();
    for (int e = 0; e < 12; ++e) {
        w.beginObject().key("id").string(uid(4, e)).key("name").string("FX").key("waveform").string("sine");
        w.key("attribute").string("dimmer").key("rateHz").number(1).key("depth").number(60);
        w.key("phaseSpread").number(360).key("fanMode").string("linear").key("fixtureIDs").beginArray();
        // The 12 effects take 96 slots of (e*8 + k) % 94, so effect 11 wraps to heads 0 and 1,
        // which each carry two effects.
        for (int k = 0; k < 8; ++k) w.string(uid(1, (e * 8 + k) % kFixtures));
        w.endArray().key("running").boolean(true).endObject();
    }
    w.endArray().key("master").number(1).endObject();
    return out;
}

// The master comes first, then heads in order, and the list stops at kMaxPerformanceValues
// including the master. Only 94 × 11 = 1034 head levels plus the master are available. Each level
// is (i + a + round) % 256, so rounds 0 and 1 differ on every entry; for example head 2, attribute
// 3 gives 5 or 6.
std::vector<performanceValue> moveValues(int round) {
    std::vector<performanceValue> v;
    // The master has no fixture ID; moveBody leaves the fixtureID key out for it.
    v.push_back({"", "", "master", round % 2 ? 0.5 : 0.75});
    for (int i = 0; i < kFixtures && v.size() < kMaxPerformanceValues; ++i)
        for (int a = 0; a < kAttributes && v.size() < kMaxPerformanceValues; ++a)
            v.push_back({uid(1, i), "", kChannels[a], static_cast<double>((i + a + round) % 256)});
    return v;
}

std::string moveBody(const std::string& device, const std::string& token, uint64_t sequence, int round) {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("deviceId").string(device).key("action").string("move").key("token").string(token);
    w.key("sequence").unsignedInteger(sequence).key("values").beginArray();
    for (const auto& v : moveValues(round)) {
        w.beginObject();
        if (!v.fixtureID.empty()) w.key("fixtureID").string(v.fixtureID);
        w.key("attribute").string(v.attribute).key("value").number(v.value).endObject();
    }
    w.endArray().endObject();
    return out;
}

// Hands a string to the handler as a request body. The string is held by reference, so it must
// outlive the request; both callers keep it alive across servePerformance.
class Body final : public http::BodySource {
public:
    explicit Body(const std::string& s) : s_(s) {}
    Result<size_t> read(char* buffer, size_t size) override {
        // at_ never passes the string's size, so the subtraction cannot wrap, and n reaches 0 at
        // the end of the body.
        size_t n = std::min(size, s_.size() - at_);
        std::copy_n(s_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    const std::string& s_;
    size_t at_ = 0;
};

// Collects the response in memory. The status stays 200 unless the handler calls writeHeader.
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

http::Request request(const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/lighting/performance";
    r.headers.set("Host", "localhost");
    r.headers.set("Content-Type", "application/json");
    // The content length matches the body exactly, so the handler reads the whole move.
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = std::make_shared<Body>(body);
    return r;
}

struct Bench {
    Bench() {
        char tmpl[] = "/tmp/lumivar-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // The device file is written before the store opens, and the same ID is sent as deviceId
        // in every body.
        std::ofstream(dir + "/device-id") << device;
        // The sync callback does nothing and reports no error.
        auto s = openLightingStoreWithSync(dir, [](const std::string&) -> Err { return std::nullopt; });
        if (!s.ok()) {
            std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
            std::abort();
        }
        store = std::move(*s);
        // A manual clock and manual timers keep time fixed unless advanced, so timers do not run
        // during the measurement.
        auto clock = std::make_shared<ManualClock>();
        store->now = clock;
        store->timers = std::make_shared<manualTimers>(clock);
        // The commit is the Locked variant, so the store mutex is taken first and held until the
        // constructor ends.
        std::lock_guard<std::mutex> l(store->mu);
        if (auto e = store->commitLightingLocked(buildShow())) {
            std::fprintf(stderr, "commit: %s\n", e->message().c_str());
            std::abort();
        }
    }
    ~Bench() {
        // The store is released before its folder is removed.
        store.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::string device = "0123456789abcdef0123456789abcdef";
    std::unique_ptr<lightingStore> store;
};

void BM_PerformanceMove1024(benchmark::State& state) {
    Bench b;
    // A begin action at revision 1 yields the token that every move must carry; if it fails, the
    // benchmark is skipped.
    std::string begin = R"({"deviceId":")" + b.device + R"(","action":"begin","revision":1})";
    auto r = request(begin);
    Writer w;
    b.store->servePerformance(w, r);
    if (w.status != 200) {
        state.SkipWithError(w.body.c_str());
        return;
    }
    auto answer = json::parse(w.body);
    const std::string token = answer->root().get("token").str();
    // Used only for the bodyBytes counter; later bodies can differ by a few digits in sequence and
    // values.
    const std::string sample = moveBody(b.device, token, 0, 0);
    uint64_t sequence = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Sequences start at 1 and rise with each move, and round alternates between 1 and 0, so
        // every move changes the document.
        ++sequence;
        std::string body = moveBody(b.device, token, sequence, static_cast<int>(sequence % 2));
        auto req = request(body);
        Writer out;
        state.ResumeTiming();
        b.store->servePerformance(out, req);
        if (out.status != 200) {
            state.SkipWithError(out.body.c_str());
            return;
        }
        // Arg 1 also times a full render of the live patch under the store lock, right after the
        // move.
        if (state.range(0) == 1) {
            std::lock_guard<std::mutex> l(b.store->mu);
            auto frames = renderLightingPatchLive(b.store->livePatchLocked(), &*b.store->effectClock,
                                                  b.store->currentTime(), &b.store->cache);
            if (!frames.ok()) {
                state.SkipWithError(frames.error().message().c_str());
                return;
            }
        }
    }
    state.counters["bodyBytes"] = static_cast<double>(sample.size());
    state.counters["documentBytes"] = static_cast<double>(b.store->state.Patch.size());
}
BENCHMARK(BM_PerformanceMove1024)->Unit(benchmark::kMillisecond)->Arg(0);
// The same move followed by the render the output pump's next poll makes
// (the new working copy is validated and decoded again by the render cache).
BENCHMARK(BM_PerformanceMove1024)->Unit(benchmark::kMillisecond)->Arg(1)->Name("BM_PerformanceMove1024ThenRender");

void BM_ApplyPerformanceValues1024(benchmark::State& state) {
    const std::string show = buildShow();
    const std::vector<std::vector<performanceValue>> values = {moveValues(0), moveValues(1)};
    int round = 0;
    for (auto _ : state) {
        // Applies the values to the same unchanged show each time, with no store, lock or
        // validation. Round goes 1, 0, 1, and so on, and the value sets are built outside the
        // loop.
        auto out = applyPerformanceValues(show, values[static_cast<size_t>(++round % 2)]);
        if (!out.ok()) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
}
BENCHMARK(BM_ApplyPerformanceValues1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
