// Gesture moves that only set levels take a quick path (the prepared show is
// updated and the document text written when something reads it). Random
// shows and random command sequences run on two stores, one with the quick
// path and one without; every answer, every frames read, every read of the
// show and the saved file must be byte for byte the same.
#include <random>

#include "live_fixture.hpp"

namespace {

using namespace livetest;

// Every store in this file returns this token from its random source, so a gesture token is known
// before begin is called and is the same on both stores of a Pair.
const std::string kToken(64, 'a');

// The literal ends with a comma after "running":true, so extra must hold at least one member, such
// as "rateScale":1, or the JSON object would end in a trailing comma.
std::string effect(const std::string& id, const std::string& extra) {
    return R"({"id":)" + quoted(id) +
           R"(,"name":"Pulse","waveform":"sine","attribute":"dimmer","rateHz":1,"depth":50,)"
           R"("phaseSpread":0,"fanMode":"linear","fixtureIDs":[")" +
           kFix1 + R"("],"running":true,)" + extra + "}";
}

// Two fixtures are fed the same requests. Only full has quickGestures turned off, and both draw
// kToken. A fixture whose store did not start is skipped here; the test's ASSERT catches it.
struct Pair {
    Pair() {
        for (auto* f : {&quick, &full}) {
            if (!f->store) continue;
            f->store->randomSource = [](size_t) -> Result<std::string> { return kToken; };
        }
        if (full.store) full.store->quickGestures = false;
    }
    LiveFixture quick, full;
};

// Builds 1 to 3 fixtures with random layouts and levels 0 to 255. If the first fixture has four
// channels, the second starts at 5, or at 4 when pick(2) returns 1, and then shares a channel with
// the first.
std::string randomShow(std::mt19937& rng) {
    // Every draw advances the shared generator, so the order of the pick calls fixes the show for
    // a given seed.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::vector<std::string>> layouts = {
        kHead, {"dimmer", "red", "green", "blue"}, {"intensity", "pan", "tilt", "shutter"}, {"uv", "white", "dimmer"}};
    const std::string ids[] = {kFix1, kFix2, kFix3};
    std::vector<std::string> fixtures;
    const int count = 1 + pick(3);
    int address = 1;
    for (int i = 0; i < count; ++i) {
        const auto& channels = layouts[static_cast<size_t>(pick(static_cast<int>(layouts.size())))];
        std::vector<int> values;
        for (size_t c = 0; c < channels.size(); ++c) values.push_back(pick(256));
        fixtures.push_back(fixture(ids[i], address, values, channels));
        address += static_cast<int>(channels.size()) - pick(2);  // sometimes overlapping
    }
    std::vector<std::string> extra;
    // The master and the effect are each included with odds of one half. If neither is chosen,
    // joined stays empty and show receives "".
    if (pick(2)) extra.push_back(R"("master":0.75)");
    if (pick(2)) extra.push_back(R"("effects":[)" + effect(kEffect, R"("rateScale":1)") + "]");
    std::string joined;
    for (size_t i = 0; i < extra.size(); ++i) joined += (i ? "," : "") + extra[i];
    return show(fixtures, {}, joined);
}

// Builds an array of 1 to 3 values. In pick(8), case 0 (one in eight) sets the master, case 1 sets
// the effect's rateScale to 2 or 0.5, and the other six set a fixture attribute.
std::string randomValues(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Mostly levels the quick path takes, some it leaves to the full path.
    const std::string ids[] = {kFix1, upperCase(kFix2), kFix1, kFix3, "44444444-4444-4444-8444-444444444444"};
    const char* attributes[] = {"dimmer", "dimmer", "red", "green", "pan", "panFine", "uv", "intensity", "shutter"};
    // Three times in four, pick(7) keeps to the first seven whole levels from 0 to 200. Otherwise
    // any of the twelve can be drawn, including 256, -1, 12.5, 1e2 and 200.0.
    const char* levels[] = {"0", "255", "128", "17", "42", "99", "200", "256", "-1", "12.5", "1e2", "200.0"};
    const char* masters[] = {"0", "1", "0.5", "0.123456789", "1.5", "-0", "1e-3", "0.30000000000000004"};
    std::vector<std::string> values;
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
        switch (pick(8)) {
            case 0: values.push_back(R"({"attribute":"master","value":)" + std::string(masters[pick(8)]) + "}"); break;
            case 1:
                values.push_back(R"({"effectID":")" + kEffect + R"(","attribute":"rateScale","value":)" +
                                 std::string(pick(2) ? "2" : "0.5") + "}");
                break;
            default:
                values.push_back(R"({"fixtureID":")" + ids[pick(5)] + R"(","attribute":")" + attributes[pick(9)] +
                                 R"(","value":)" + levels[pick(4) ? pick(7) : pick(12)] + "}");
        }
    }
    return "[" + join(values) + "]";
}

