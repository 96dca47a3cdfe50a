#include <gtest/gtest.h>

#include "lighting/render/chases.hpp"
#include "show.hpp"

using namespace show;

namespace {

TEST(ChaseStep, StepsAndCrossfadeProgress) {
    struct Case {
        const char* name;
        lightingChase chase;
        int64_t ms;        // time since the chase started
        double bpm;
        int64_t anchorMs;  // tempo anchor
        int64_t current, previous;
        double progress;
    };
    auto two = chase(uid(1), {uid(50), uid(51)});
    auto back = chase(uid(1), {uid(50), uid(51), uid(52)}, 1, -1);
    auto faded = chase(uid(1), {uid(50), uid(51)}, 1, 1, 250);
    auto tiny = chase(uid(1), {uid(50), uid(51)}, 0.01);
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
    EXPECT_FALSE(sampleChaseStep(effectTiming{at(0), at(0), at(0), 0}, chase(uid(1), {})));
}

struct ChaseShow {
    lightingFixture a = par(uid(1), 1, 1, {20, 9, 9, 9});
    lightingCue red = cue(uid(50), {lightingCueLook{a.ID, profile("r", {"red"}), {255}}});
    lightingCue blue = cue(uid(51), {lightingCueLook{a.ID, profile("b", {"blue", "dimmer"}), {255, 100}}});
    lightingCue empty = cue(uid(52), {});
    std::vector<lightingCue> cues{red, blue, empty};
    cueIndex index = indexCues(cues);

    lightingFixture run(const std::vector<lightingChase>& chases, int64_t ms) {
        lightingFixture f = a;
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
    EXPECT_EQ(s.run({c}, 800).Values, (std::vector<int64_t>{100, 9, 9, 255}));
}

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
    s.index = indexCues(s.cues);
    auto third = chase(uid(3), {dimmerRed.ID});
    EXPECT_EQ(s.run({second, third}, 100).Values, (std::vector<int64_t>{7, 7, 7, 7}));
}

}  // namespace
