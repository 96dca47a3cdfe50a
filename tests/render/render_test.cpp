/*
 * Tests for the renderer. Each test builds a renderView of fixtures, cues, effects, chases,
 * timelines, parks and desk settings, runs it through preparePatch and renderPrepared, and reads
 * back the slot values of each universe's frame. A lightingEffectClock supplies the timing of
 * effects, chases, cue fades and flashes. Tests that need time to pass use a ManualClock and
 * render one prepared patch repeatedly. Further tests check the JSON encoding of frames and
 * overlaps, the desk mix, master scaling, output footprints against routes, and the zeroing of
 * emitter channels for dark frames.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lighting/render/render.hpp"
#include "lighting/render/timelines.hpp"
#include "platform/unicode.hpp"
#include "show.hpp"

using namespace show;

namespace {

// Prepares the view and renders it once. Tests that render the same view several times call
// preparePatch themselves and reuse the prepared patch.
lightingFrames render(renderView v, const lightingEffectClock* clock, Instant now) {
    return renderPrepared(*preparePatch(std::move(v)), clock, now);
}

// The slots of one universe from a render, 1-based: slot(f, 1, 3) is slot 3.
int slot(const lightingFrames& f, int64_t universe, int address) {
    // Indexes the universe's slots with address - 1. If no frame has the universe, a failure is
    // recorded and -1 is returned, so the comparison that follows fails too.
    for (const auto& fr : f.Frames)
        if (fr.Universe == universe) return fr.Slots[static_cast<size_t>(address - 1)];
    ADD_FAILURE() << "no frame for universe " << universe;
    return -1;
}

// Reads count consecutive slots through slot(), so a missing universe records one failure per
// slot.
std::vector<int> slots(const lightingFrames& f, int64_t universe, int address, int count) {
    std::vector<int> out;
    for (int k = 0; k < count; ++k) out.push_back(slot(f, universe, address + k));
    return out;
}

// With nothing in the view, both lists must still appear in the JSON as empty arrays.
TEST(Render, EmptyShowHasEmptyListsInJSON) {
    lightingEffectClock clock;
    auto f = render({}, &clock, at(0));
    EXPECT_TRUE(f.Frames.empty());
    EXPECT_TRUE(f.Overlaps.empty());
    EXPECT_EQ(encodeFrames(f), R"({"frames":[],"overlaps":[]})");
}

TEST(Render, FramesOverlapsAndUniverseOrder) {
    renderView v;
    v.fixtures = {par(uid(1), 7, 1, {1, 2, 3, 4}), par("0000000A-0000-4000-8000-000000000002", 7, 3, {5, 6, 7, 8}),
                  par(uid(3), 2, 510, {9, 10, 11}), fixture(uid(4), 7, 4, profile("dim", {"dimmer"}), {12})};
    // Dropping the par's blue channel leaves three channels, which land on slots 510 to 512 of
    // universe 2.
    v.fixtures[2].Profile.Channels.pop_back();
    lightingEffectClock clock;
    auto f = render(v, &clock, at(0));
    ASSERT_EQ(f.Frames.size(), 2u);
    EXPECT_EQ(f.Frames[0].Universe, 2);
    EXPECT_EQ(f.Frames[1].Universe, 7);
    // Where footprints overlap, the fixture later in the list wins: slot 3 shows the second par's
    // 5 over the first par's 3, and slot 4 shows the dimmer fixture's 12 over 4 and 6. Slot 7
    // belongs to no fixture and stays 0.
    EXPECT_EQ(slots(f, 7, 1, 7), (std::vector<int>{1, 2, 5, 12, 7, 8, 0}));
    EXPECT_EQ(slots(f, 2, 509, 4), (std::vector<int>{0, 9, 10, 11}));
    // Each shared slot is reported once, in address order. It names every fixture on that slot in
    // list order, with the identity as written, uppercase letters included.
    ASSERT_EQ(f.Overlaps.size(), 2u);
    EXPECT_EQ(f.Overlaps[0], (lightingOverlap{7, 3, {uid(1), v.fixtures[1].ID}}));
    EXPECT_EQ(f.Overlaps[1], (lightingOverlap{7, 4, {uid(1), v.fixtures[1].ID, uid(4)}}));

    std::string json = encodeFrames(f);
    // Frames come before overlaps and in ascending universe order, so the JSON starts with
    // universe 2, whose uncovered slots are 0.
    EXPECT_EQ(json.rfind(R"({"frames":[{"universe":2,"slots":[0,0,)", 0), 0u);
    EXPECT_NE(json.find(R"(],"overlaps":[{"universe":7,"address":3,"fixtureIDs":[")" + uid(1) +
                        R"(","0000000A-0000-4000-8000-000000000002"]},{"universe":7,"address":4,)"),
              std::string::npos);
}

// The cue is never fired and the effect is not running, so the patched values pass through
// unchanged. A clock with nothing running must render exactly as no clock (nullptr) does.
TEST(Render, NothingPlayingRendersTheDocumentValues) {
    renderView v;
    v.fixtures = {par(uid(1), 1, 1, {200, 1, 2, 3}), head(uid(2), 1, 10, {100, 5, 50, 6, 255, 255, 7})};
    v.cues = {cue(uid(50), {look(v.fixtures[0], {0, 0, 0, 0})})};
    auto stopped = effect(uid(60), "sine", "dimmer", {uid(1), uid(2)});
    stopped.Running = false;
    v.effects = {stopped};
    auto p = preparePatch(v);
    lightingEffectClock clock;
    auto live = renderPrepared(*p, &clock, at(400));
    EXPECT_EQ(live, renderPrepared(*p, nullptr, at(400)));
    EXPECT_EQ(slots(live, 1, 1, 4), (std::vector<int>{200, 1, 2, 3}));
}

// The desk mix on a rig of three fixtures: A and B with a dimmer, C without.
struct MixCase {
    const char* name;
    std::vector<std::string> solos, highlights;
    // nullopt means the view sets no master.
    std::optional<double> master;
    // When set, A gets this level through one group, and B sits in a second group that has none.
    std::optional<double> submasterA;
    // A flash on A lasting from 0 to 750 ms; each case renders at 100 ms, inside it.
    bool flashA;
    std::vector<int> a, b, c;
};

TEST(Render, DeskMix) {
    const std::string A = "0000000A-0000-4000-8000-000000000001";
    const std::string B = uid(2), C = uid(3);
    const std::string a = text::toLower(A);
    // A solo of A takes B's dimmer to 0. C has no dimmer, so it loses its colour channels but
    // keeps gobo 40. A highlight sends A to full and scales the others to 0.12 (200 -> 24, 100 ->
    // 12). Master 0.5 times submaster 0.5 gives A 200 x 0.25 = 50. A flash sends A to 255, and
    // under master 0.5 that is 127.5 -> 128. A solo of C keeps A and B dark despite the flash.
    MixCase cases[] = {
        {"solo A", {a}, {}, std::nullopt, std::nullopt, false, {200, 10, 20, 30}, {0, 10, 20, 30}, {0, 0, 0, 40}},
        {"highlight A",
         {},
         {a},
         std::nullopt,
         std::nullopt,
         false,
         {255, 10, 20, 30},
         {24, 10, 20, 30},
         {12, 12, 12, 40}},
        {"master and submaster", {}, {}, 0.5, 0.5, false, {50, 10, 20, 30}, {100, 10, 20, 30}, {50, 50, 50, 40}},
        {"flash A",
         {},
         {},
         std::nullopt,
         std::nullopt,
         true,
         {255, 10, 20, 30},
         {200, 10, 20, 30},
         {100, 100, 100, 40}},
        {"flash under the master",
         {},
         {},
         0.5,
         std::nullopt,
         true,
         {128, 10, 20, 30},
         {100, 10, 20, 30},
         {50, 50, 50, 40}},
        {"solo beats flash",
         {C},
         {},
         std::nullopt,
         std::nullopt,
         true,
         {0, 10, 20, 30},
         {0, 10, 20, 30},
         {100, 100, 100, 40}},
    };
    for (const auto& mc : cases) {
        renderView v;
        v.fixtures = {par(A, 1, 1, {200, 10, 20, 30}), par(B, 1, 5, {200, 10, 20, 30}),
                      fixture(C, 1, 9, profile("rgb-gobo", {"Red", "green", "blue", "gobo"}), {100, 100, 100, 40})};
        v.isolation.Solos = mc.solos;
        v.isolation.Highlights = mc.highlights;
        v.master = mc.master;
        // A is grouped and soloed under its lowercase identity while the fixture uses the
        // uppercase one, so these lookups must ignore letter case for A to be mixed.
        if (mc.submasterA) v.groups = {mixGroup{{a}, mc.submasterA}, mixGroup{{B}, std::nullopt}};
        lightingEffectClock clock;
        if (mc.flashA) {
            clock.flash.fixtures = {a};
            clock.flash.started = at(0);
            clock.flash.expires = at(750);
        }
        auto f = render(v, &clock, at(100));
        EXPECT_EQ(slots(f, 1, 1, 4), mc.a) << mc.name;
        EXPECT_EQ(slots(f, 1, 5, 4), mc.b) << mc.name;
        EXPECT_EQ(slots(f, 1, 9, 4), mc.c) << mc.name;

        // The public form of the mix gives the same values.
        auto fa = v.fixtures[0];
        // The flash is passed as a plain bool here, so this checks the mix of one fixture without
        // any clock or timing.
        applyDeskMix(fa, mc.solos, mc.highlights, mc.master, mc.flashA, v.groups);
        EXPECT_EQ(std::vector<int>(fa.Values.begin(), fa.Values.end()), mc.a) << mc.name;
    }
}

TEST(Render, FlashLapsesWithItsLease) {
    renderView v;
    v.fixtures = {par(uid(1), 1, 1, {40, 0, 0, 0})};
    lightingEffectClock clock;
    clock.flash.token = uid(90);
    clock.flash.fixtures = {uid(1)};
    clock.flash.started = at(0);
    clock.flash.expires = at(750);
    auto p = preparePatch(v);
    // The flash holds the dimmer at full until 749 ms. At expires itself, 750, the base value of
    // 40 returns.
    EXPECT_EQ(slot(renderPrepared(*p, &clock, at(749)), 1, 1), 255);
    EXPECT_EQ(slot(renderPrepared(*p, &clock, at(750)), 1, 1), 40);
}

TEST(Render, ParksNeedTheIdenticalProfileAndStopEffects) {
    auto base = [] {
        renderView v;
        v.fixtures = {par(uid(1), 1, 1, {200, 10, 20, 30})};
        v.effects = {effect(uid(60), "sine", "dimmer", {uid(1)})};  // 0 at its start
        return v;
    };
    lightingEffectClock clock;
    // A park recorded for a profile with another channel name does nothing.
    auto v = base();
    // The park is recorded from the fixture, but the third channel of its profile is renamed to
    // Green. This profile differs from the fixture's, so the park is ignored and the sine, at its
    // low point at time 0, takes the dimmer to 0.
    auto other = look(v.fixtures[0], {50, 60, 70, 80});
    other.Profile.Channels[2].Name = "Green";
    v.parks = {other};
    EXPECT_EQ(slots(render(v, &clock, at(0)), 1, 1, 4), (std::vector<int>{0, 10, 20, 30}));
    // An identical one holds the values, without effects, under the master.
    v = base();
    v.parks = {look(v.fixtures[0], {50, 60, 70, 80})};
    v.master = 0.5;
    // The matching park replaces all four values and runs no effect, but the master still halves
    // the parked dimmer, 50 -> 25.
    EXPECT_EQ(slots(render(v, &clock, at(0)), 1, 1, 4), (std::vector<int>{25, 60, 70, 80}));
}

TEST(Render, SoloedFixturesRunNoEffects) {
    renderView v;
    // The head's first five slots are pan, pan fine, tilt, tilt fine and dimmer, which is what the
    // expectations below read.
    v.fixtures = {head(uid(1), 1, 1, {100, 0, 50, 0, 255, 0, 0}), head(uid(2), 1, 11, {100, 0, 50, 0, 255, 0, 0})};
    v.effects = {effect(uid(60), "square", "pan", {uid(1), uid(2)})};
    v.isolation.Solos = {uid(2)};
    lightingEffectClock clock;
    clock.observeRecords(v.effects, {}, 0, at(0));
    // Only uid(2) is soloed. Its square at 600 ms is in the high half and takes pan to 100 + 127 =
    // 227. uid(1) goes dark and its pan stays at 100, untouched by the effect.
    auto f = render(v, &clock, at(600));  // square high: pan + 127
    EXPECT_EQ(slots(f, 1, 1, 5), (std::vector<int>{100, 0, 50, 0, 0}));
    EXPECT_EQ(slots(f, 1, 11, 5), (std::vector<int>{227, 0, 50, 0, 255}));
}

TEST(Render, EffectsMoveLevelsInConsecutiveFrames) {
    renderView v;
    std::vector<std::string> ids{uid(1), uid(2), uid(3), uid(4)};
    for (int i = 0; i < 4; ++i) v.fixtures.push_back(par(ids[i], 1, 1 + 4 * i, {200, 0, 0, 0}));
    auto e = effect(uid(60), "ramp", "dimmer", ids);
    e.PhaseSpread = 360;
    v.effects = {e};
    auto p = preparePatch(v);
    ManualClock wall;
    lightingEffectClock clock;
    clock.observeRecords(v.effects, {}, 0, wall.now());
    const Instant start = wall.now();
    int previous = -1;
    for (int frame = 0; frame < 30; ++frame) {
        auto f = renderPrepared(*p, &clock, wall.now());
        double phase = secondsOf(wall.now() - start);
        int first = slot(f, 1, 1);
        // The ramp runs one cycle a second here, so its phase is the elapsed seconds, and the
        // level is 200 times the fractional part.
        EXPECT_EQ(first, clampEffectByte(200 * (phase - std::floor(phase)))) << frame;
        // Fixture 2 is a third of a cycle ahead.
        double ahead = phase + 1.0 / 3;
        EXPECT_EQ(slot(f, 1, 5), clampEffectByte(200 * (ahead - std::floor(ahead)))) << frame;
        // 30 frames of 33 ms span 0.957 s, less than a cycle, so the first fixture's ramp only
        // rises by about 6.6 a frame and two frames can never give the same level.
        EXPECT_NE(first, previous) << "frame " << frame << " did not move";
        previous = first;
        wall.advance(std::chrono::milliseconds(33));
    }
}

TEST(Render, CueFadeThroughTheRenderer) {
    // Dimmer 0 -> 255 and pan 0/0 -> 255/255 over 2 s.
    auto before = head(uid(1), 1, 1, {0, 0, 0, 0, 0, 0, 0});
    auto after = head(uid(1), 1, 1, {255, 255, 0, 0, 255, 0, 0});
    auto q = cue(uid(50), {look(after, after.Values)}, 2000);
    cueDocument d0, d1;
    d0.Fixtures = {before};
    d0.Cues = {q};
    d1.Fixtures = {after};
    d1.Cues = {q};
    d1.CueFire = cueFire{uid(100), q.ID, false};
    ManualClock wall;
    lightingEffectClock clock;
    // The documents before and after are compared. d1 carries a cue fire for q, which starts its
    // two-second fade at the current wall time.
    clock.observeCueRecords(d0, d1, wall.now());
    renderView v;
    v.fixtures = {after};
    v.cues = {q};
    auto p = preparePatch(v);
    const Instant start = wall.now();

    int64_t lastPan = -1;
    for (int ms = 0; ms <= 2100; ms += 7) {
        wall.set(start + std::chrono::milliseconds(ms));
        auto f = renderPrepared(*p, &clock, wall.now());
        // Pan and pan fine form one 16-bit value. It must never fall, and in 7 ms it may rise by
        // no more than its linear share of 65535 over 2 s (229), plus 2 for rounding.
        int64_t pan = slot(f, 1, 1) * 256 + slot(f, 1, 2);
        ASSERT_GE(pan, lastPan) << ms;
        ASSERT_LE(pan - lastPan, 65535 * 7 / 2000 + 2) << ms;
        lastPan = pan;
        if (ms == 994) {
            wall.set(start + std::chrono::milliseconds(1000));
            // One second into the two-second fade, the dimmer in slot 5 must be about half of 255.
            EXPECT_NEAR(slot(renderPrepared(*p, &clock, wall.now()), 1, 5), 128, 1);
        }
    }
    wall.set(start + std::chrono::milliseconds(2000));
    auto end = renderPrepared(*p, &clock, wall.now());
    EXPECT_EQ(slots(end, 1, 1, 5), (std::vector<int>{255, 255, 0, 0, 255}));
}

TEST(Render, LayersStackInOrder) {
    // Fixture A: a chase look, then the timeline's clip, then the master and an
    // effect; fixture B: the chase, then a park over it.
    auto a = par(uid(1), 1, 1, {10, 10, 10, 10});
    auto b = par(uid(2), 1, 5, {10, 10, 10, 10});
    auto chaseCue = cue(uid(50), {look(a, {100, 100, 100, 100}), look(b, {100, 100, 100, 100})});
    // This look was recorded with a one-channel profile that has only red, yet it sets A's red
    // slot to 222 on top of the chase look.
    auto clipCue = cue(uid(51), {lightingCueLook{a.ID, profile("x", {"red"}), {222}}});
    renderView v;
    v.fixtures = {a, b};
    v.cues = {chaseCue, clipCue};
    v.chases = {chase(uid(70), {chaseCue.ID})};
    v.timelines = {lightingTimeline{uid(80), "T", true, {lightingClip{uid(81), clipCue.ID, 0, 1000, 0, ""}}}};
    v.timelinePlay = timelineTransport{uid(80), at(0).unixMillis(), std::nullopt};
    v.parks = {look(b, {1, 2, 3, 4})};
    v.master = 0.5;
    auto blue = effect(uid(60), "square", "blue", {uid(1), uid(2)}, 1, 50);  // low half: x 0.5
    v.effects = {blue};
    lightingEffectClock clock;
    clock.observeRecords(v.effects, v.chases, 0, at(0));
    // At 100 ms, A shows the chase's 100s with red replaced by 222, the master halves its dimmer
    // to 50, and the square's low half halves blue to 50. B's parked dimmer of 1 halved to 0.5
    // rounds back to 1.
    auto f = render(v, &clock, at(100));
    // A: chase 100s, clip red 222, master halves the dimmer, effect halves blue.
    EXPECT_EQ(slots(f, 1, 1, 4), (std::vector<int>{50, 222, 100, 50}));
    // B: parked values, master on the dimmer, no effect.
    EXPECT_EQ(slots(f, 1, 5, 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Render, TimelineClipEffectRestartsWithEachPass) {
    auto a = par(uid(1), 1, 1, {200, 0, 0, 0});
    auto clipCue = cue(uid(51), {look(a, {200, 0, 0, 0})});
    auto ramp = effect(uid(60), "ramp", "dimmer", {uid(9)});
    ramp.Running = false;
    renderView v;
    v.fixtures = {a};
    v.cues = {clipCue};
    v.effects = {ramp};
    // The clip names the stopped ramp, which targets uid(9), not A. The ramp still moves A while
    // the clip plays, starting again at 0 at the beginning of each one-second pass.
    v.timelines = {lightingTimeline{uid(80), "T", true, {lightingClip{uid(81), clipCue.ID, 0, 1000, 0, uid(60)}}}};
    v.timelinePlay = timelineTransport{uid(80), at(0).unixMillis(), std::nullopt};
    auto p = preparePatch(v);
    lightingEffectClock clock;  // the effect itself is not running
    EXPECT_EQ(slot(renderPrepared(*p, &clock, at(250)), 1, 1), 50);
    EXPECT_EQ(slot(renderPrepared(*p, &clock, at(1250)), 1, 1), 50);
    // 250 ms and 1250 ms are the same point in consecutive passes, so both read 200 x 0.25 = 50;
    // 1750 ms reads 200 x 0.75 = 150.
    EXPECT_EQ(slot(renderPrepared(*p, &clock, at(1750)), 1, 1), 150);
    // Paused: the clip's cue shows without its effect.
    v.timelinePlay->Paused = at(0).unixMillis() + 250;
    EXPECT_EQ(slot(render(v, &clock, at(5000)), 1, 1), 200);
    // A transport started at the far end of the allowed range: nothing has
    // elapsed yet, so the clip shows with its effect at phase 0.
    for (int64_t started : {int64_t{9300000000000}, int64_t{15000000000000}, int64_t{9007199254740991}}) {
        v.timelinePlay = timelineTransport{uid(80), started, std::nullopt};
        // The transport's start is later than the render time, so the elapsed time counts as 0 and
        // the ramp at phase 0 takes the dimmer to 0.
        EXPECT_EQ(slot(render(v, &clock, at(5000)), 1, 1), 0) << started;
    }
}

TEST(Render, ChaseThroughTheRenderer) {
    auto a = par(uid(1), 1, 1, {0, 0, 0, 0});
    auto one = cue(uid(50), {look(a, {255, 0, 0, 0})});
    auto two = cue(uid(51), {look(a, {0, 255, 0, 0})});
    renderView v;
    v.fixtures = {a};
    v.cues = {one, two};
    v.chases = {chase(uid(70), {one.ID, two.ID})};
    auto p = preparePatch(v);
    lightingEffectClock clock;
    clock.observeRecords({}, v.chases, 0, at(1000));
    // Without a tempo each step lasts 500 ms, counted from the observation at 1000.
    EXPECT_EQ(slots(renderPrepared(*p, &clock, at(1499)), 1, 1, 2), (std::vector<int>{255, 0}));
    EXPECT_EQ(slots(renderPrepared(*p, &clock, at(1500)), 1, 1, 2), (std::vector<int>{0, 255}));
    // With a tempo of 60 the steps follow the beat grid anchored at the change.
    clock.observeRecords({}, v.chases, 60, at(1700));
    // The grid counts from 1700, so the second step comes in one 60 BPM beat later, at 2700.
    EXPECT_EQ(slots(renderPrepared(*p, &clock, at(2699)), 1, 1, 2), (std::vector<int>{255, 0}));
    EXPECT_EQ(slots(renderPrepared(*p, &clock, at(2700)), 1, 1, 2), (std::vector<int>{0, 255}));
}

TEST(MasterAndMix, ApplyMasterScalesIntensityOrColour) {
    // 201 x 0.5 = 100.5 is expected to round to 101, and only the dimmer is scaled.
    auto p = par(uid(1), 1, 1, {201, 100, 100, 100});
    applyMaster(p, 0.5);
    EXPECT_EQ(p.Values, (std::vector<int64_t>{101, 100, 100, 100}));
    // Without a dimmer, the master scales the red, green, blue, white, amber and UV channels,
    // whatever the letter case of their names. Gobo is left alone.
    auto rgbw = fixture(uid(2), 1, 1, profile("c", {"RED", "green", "blue", "White", "Amber", "UV", "gobo"}),
                        {200, 200, 200, 200, 200, 200, 200});
    applyMaster(rgbw, 2);  // clamped to 1
    EXPECT_EQ(rgbw.Values[0], 200);
    applyMaster(rgbw, 0.25);
    EXPECT_EQ(rgbw.Values, (std::vector<int64_t>{50, 50, 50, 50, 50, 50, 200}));
    auto upper = fixture(uid(3), 1, 1, profile("c", {"Intensity", "red"}), {200, 200});
    applyMaster(upper, 0.5);
    // Intensity counts as the dimmer, so only it is halved and red keeps 200.
    EXPECT_EQ(upper.Values, (std::vector<int64_t>{100, 200}));
}

TEST(PhysicalOutput, Footprint) {
    // Each fixture gets a one-channel dimmer profile with the given profile identity and name, so
    // the cases differ only in where the fixture sits and in those two strings.
    auto pf = [](std::string id, int64_t u, int64_t addr, std::string profileID, std::string name) {
        physicalFixture f;
        f.ID = std::move(id);
        f.Universe = u;
        f.Address = addr;
        f.Profile = profile(std::move(profileID), {"dimmer"});
        f.Profile.Name = std::move(name);
        return f;
    };
    std::vector<lightingRoute> routes{{uid(90), 1, "10.0.0.2", 0}, {uid(91), 2, "10.0.0.3", 1}};
    auto ok = footprintOf({pf("0000000A-0000-4000-8000-000000000001", 1, 1, "par", "Par"),
                           pf(uid(2), 2, 1, "par", "Par"), pf(uid(3), 5, 1, "led-bar-rgb-7", "Unverified")},
                          routes);
    ASSERT_TRUE(ok.ok());
    // The fixture on universe 5 has no route, so its unverified profile is allowed and it is left
    // out, leaving two entries. They are keyed by the lowercase identity.
    EXPECT_EQ(ok->size(), 2u);
    EXPECT_EQ(ok->count("0000000a-0000-4000-8000-000000000001"), 1u);

    struct Case {
        std::vector<physicalFixture> fixtures;
        std::string error;
    } cases[] = {
        {{pf(uid(1), 1, 1, "LED-Bar-RGB-7", "Bar"), pf(uid(2), 2, 1, "par", "Par")},
         "universe 1 contains an unverified fixture profile"},
        {{pf(uid(1), 1, 1, "par", "Par"), pf(uid(2), 2, 1, "par", "Par (UNVERIFIED)")},
         "universe 2 contains an unverified fixture profile"},
        {{pf(uid(1), 1, 1, "par", "Par"), pf(uid(2), 3, 1, "par", "Par")}, "routed universe 2 has no fixtures"},
    };
    for (const auto& c : cases) {
        auto r = footprintOf(c.fixtures, routes);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }

    // Equality: a moved address differs; another fixture name does not count.
    auto moved = footprintOf({pf(uid(1), 1, 2, "par", "Par"), pf(uid(2), 2, 1, "par", "Par")}, routes);
    auto same = footprintOf({pf(uid(1), 1, 1, "par", "Par"), pf(uid(2), 2, 1, "par", "Par")}, routes);
    ASSERT_TRUE(moved.ok() && same.ok());
    EXPECT_NE(*moved, *same);
}

TEST(PhysicalOutput, DarkFramesZeroEveryEmitter) {
    auto h = head(uid(1), 1, 1, {100, 0, 50, 0, 255, 255, 7});
    lightingProfile cells =
        profile("blizzard-stormchaser-supercell-52", {"cell1Red", "cell16Blue", "cell17Red", "cell1Amber"});
    auto bar = fixture(uid(2), 1, 20, cells, {9, 9, 9, 9});
    auto elsewhere = par(uid(3), 2, 30, {9, 9, 9, 9});
    lightingFrame frame{1, {}};
    frame.Slots.fill(77);
    // Only fixtures on universe 1 are touched. Of the head, slots 5 and 6 are zeroed. Of the bar
    // at address 20, cell1Red and cell16Blue (indexes 19 and 20) are zeroed, while cell17Red and
    // cell1Amber keep 77.
    zeroEmitterSlots(1, frame.Slots, {h, bar, elsewhere});
    std::vector<int> got(frame.Slots.begin(), frame.Slots.begin() + 7);
    EXPECT_EQ(got, (std::vector<int>{77, 77, 77, 77, 0, 0, 77}));  // pan, tilt, gobo keep their values
    EXPECT_EQ(frame.Slots[19], 0);
    EXPECT_EQ(frame.Slots[20], 0);
    EXPECT_EQ(frame.Slots[21], 77);  // cell17 is no cell of the profile
    EXPECT_EQ(frame.Slots[22], 77);
    EXPECT_EQ(frame.Slots[29], 77);  // another universe's fixture
}

TEST(PhysicalOutput, BlackoutFixture) {
    auto h = head(uid(1), 1, 1, {100, 5, 50, 6, 255, 255, 7});
    blackoutFixture(h);
    // Of the head, only the dimmer in slot 5 goes to 0; the next slot keeps its 255.
    EXPECT_EQ(h.Values, (std::vector<int64_t>{100, 5, 50, 6, 0, 255, 7}));  // only the first dimmer
    auto noDimmer = fixture(uid(2), 1, 1, profile("x", {"pan", "red", "gobo", "tiltFine", "Dimmer"}), {1, 2, 3, 4, 5});
    blackoutFixture(noDimmer);
    // In this profile red, gobo and the capitalised Dimmer go to 0, while pan and tiltFine keep
    // their values.
    EXPECT_EQ(noDimmer.Values, (std::vector<int64_t>{1, 0, 0, 4, 0}));
}

}  // namespace