// The same request on both stores; the answers must match.
void both(Pair& p, const std::function<Answer(LiveFixture&)>& request, const std::string& what) {
    Answer a = request(p.quick);
    Answer b = request(p.full);
    // Both bodies are printed on a status mismatch. A failed ASSERT here returns only from both,
    // not from the test, which is why the loop checks HasFatalFailure.
    ASSERT_EQ(a.status(), b.status()) << what << "\n" << a.body() << "\n" << b.body();
    ASSERT_EQ(a.body(), b.body()) << what;
    // Only these two headers are compared between the stores; any other header may differ.
    for (const char* h : {"X-Lighting-Revision", "X-Performance-State"})
        ASSERT_EQ(a.headers().get(h), b.headers().get(h)) << what << " " << h;
}

// Each seed gets a fresh Pair, so stores, clocks and saved files never carry over between seeds.
TEST(QuickGesture, RandomShowsAndMovesMatchTheFullPathByteForByte) {
    for (unsigned seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Pair p;
        ASSERT_TRUE(p.quick.store && p.full.store);
        const std::string doc = randomShow(rng);
        p.quick.put(doc);
        p.full.put(doc);
        both(
            p, [](LiveFixture& f) { return f.begin(); }, "begin");
        uint64_t sequence = 0;
        // Each seed runs 2 to 13 commands.
        const int commands = 2 + static_cast<int>(rng() % 12);
        for (int i = 0; i < commands; ++i) {
            const std::string values = randomValues(rng);
            // Sequence numbers run 1, 2, 3 and so on, one per command, and are the same on both
            // stores.
            const uint64_t s = ++sequence;
            const bool last = i + 1 == commands;
            // Only the last command can be "end", and only half the time. Otherwise the session
            // stays live until its lease runs out.
            const std::string action = last && rng() % 2 ? "end" : "move";
            both(
                p, [&](LiveFixture& f) { return f.gesture(action, kToken, s, values); }, action + " " + values);
            // A frames read and a show read each follow one time in four. In the other half of
            // cases nothing reads, so several moves can pile up before text is written.
            switch (rng() % 4) {
                case 0:
                    both(
                        p, [](LiveFixture& f) { return f.call("GET", "/api/lighting/frames"); }, "frames");
                    break;
                case 1:
                    both(
                        p, [](LiveFixture& f) { return f.call("GET", "/api/lighting"); }, "read");
                    break;
                default: break;
            }
            // Both clocks move 40 ms per command, so timing stays equal between the stores.
            for (auto* f : {&p.quick, &p.full}) f->clock->advance(std::chrono::milliseconds(40));
        }
        // Whatever is still running ends with its lease.
        for (auto* f : {&p.quick, &p.full}) f->timers->advance(std::chrono::seconds(3));
        both(
            p, [](LiveFixture& f) { return f.call("GET", "/api/lighting/frames"); }, "frames after");
        both(
            p, [](LiveFixture& f) { return f.call("GET", "/api/lighting"); }, "read after");
        // Both the in-memory patch and the saved file bytes must match.
        EXPECT_EQ(p.quick.store->state.Patch, p.full.store->state.Patch);
        EXPECT_EQ(readAll(p.quick.statePath()), readAll(p.full.statePath()));
        // Stops at the first seed that failed, so its trace is not buried under later seeds.
        if (HasFatalFailure()) return;
    }
}

// Moves of levels do not validate or decode the document again: the render
// cache is not missed while the gesture runs, and the saved show after the
// end is the one already prepared.
TEST(QuickGesture, LevelMovesDoNotPrepareTheShowAgain) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    // With master 1, slot 1 reads 10, and that first read prepares the show, so the miss count is
    // taken afterwards.
    f.put(twoHeads({}, R"("master":1)"));
    ASSERT_EQ(f.slot(1), 10);
    const uint64_t misses = f.store->cache.misses();
    f.store->randomSource = [](size_t) -> Result<std::string> { return kToken; };
    ASSERT_EQ(f.begin().status(), 200);
    for (uint64_t s = 1; s <= 5; ++s) {
        auto moved = f.gesture("move", kToken, s,
                               R"([{"fixtureID":")" + kFix1 + R"(","attribute":"dimmer","value":)" +
                                   std::to_string(100 + s) + R"(},{"attribute":"master","value":0.5}])");
        ASSERT_EQ(moved.status(), 200) << moved.body();
        // The expected level is dimmer times master, rounded. For s=1, 101 × 0.5 = 50.5 gives 51;
        // for s=5, 105 × 0.5 = 52.5 gives 53.
        EXPECT_EQ(f.slot(1), static_cast<int>(std::lround((100 + s) * 0.5)));
    }
    // Five moves add no cache misses.
    EXPECT_EQ(f.store->cache.misses(), misses);
    ASSERT_EQ(f.gesture("end", kToken, 6).status(), 200);
    // The saved patch holds the last dimmer level, 105, and output stays at 53 because master 0.5
    // still applies.
    EXPECT_EQ(valuesOf(f.store->state.Patch, kFix1)[0], 105);
    EXPECT_EQ(f.slot(1), 53);
    EXPECT_EQ(f.store->cache.misses(), misses);
}

}  // namespace
