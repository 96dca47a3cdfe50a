// Cost of validating a show document against a plain parse of the same bytes.
//
//   bench_validate --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Two generated shows: a typical one (100 fixtures, 200 cues, 30 effects,
// about 300 KB) and a maximal one (4096 fixtures, filled with cues up to the
// store's 2 MiB limit).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "lighting/show/validate.hpp"

namespace {

using namespace lumivar;

// Builds an identifier in uuid form from a kind in the first group and an index in the last, both
// in hexadecimal, so each kind used below (1 fixtures, 2 cues, 3 groups, 4 presets, 5 effects, 6
// chases, 7 pilot pages) gets its own set of ids; for example, uuid(2, 26) gives
// "00000002-0000-4000-8000-00000000001a".
std::string uuid(unsigned kind, unsigned i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, i);
    return buf;
}

// Returns one profile object whose channels are the first `channels` names in ids; indexing ids[c]
// needs channels of 8 or fewer, and the two shapes use 8 and 4.
std::string profile(int channels) {
    static const char* ids[] = {"dimmer", "red", "green", "blue", "white", "amber", "pan", "tilt"};
    std::string p = R"({"id":"generic-)" + std::to_string(channels) + R"(","name":"Generic","channels":[)";
    for (int c = 0; c < channels; ++c) {
        if (c) p += ',';
        p += R"({"id":")";
        p += ids[c];
        p += R"(","name":")";
        p += ids[c];
        p += R"(","defaultValue":0})";
    }
    return p + "]}";
}

// Each value is (seed*37 + c*11) mod 256, so it stays in 0..255 and changes from fixture to
// fixture; seed 3 and channel 2 give (111 + 22) % 256 = 133.
std::string values(int channels, int seed) {
    std::string v = "[";
    for (int c = 0; c < channels; ++c) {
        if (c) v += ',';
        v += std::to_string((seed * 37 + c * 11) % 256);
    }
    return v + "]";
}

// Describes one generated show; maxBytes is both the fill target when cues is 0 and the hard
// ceiling checked once the document is closed.
struct Shape {
    unsigned fixtures;
    int channels;
    unsigned cues;  // 0: fill up to maxBytes
    unsigned looksPerCue;
    unsigned effects;
    size_t maxBytes;
};

std::string show(const Shape& s) {
    const std::string prof = profile(s.channels);
    std::string doc = R"({"fixtures":[)";
    for (unsigned i = 0; i < s.fixtures; ++i) {
        if (i) doc += ',';
        // Fixtures are packed back to back into 512-slot universes: with 8 channels, 64 fit in
        // each universe, so fixture index 65 lands in universe 2 at address 1 + 1*8 = 9.
        unsigned perUniverse = 512 / static_cast<unsigned>(s.channels);
        doc += R"({"id":")" + uuid(1, i) + R"(","name":"Fixture )" + std::to_string(i + 1) + R"(","universe":)" +
               std::to_string(1 + i / perUniverse) + R"(,"address":)" +
               std::to_string(1 + (i % perUniverse) * static_cast<unsigned>(s.channels)) + R"(,"profile":)" + prof +
               R"(,"values":)" + values(s.channels, static_cast<int>(i)) + "}";
    }
    doc += R"(],"groups":[{"id":")" + uuid(3, 0) + R"(","name":"All","fixtureIDs":[)";
    // The single group lists at most the first 512 fixtures, whatever the fixture count.
    for (unsigned i = 0; i < s.fixtures && i < 512; ++i) doc += (i ? ",\"" : "\"") + uuid(1, i) + "\"";
    doc += R"(],"submaster":0.75}],"presets":[{"id":")" + uuid(4, 0) +
           R"(","name":"Red","kind":"color","values":{"red":255,"green":0,"blue":0}}],)";
    doc += R"("effects":[)";
    for (unsigned e = 0; e < s.effects; ++e) {
        if (e) doc += ',';
        doc +=
            R"({"id":")" + uuid(5, e) +
            R"(","name":"Wave","waveform":"sine","attribute":"dimmer","rateHz":0.5,"depth":80,"phaseSpread":360,)"
            R"("fanMode":"linear","oscillators":[{"waveform":"triangle","attribute":"pan","depth":20,"phaseSpread":90,)"
            R"("fanMode":"vee","phaseDeg":0,"beatsMul":2}],"fixtureIDs":[)";
        // Each effect names up to 16 consecutive fixtures starting at e*7 and wrapping modulo the
        // fixture count, so effect 1 covers fixtures 7..22; because i stays below the fixture
        // count, the ids in one effect are distinct.
        for (unsigned i = 0; i < 16 && i < s.fixtures; ++i)
            doc += (i ? ",\"" : "\"") + uuid(1, (e * 7 + i) % s.fixtures) + "\"";
        doc += R"(],"running":true})";
    }
    // The chase points at cues 0 and 1, and the pilot page points at cue 0; the cue loop below
    // produces these ids once it emits at least two cues.
    doc += R"(],"chases":[{"id":")" + uuid(6, 0) + R"(","name":"Chase","cueIDs":[")" + uuid(2, 0) + R"(",")" +
           uuid(2, 1) +
           R"("],"beatsPerStep":1,"direction":1,"fadeMs":100,"running":true}],"tempo":{"bpm":128},"master":1,)";
    doc += R"("pilotPages":[{"id":")" + uuid(7, 0) + R"(","name":"Main","cueIDs":[")" + uuid(2, 0) + R"("]}],"cues":[)";
    for (unsigned c = 0;; ++c) {
        // With a fixed cue count the loop stops at that count; otherwise it keeps adding cues
        // until the document passes maxBytes minus 4000, which leaves room for the last cue and
        // the closing brackets. For 2 MiB that threshold is 2,093,152 bytes.
        if (s.cues ? c >= s.cues : doc.size() > s.maxBytes - 4000) break;
        if (c) doc += ',';
        doc += R"({"id":")" + uuid(2, c) + R"(","name":"Cue )" + std::to_string(c + 1) + R"(","cueNumber":)" +
               std::to_string(c + 1) + R"(,"fadeMs":1500,"looks":[)";
        for (unsigned l = 0; l < s.looksPerCue; ++l) {
            if (l) doc += ',';
            // Looks walk through the fixtures in order: look l of cue c uses fixture
            // (c*looksPerCue + l) mod fixtures.
            doc += R"({"fixtureID":")" + uuid(1, (c * s.looksPerCue + l) % s.fixtures) + R"(","profile":)" + prof +
                   R"(,"values":)" + values(s.channels, static_cast<int>(c + l)) + "}";
        }
        doc += "]}";
    }
    doc += "]}";
    // The finished document must pass both the size ceiling and the validator, so every benchmark
    // below measures a show that is accepted; otherwise generation stops with an exception.
    if (doc.size() > s.maxBytes) throw std::runtime_error("generated show is too large");
    if (auto e = lighting::validateLightingPatch(doc)) throw std::runtime_error(e->message());
    return doc;
}

