/*
 * Tests chase playback at two levels: sampleChaseStep turns an effectTiming and a chase into the
 * current step, the step before it and the crossfade progress, and applyChasesToFixture uses those
 * steps to fetch cues through a cueIndex and write their looks onto a fixture. Looks are matched
 * to fixture channels by channel id, not position, and during a crossfade channels move by kind:
 * coarse/fine position pairs, emitters, and channels that snap. With a bpm of 0, a one-beat step
 * lasts 500 ms in every case here.
 */
#include <gtest/gtest.h>

#include <optional>

#include "lighting/render/chases.hpp"
#include "show.hpp"

using namespace show;

namespace {

// With direction -1 the three-step chase plays 0, 2, 1, 0, and Previous is the step played before.
// A negative time counts back into the cycle before, so -250 ms lands on step 1 of two.
TEST(ChaseStep, StepsAndCrossfadeProgress) {
    struct Case {
        const char* name;
        lightingChase chase;
        int64_t ms;  // time since the chase started
        double bpm;
        int64_t anchorMs;  // tempo anchor
        int64_t current, previous;
        double progress;
    };
    // The extra arguments act as beats per step, direction and fade in ms, as the cases below bear
    // out.
    auto two = chase(uid(1), {uid(50), uid(51)});
    auto back = chase(uid(1), {uid(50), uid(51), uid(52)}, 1, -1);
    auto faded = chase(uid(1), {uid(50), uid(51)}, 1, 1, 250);
    // 0.01 beats a step is raised to 0.05, which is 25 ms at 500 ms a beat, so at 30 ms the chase
    // is on step 1.
    auto tiny = chase(uid(1), {uid(50), uid(51)}, 0.01);
    // At 60 bpm a step lasts 1000 ms counted from the 300 ms anchor, so 1299 ms is still step 0
    // and 1300 ms starts step 1. The faded chase's step 1 starts at 500 ms, so at 625 ms progress
    // is (625 - 500) / 250 = 0.5, and it stays at 1 once the fade is over.
    Case cases[] = {
        {"first step", two, 0, 0, 0, 0, 1, 1},
        {"just before the boundary", two, 499, 0, 0, 0, 1, 1},
        {"at the boundary", two, 500, 0, 0, 1, 0, 1},
        {"wraps", two, 1000, 0, 0, 0, 1, 1},
        {"before its start", two, -250, 0, 0, 1, 0, 1},
        {"tempo counts from the anchor", two, 1299, 60, 300, 0, 1, 1},
        {"tempo step", two, 1300, 60, 300, 1, 0, 1},
        {"backward 0", back, 0, 0, 0, 0, 1, 1},
        {"backward 1", back, 500, 0, 0, 2, 0, 1},
        {"backward 2", back, 1000, 0, 0, 1, 2, 1},
        {"backward 3", back, 1500, 0, 0, 0, 1, 1},
        {"fade starts", faded, 500, 0, 0, 1, 0, 0},
        {"fade half", faded, 625, 0, 0, 1, 0, 0.5},
        {"fade done", faded, 750, 0, 0, 1, 0, 1},
        {"fade holds", faded, 999, 0, 0, 1, 0, 1},
        // beats per step below 0.05 count as 0.05: 40 steps a second.
        {"minimum step length", tiny, 30, 0, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        auto s = sampleChaseStep(effectTiming{at(c.ms), at(0), at(c.anchorMs), c.bpm}, c.chase);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->Current, c.current) << c.name;
        EXPECT_EQ(s->Previous, c.previous) << c.name;
        EXPECT_NEAR(s->Progress, c.progress, 1e-9) << c.name;
    }
    // A chase without cues has no step, so no sample comes back.
    EXPECT_FALSE(sampleChaseStep(effectTiming{at(0), at(0), at(0), 0}, chase(uid(1), {})));
}

// A par starting at {20, 9, 9, 9}, with dimmer, red and blue at indexes 0, 1 and 3 as the
// expectations show. Cues 50, 51 and 52 hold a red look, a blue-and-dimmer look and no look.
struct ChaseShow {
    lightingFixture a = par(uid(1), 1, 1, {20, 9, 9, 9});
    lightingCue red = cue(uid(50), {lightingCueLook{a.ID, profile("r", {"red"}), {255}}});
    lightingCue blue = cue(uid(51), {lightingCueLook{a.ID, profile("b", {"blue", "dimmer"}), {255, 100}}});
    lightingCue empty = cue(uid(52), {});
    std::vector<lightingCue> cues{red, blue, empty};
    cueIndex index = indexCues(cues);

