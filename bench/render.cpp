// Live rendering of a typical and of a maximal show, beside a plain parse of
// the same document text.
//
//   typical: about 100 fixtures in two universes, 30 running effects, 4 running
//            chases, a playing looped timeline with a clip effect, groups with
//            submasters, grand master and tempo;
//   maximal: 4096 fixtures, 256 running effects, 16 chases, the same timeline,
//            within the store's 2 MiB document limit.
//
// RenderCold validates and decodes the document on every render (no cache);
// RenderWarm reuses the cached decode; RenderAndPlan also copies each routed
// universe's slots out, as the output side does per route. ValidateAndDecode
// and Prepare split the cold render's extra work into the document walk and
// the renderer's own preparation of the decoded show.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "lighting/render/render.hpp"
#include "lighting/show/validate.hpp"
#include "platform/json.hpp"

using namespace lumivar;
using namespace lumivar::lighting;

namespace {

// Puts the kind in the first eight hex digits and the number in the last twelve, so ids of
// different kinds never collide; for example, uid(2, 5) gives
// "00000002-0000-4000-8000-000000000005". Kinds used below: 1 fixtures, 2 cues, 3 groups, 4
// effects, 5 chases, 6 timelines, 7 clips.
std::string uid(int kind, int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
    return buf;
}

// Shape of a generated show. The first `heads` fixtures are the moving heads, and the rest follow
// them in the patch.
struct ShowSize {
    int fixtures;
    int heads;  // of which moving heads (16 channels); the rest are 4-channel pars
    int effects;
    int fixturesPerEffect;
    int chases;
    int cues;
    int looksPerCue;
};

// Typical: 24 heads take slots 1–384 of universe 1, 32 pars fill 385–512, and the other 44 pars go
// to universe 2. Maximal: 4096 pars at 128 per universe give 32 universes.
const ShowSize kTypical{100, 24, 30, 12, 4, 24, 40};
const ShowSize kMaximal{4096, 0, 256, 16, 16, 16, 64};

const char* kPar[] = {"dimmer", "red", "green", "blue"};
const char* kHead[] = {"pan",  "panFine", "tilt",  "tiltFine", "dimmer", "shutter", "red",  "green",
                       "blue", "white",   "color", "gobo",     "prism",  "focus",   "zoom", "speed"};

// Each fixture and each look carries its own full profile. Compact mode writes empty channel names
// to keep the maximal show small.
void writeProfile(json::Writer& w, bool head, bool compact) {
    w.key("profile").beginObject();
    w.key("id").string(head ? "spot-16" : "rgb-dimmer");
    w.key("name").string(head ? "Spot 16" : "RGB Par");
    w.key("channels").beginArray();
    int n = head ? 16 : 4;
    for (int i = 0; i < n; ++i) {
        const char* id = head ? kHead[i] : kPar[i];
        w.beginObject()
            .key("id")
            .string(id)
            .key("name")
            .string(compact ? "" : id)
            .key("defaultValue")
            .integer(0)
            .endObject();
    }
    w.endArray().endObject();
}

// Parallel vectors indexed by fixture number, filled by buildShow. Later sections use them to
// reference fixtures by id, and show() uses them to derive the routed universes.
struct Layout {
    std::vector<std::string> ids;
    std::vector<bool> head;
    std::vector<int64_t> universe;
};

// Shows with more than 1000 fixtures are written compact. The sections are written in a fixed
// order, each one referring to ids created earlier through the layout.
std::string buildShow(const ShowSize& s, Layout& layout) {
    const bool compact = s.fixtures > 1000;
    std::string out;
    json::Writer w(out);
    w.beginObject();

    w.key("fixtures").beginArray();
    int64_t universe = 1, address = 1;
    for (int i = 0; i < s.fixtures; ++i) {
        bool head = i < s.heads;
        int width = head ? 16 : 4;
        // A fixture that would run past slot 512 starts a new universe at address 1. For example,
        // a par at 509 ends at 512 and fits, while one at 513 moves on. Universe numbers therefore
        // never decrease.
        if (address + width - 1 > 512) {
            ++universe;
            address = 1;
        }
        std::string id = uid(1, i);
        layout.ids.push_back(id);
        layout.head.push_back(head);
        layout.universe.push_back(universe);
        w.beginObject();
        w.key("id").string(id);
        w.key("name").string(compact ? "F" : "Fixture " + std::to_string(i + 1));
        w.key("universe").integer(universe);
        w.key("address").integer(address);
        writeProfile(w, head, compact);
        w.key("values").beginArray();
        // A fixed pattern of values, so every run renders the same document.
        for (int c = 0; c < width; ++c) w.integer((i * 37 + c * 11) % 256);
        w.endArray();
        w.endObject();
        address += width;
    }
    w.endArray();

    w.key("cues").beginArray();
    for (int q = 0; q < s.cues; ++q) {
        w.beginObject().key("id").string(uid(2, q)).key("name").string("Cue " + std::to_string(q + 1));
        if (q % 3 == 0) w.key("fadeMs").integer(1500);
        w.key("looks").beginArray();
        // Cue q takes looksPerCue fixtures starting at q*7, wrapping modulo the fixture count. For
        // example, typical cue 20 starts at fixture 40.
        for (int l = 0; l < s.looksPerCue && l < s.fixtures; ++l) {
            int i = (q * 7 + l) % s.fixtures;
            bool head = layout.head[static_cast<size_t>(i)];
            w.beginObject().key("fixtureID").string(layout.ids[static_cast<size_t>(i)]);
            writeProfile(w, head, compact);
            w.key("values").beginArray();
            for (int c = 0; c < (head ? 16 : 4); ++c) w.integer((q * 53 + l * 7 + c) % 256);
            w.endArray().endObject();
        }
        w.endArray().endObject();
    }
    w.endArray();

    w.key("groups").beginArray();
    for (int g = 0; g < 8; ++g) {
        w.beginObject().key("id").string(uid(3, g)).key("name").string("Group " + std::to_string(g + 1));
        w.key("fixtureIDs").beginArray();
        // The stride is 8, or 32 in large shows. Each of the 8 groups therefore holds 128 of the
        // 4096 maximal fixtures instead of 512.
        for (int i = g; i < s.fixtures; i += 8 * (s.fixtures > 1000 ? 4 : 1))
            w.string(layout.ids[static_cast<size_t>(i)]);
        w.endArray();
        if (g % 2 == 0) w.key("submaster").number(0.75);
        w.endObject();
    }
    w.endArray();
    w.key("presets").beginArray().endArray();
    w.key("pilotPages").beginArray().endArray();

    static const char* waves[] = {"sine", "triangle", "square", "ramp", "ramp_down", "stab", "random", "step"};
    static const char* fans[] = {"linear", "symmetric", "vee", "random", "alternate"};
    static const char* attrs[] = {"dimmer", "red", "hue", "blue", "pan", "tilt"};
    w.key("effects").beginArray();
    for (int e = 0; e < s.effects; ++e) {
        // Waveform, attribute and fan mode cycle with different periods, so neighbouring effects
        // differ in each.
        const char* wave = waves[e % 8];
        const char* attr = attrs[e % 6];
        if (std::string(wave) == "step" && std::string(attr) == "hue") attr = "green";
        w.beginObject().key("id").string(uid(4, e)).key("name").string("FX");
        w.key("waveform").string(wave).key("attribute").string(attr);
        w.key("rateHz").number(0.5 + (e % 5) * 0.25);
        if (e % 4 == 1) w.key("beats").number(2);
        w.key("depth").number(60).key("phaseSpread").number(360);
        w.key("fanMode").string(fans[e % 5]);
        if (std::string(wave) == "step")
            w.key("stepValues").beginArray().integer(0).integer(128).integer(255).endArray();
        // Every fifth effect adds a second oscillator on green at twice the beat.
        if (e % 5 == 0) {
            w.key("oscillators").beginArray();
            w.beginObject().key("waveform").string("sine").key("attribute").string("green").key("depth").number(40);
            w.key("phaseSpread").number(180).key("fanMode").string("linear").key("phaseDeg").number(0);
            w.key("beatsMul").number(2).endObject();
            w.endArray();
        }
        w.key("fixtureIDs").beginArray();
        // Each effect takes a consecutive run of fixtures, wrapping modulo the fixture count. For
        // example, typical needs 30*12 = 360 slots over 100 fixtures, so each fixture sits in
        // about three or four effects.
        for (int k = 0; k < s.fixturesPerEffect; ++k)
            w.string(layout.ids[static_cast<size_t>((e * s.fixturesPerEffect + k) % s.fixtures)]);
        w.endArray();
        w.key("running").boolean(true).endObject();
    }
    w.endArray();

    w.key("chases").beginArray();
    for (int c = 0; c < s.chases; ++c) {
        w.beginObject().key("id").string(uid(5, c)).key("name").string("Chase");
        w.key("cueIDs").beginArray();
        // The cue index wraps modulo the cue count. Maximal has 16 chases of 4 steps over 16 cues,
        // so every cue is used four times.
        for (int k = 0; k < 4; ++k) w.string(uid(2, (c * 4 + k) % s.cues));
        w.endArray();
        w.key("beatsPerStep").number(1).key("direction").integer(c % 2 ? -1 : 1).key("fadeMs").integer(200);
        w.key("running").boolean(true).endObject();
    }
    w.endArray();

    w.key("timelines").beginArray().beginObject();
    w.key("id").string(uid(6, 1)).key("name").string("Show").key("loop").boolean(true);
    w.key("clips").beginArray();
    // Ten 4000 ms clips back to back make a 40 s loop. Clip k plays cue k modulo the cue count and
    // effect k, which exists because both sizes have at least 10 effects.
    for (int k = 0; k < 10; ++k) {
        w.beginObject().key("id").string(uid(7, k)).key("cueID").string(uid(2, k % s.cues));
        w.key("atMs").integer(k * 4000).key("durationMs").integer(4000).key("fadeMs").integer(1000);
        w.key("effectID").string(uid(4, k)).endObject();
    }
    w.endArray().endObject().endArray();
    // Started 10 s before the benchmark's clock.
    w.key("timelinePlay").beginObject().key("timelineID").string(uid(6, 1));
    w.key("startedMs").integer(1767225600000 - 10000).endObject();
    w.key("tempo").beginObject().key("bpm").number(120).endObject();
    w.key("master").number(0.9);
    w.endObject();
    return out;
}

// One generated show with everything its benchmarks share. The clock and the fixed start instant
// make renders repeatable across runs.
struct Show {
    std::string text;
    Layout layout;
    std::vector<int64_t> routes;
    lightingEffectClock clock;
    Instant now = ManualClock::defaultStart();
};

// Builds each size once, on first use, detected by its empty text. Later benchmarks reuse the same
// text, layout and clock.
Show& show(bool maximal) {
    static Show shows[2];
    Show& s = shows[maximal ? 1 : 0];
    if (s.text.empty()) {
        s.text = buildShow(maximal ? kMaximal : kTypical, s.layout);
        s.routes = s.layout.universe;
        // std::unique removes only adjacent duplicates. That suffices because buildShow never
        // lowers the universe number, which leaves {1, 2} for typical and 1..32 for maximal.
        s.routes.erase(std::unique(s.routes.begin(), s.routes.end()), s.routes.end());
        // The clock observes the document as of 5 s before the render start, so at the first
        // render the show has already been in place for that long.
        s.clock.observe(s.text, s.now - std::chrono::seconds(5));
    }
    return s;
}

// Document size and fixture count, so results can be compared across sizes.
void report(benchmark::State& state, const Show& s) {
    state.counters["doc_bytes"] = static_cast<double>(s.text.size());
    state.counters["fixtures"] = static_cast<double>(s.layout.ids.size());
}

// Generic JSON parse of the same text, as a baseline for the lighting decode.
void BM_BoostParse(benchmark::State& state) {
    Show& s = show(state.range(0) != 0);
    for (auto _ : state) {
        boost::json::value v = boost::json::parse(s.text);
        benchmark::DoNotOptimize(v);
    }
    report(state, s);
}

// A fresh view each iteration, so allocation is part of the measured decode. The first error stops
// the run.
void BM_ValidateAndDecode(benchmark::State& state) {
    Show& s = show(state.range(0) != 0);
    for (auto _ : state) {
        renderView v;
        if (Err e = validateAndDecodeLightingPatch(s.text, v)) {
            state.SkipWithError(e->message().c_str());
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    report(state, s);
}

// The decode is done once outside the loop. The copy and the destruction of the result run with
// timing paused, so only preparePatch itself is measured.
void BM_Prepare(benchmark::State& state) {
    Show& s = show(state.range(0) != 0);
    renderView decoded;
    if (Err e = validateAndDecodeLightingPatch(s.text, decoded)) {
        state.SkipWithError(e->message().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        renderView copy = decoded;
        state.ResumeTiming();
        auto p = preparePatch(std::move(copy));
        benchmark::DoNotOptimize(p);
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
    report(state, s);
}

// Each render moves the time 33 ms further on, about 30 renders per simulated second, so effects,
// chases and the timeline advance. Without a cache, every call decodes the document again.
void BM_RenderCold(benchmark::State& state) {
    Show& s = show(state.range(0) != 0);
    int64_t ms = 0;
    for (auto _ : state) {
        auto f = renderLightingPatchLive(s.text, &s.clock, s.now + std::chrono::milliseconds(ms += 33));
        if (!f.ok()) {
            state.SkipWithError(f.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(f);
    }
    report(state, s);
}

// The cache lives across iterations. cache_misses shows how many of the renders still decoded.
void BM_RenderWarm(benchmark::State& state) {
    Show& s = show(state.range(0) != 0);
    renderCache cache;
    int64_t ms = 0;
    for (auto _ : state) {
        auto f = renderLightingPatchLive(s.text, &s.clock, s.now + std::chrono::milliseconds(ms += 33), &cache);
        if (!f.ok()) {
            state.SkipWithError(f.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(f);
    }
    state.counters["cache_misses"] = static_cast<double>(cache.misses());
    report(state, s);
}

// One slot buffer per routed universe, allocated once.
void BM_RenderAndPlan(benchmark::State& state) {
    Show& s = show(state.range(0) != 0);
    renderCache cache;
    int64_t ms = 0;
    std::vector<dmxSlots> planned(s.routes.size());
    for (auto _ : state) {
        auto f = renderLightingPatchLive(s.text, &s.clock, s.now + std::chrono::milliseconds(ms += 33), &cache);
        if (!f.ok()) {
            state.SkipWithError(f.error().message().c_str());
            break;
        }
        // Each route's buffer is zeroed, then filled from the frame for its universe. A universe
        // with no frame stays dark, and if several frames match, the last one wins. The cost grows
        // with routes times frames.
        for (size_t r = 0; r < s.routes.size(); ++r) {
            planned[r].fill(0);
            for (const auto& frame : f->Frames)
                if (frame.Universe == s.routes[r]) planned[r] = frame.Slots;
        }
        benchmark::DoNotOptimize(planned.data());
    }
    report(state, s);
}

}  // namespace

// Argument 0 selects the typical show and 1 the maximal show, through show(state.range(0) != 0).
BENCHMARK(BM_BoostParse)->ArgName("maximal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateAndDecode)->ArgName("maximal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prepare)->ArgName("maximal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderCold)->ArgName("maximal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderWarm)->ArgName("maximal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderAndPlan)->ArgName("maximal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The library's standard main, so only the usual benchmark flags apply here.
BENCHMARK_MAIN();