const std::string& typical() {
    // The static local builds the show once, on first use, so generation and its validation happen
    // before the first timed loop and are shared by all four typical benchmarks; 2u << 20 is 2
    // MiB.
    static const std::string doc = show({100, 8, 200, 2, 30, 2u << 20});
    return doc;
}

const std::string& maximal() {
    // 4096 fixtures of 4 channels fill 32 universes of 128 fixtures each, and cues is 0, so the
    // cue loop fills the document toward 2 MiB.
    static const std::string doc = show({4096, 4, 0, 2, 64, 2u << 20});
    return doc;
}

void report(benchmark::State& state, const std::string& doc) {
    // Reports throughput as bytes of show handled per second, plus the document size as its own
    // counter.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    state.counters["bytes"] = static_cast<double>(doc.size());
}

void BoostParse(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        boost::json::parse_options o;
        // The parse options are built inside each iteration, so their setup counts in the timed
        // cost; boost::json::parse called without an error code throws on malformed input.
        o.max_depth = 64;
        auto v = boost::json::parse(doc, {}, o);
        benchmark::DoNotOptimize(v);
    }
    report(state, doc);
}

void StrictParse(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) benchmark::DoNotOptimize(lighting::validateUnambiguousLightingJSON(doc));
    report(state, doc);
}

void Validate(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) benchmark::DoNotOptimize(lighting::validateLightingPatch(doc));
    report(state, doc);
}

void ValidateAndDecode(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        // A fresh view in each iteration means every decode starts from an empty renderView rather
        // than reusing the previous result.
        lighting::renderView view;
        benchmark::DoNotOptimize(lighting::validateAndDecodeLightingPatch(doc, view));
    }
    report(state, doc);
}

void BM_Typical_BoostParse(benchmark::State& s) { BoostParse(s, typical()); }
void BM_Typical_StrictParse(benchmark::State& s) { StrictParse(s, typical()); }
void BM_Typical_Validate(benchmark::State& s) { Validate(s, typical()); }
void BM_Typical_ValidateAndDecode(benchmark::State& s) { ValidateAndDecode(s, typical()); }
void BM_Maximal_BoostParse(benchmark::State& s) { BoostParse(s, maximal()); }
void BM_Maximal_StrictParse(benchmark::State& s) { StrictParse(s, maximal()); }
void BM_Maximal_Validate(benchmark::State& s) { Validate(s, maximal()); }
void BM_Maximal_ValidateAndDecode(benchmark::State& s) { ValidateAndDecode(s, maximal()); }

BENCHMARK(BM_Typical_BoostParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Typical_StrictParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Typical_Validate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Typical_ValidateAndDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Maximal_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Maximal_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Maximal_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Maximal_ValidateAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