    lightingFixture run(const std::vector<lightingChase>& chases, int64_t ms) {
        lightingFixture f = a;
        // Each run starts from a fresh copy of fixture a, and every chase gets the same timing
        // whatever id is passed: now at ms, start and anchor at 0, bpm 0.
        applyChasesToFixture(f, chases, index, [&](std::string_view) { return effectTiming{at(ms), at(0), at(0), 0}; });
        return f;
    }
};

TEST(ApplyChases, LooksByChannelIdentityWithCrossfade) {
    ChaseShow s;
    auto c = chase(uid(1), {s.red.ID, s.blue.ID}, 1, 1, 250);
    // Step 0 after its fade: the red look; channels it does not name stay.
    EXPECT_EQ(s.run({c}, 400).Values, (std::vector<int64_t>{20, 255, 9, 9}));
    // Half-way into step 1: blue and dimmer from the red look (or the fixture's
    // own value where the red look has none) toward the blue look.
    EXPECT_EQ(s.run({c}, 625).Values, (std::vector<int64_t>{60, 9, 9, 132}));
    // At 800 ms the fade that began at 500 ms is over: dimmer 100 and blue 255 come from the blue
    // look, and red is back at the fixture's 9 because that look does not name red.
    EXPECT_EQ(s.run({c}, 800).Values, (std::vector<int64_t>{100, 9, 9, 255}));
}

// A stopped chase, a cue without a look for the fixture, a cue id the index lacks and a chase with
// no steps each leave every value as the fixture had it.
TEST(ApplyChases, ChasesThatLeaveTheFixtureAlone) {
    ChaseShow s;
    auto stopped = chase(uid(1), {s.red.ID});
    stopped.Running = false;
    auto noLook = chase(uid(2), {s.empty.ID});
    auto missingCue = chase(uid(3), {uid(99)});
    auto noSteps = chase(uid(4), {});
    EXPECT_EQ(s.run({stopped, noLook, missingCue, noSteps}, 100).Values, s.a.Values);
}

TEST(ApplyChases, LaterChaseWins) {
    ChaseShow s;
    auto first = chase(uid(1), {s.red.ID});
    auto second = chase(uid(2), {s.blue.ID});
    EXPECT_EQ(s.run({first, second}, 100).Values, (std::vector<int64_t>{100, 255, 9, 255}));
    EXPECT_EQ(s.run({second, first}, 100).Values, (std::vector<int64_t>{100, 255, 9, 255}));
    auto dimmerRed = cue(uid(53), {look(s.a, {7, 7, 7, 7})});
    s.cues.push_back(dimmerRed);
    // The index is rebuilt so the third chase can find the new cue; otherwise it would count as a
    // missing cue and change nothing.
    s.index = indexCues(s.cues);
    auto third = chase(uid(3), {dimmerRed.ID});
    // The third chase's look names all four channels and comes later in the list, so it overwrites
    // everything the second chase set.
    EXPECT_EQ(s.run({second, third}, 100).Values, (std::vector<int64_t>{7, 7, 7, 7}));
}

// Between two steps a chase moves each channel the way a cue fade does.
// Step 1 of a two-step chase at 1 beat a step with a 250 ms fade begins at
// 500 ms: 510 ms is 4 % into its crossfade, 625 ms half-way, 800 ms after it.
TEST(ApplyChases, CrossfadeMovesChannelsLikeACueFade) {
    const lightingProfile mover =
        profile("mover", {"pan", "panFine", "tilt", "tiltFine", "dimmer", "red", "gobo", "strobe"});
    const lightingProfile plain = profile("plain", {"pan", "tilt", "dimmer"});
    // Each look is for fixture uid(1), the one built in the loop, but under its own profile naming
    // only the given channels, so matching has to go by channel id.
    auto lookOf = [](std::initializer_list<const char*> channels, std::vector<int64_t> values) {
        return lightingCueLook{uid(1), profile("look", channels), std::move(values)};
    };
    struct Case {
        const char* what;
        lightingProfile profile;
        std::vector<int64_t> fixture;
        std::optional<lightingCueLook> from;  // step 0's look; none: the cue has no look for the fixture
        lightingCueLook to;
        int64_t ms;
        std::vector<int64_t> want;
    };
    const std::vector<int64_t> dark(8, 0);
    // Half-way traces: pan 10/0 to 20/0 is 2560 to 5120, giving 3840 = 15/0. Tilt 200/128 = 51328
    // to 101/0 = 25856 gives 38592 = 150/192. Pan 0/0 to 1/0 gives 128 in the fine channel.
    // Without a fine channel in the look, 0/64 to 2/64 is 64 to 576, giving 320 = 1/64. With no
    // previous look the dimmer goes from the fixture's 50 toward 200, giving 125.
    const std::vector<Case> cases = {
        {"pan and its fine partner move as one 16-bit value",
         mover,
         dark,
         lookOf({"pan", "panFine"}, {100, 255}),
         lookOf({"pan", "panFine"}, {101, 0}),
         625,
         {101, 0, 0, 0, 0, 0, 0, 0}},
        {"tilt down and pan up, half-way",
         mover,
         dark,
         lookOf({"pan", "panFine", "tilt", "tiltFine"}, {10, 0, 200, 128}),
         lookOf({"pan", "panFine", "tilt", "tiltFine"}, {20, 0, 101, 0}),
         625,
         {15, 0, 150, 192, 0, 0, 0, 0}},
        {"a 16-bit pan at the start of its fade",
         mover,
         dark,
         lookOf({"pan", "panFine"}, {0, 0}),
         lookOf({"pan", "panFine"}, {1, 0}),
         625,
         {0, 128, 0, 0, 0, 0, 0, 0}},
        {"a look without the fine channel leaves the fixture's fine value at both ends",
         mover,
         {0, 64, 0, 0, 0, 0, 0, 0},
         lookOf({"pan"}, {0}),
         lookOf({"pan"}, {2}),
         625,
         {1, 64, 0, 0, 0, 0, 0, 0}},
        {"a fine channel named without its coarse one takes the step's value",
         mover,
         dark,
         lookOf({"panFine"}, {0}),
         lookOf({"panFine"}, {200}),
         510,
         {0, 200, 0, 0, 0, 0, 0, 0}},
        {"emitters fade",
         mover,
         dark,
         lookOf({"dimmer", "red"}, {0, 255}),
         lookOf({"dimmer", "red"}, {200, 55}),
         625,
         {0, 0, 0, 0, 100, 155, 0, 0}},
        {"gobo and strobe take the step's value at once",
         mover,
         dark,
         lookOf({"gobo", "strobe"}, {10, 0}),
         lookOf({"gobo", "strobe"}, {200, 255}),
         510,
         {0, 0, 0, 0, 0, 0, 200, 255}},
        {"without a previous look from the fixture's own values",
         mover,
         {0, 0, 0, 0, 50, 0, 3, 0},
         std::nullopt,
         lookOf({"dimmer", "pan", "panFine", "gobo"}, {200, 1, 0, 9}),
         625,
         {0, 128, 0, 0, 125, 0, 9, 0}},
        {"pan and tilt without fine channels fade like emitters",
         plain,
         {0, 0, 0},
         lookOf({"pan", "tilt"}, {100, 0}),
         lookOf({"pan", "tilt"}, {200, 255}),
         625,
         {150, 128, 0}},
        {"after the fade the step's look",
         mover,
         dark,
         lookOf({"pan", "panFine", "dimmer", "gobo"}, {100, 255, 0, 10}),
         lookOf({"pan", "panFine", "dimmer", "gobo"}, {101, 0, 200, 200}),
         800,
         {101, 0, 0, 0, 200, 0, 200, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cue 50 is step 0 and cue 51 is step 1 of a one-beat forward chase with a 250 ms fade.
        lightingFixture f = fixture(uid(1), 1, 1, c.profile, c.fixture);
        std::vector<lightingCue> cues{
            cue(uid(50), c.from ? std::vector<lightingCueLook>{*c.from} : std::vector<lightingCueLook>{}),
            cue(uid(51), {c.to})};
        cueIndex index = indexCues(cues);
        std::vector<lightingChase> chases{chase(uid(2), {uid(50), uid(51)}, 1, 1, 250)};
        applyChasesToFixture(f, chases, index, [&](std::string_view) {
            return effectTiming{at(c.ms), at(0), at(0), 0};
        });
        EXPECT_EQ(f.Values, c.want);
    }
}

}  // namespace
