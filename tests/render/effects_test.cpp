/*
 * Tests for the effect formulas and the effect clock. The formula tests check byte clamping,
 * waveforms, fan offsets, rate snapping, oscillator phase, attribute matching, case folding and
 * colour conversion against hand-worked tables. The ApplyEffects tests drive applyEffectsToFixture
 * with a timing callback that returns a fixed effectTiming, so each expected channel value follows
 * from the time, tempo and effect settings alone. The EffectClock tests feed lightingEffectClock a
 * series of observeRecords calls, the way edits to a show arrive. They check that running effects
 * and chases keep their phase, that the tempo is anchored, and that an effect restarts when
 * stopped and started again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lighting/render/chases.hpp"
#include "lighting/render/effects.hpp"
#include "platform/unicode.hpp"
#include "show.hpp"

using namespace show;

namespace {

// NaN and infinity are used to check that the formulas return a defined value instead of passing
// these through: clampEffectByte gives 0 or 255, and pow2SnapRateScale gives 1.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(EffectFormulas, ClampEffectByte) {
    struct Case {
        double in;
        int64_t out;
    } cases[] = {
        {kNaN, 0}, {-kInf, 0},   {kInf, 255},  {-0.5, 0},     {0.49, 0},  {0.5, 1},
        {1.5, 2},  {127.5, 128}, {254.5, 255}, {254.49, 254}, {300, 255}, {-3, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(clampEffectByte(c.in), c.out) << c.in;
}

// Phase is in cycles, so only its fraction matters: sine at -0.25 and at 3.5 reads like 0.75 and
// 0.5. Sine starts at its low point. Square switches from 0 to 1 exactly at half a cycle.
// ramp_down mirrors ramp (0.25 -> 0.75), stab is 1 at the start and 0.125 halfway, and a name the
// table does not list reads 1, as step does here.
TEST(EffectFormulas, Waveforms) {
    struct Case {
        const char* wave;
        double phase;
        double value;
    } cases[] = {
        {"sine", 0, 0},          {"sine", 0.25, 0.5},       {"sine", 0.5, 1},
        {"sine", 0.75, 0.5},     {"sine", -0.25, 0.5},      {"sine", 3.5, 1},
        {"triangle", 0.25, 0.5}, {"triangle", 0.5, 1},      {"triangle", 0.75, 0.5},
        {"square", 0.4999, 0},   {"square", 0.5, 1},        {"square", 0.99, 1},
        {"square", 1.0, 0},      {"square", -0.25, 1},      {"ramp", 0.25, 0.25},
        {"ramp", -0.25, 0.75},   {"ramp_down", 0.25, 0.75}, {"stab", 0, 1},
        {"stab", 0.5, 0.125},    {"step", 0.5, 1},          {"unknown", 0.5, 1},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(waveformValue(c.wave, c.phase, 0), c.value, 1e-12) << c.wave << " " << c.phase;
}

// Random must hold one level for a whole cycle (2.1 and 2.9 agree), change at the next cycle
// (3.1), and differ when the third argument changes. Levels stay within [0, 1) for every cycle
// tried, negative cycles included.
TEST(EffectFormulas, RandomWaveformHoldsOneLevelPerCyclePerFixture) {
    const double a = waveformValue("random", 2.1, 0);
    EXPECT_EQ(a, waveformValue("random", 2.9, 0));
    EXPECT_NE(a, waveformValue("random", 3.1, 0));
    EXPECT_NE(a, waveformValue("random", 2.1, 1));
    for (int cycle = -5; cycle < 50; ++cycle) {
        double v = waveformValue("random", cycle + 0.5, cycle % 7);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 1);
    }
}

// Linear with four fixtures gives 0, 1/3, 2/3 and 1, so the last fixture lands a full spread from
// the first. Symmetric is 1 at both ends and 0 in the middle, vee runs from -1 to 1, and alternate
// gives 0 and 0.5 in turn even with spread 0. A single fixture gets 0, and spread 0.5 halves the
// linear steps to 0, 0.25 and 0.5.
TEST(EffectFormulas, FanOffsets) {
    struct Case {
        const char* mode;
        int64_t count;
        double spread;
        std::vector<double> offsets;
    } cases[] = {
        {"linear", 4, 1, {0, 1.0 / 3, 2.0 / 3, 1}},
        {"symmetric", 5, 1, {1, 0.5, 0, 0.5, 1}},
        {"vee", 3, 1, {-1, 0, 1}},
        {"alternate", 4, 0, {0, 0.5, 0, 0.5}},
        {"linear", 1, 1, {0}},
        {"vee", 1, 1, {0}},
        {"linear", 3, 0.5, {0, 0.25, 0.5}},
    };
    for (const auto& c : cases)
        for (size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_NEAR(fanPhaseOffset(c.mode, static_cast<int64_t>(i), c.count, c.spread, 1), c.offsets[i], 1e-12)
                << c.mode << " index " << i;
    // Random offsets must stay within [0, spread), here [0, 2). The same index must get a
    // different offset when only the last argument changes.
    for (int i = 0; i < 8; ++i) {
        double r = fanPhaseOffset("random", i, 8, 2, 3);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 2);
    }
    EXPECT_NE(fanPhaseOffset("random", 1, 8, 1, 1), fanPhaseOffset("random", 1, 8, 1, 2));
}

// Each scale is expected to land on a power of two: 0.1 -> 0.125, 0.75 -> 1, 3 -> 4, 1.5 -> 2.
// Zero, negative, NaN and infinite scales all give 1, so a bad trim can never stop or reverse an
// oscillator.
TEST(EffectFormulas, Pow2SnapRateScale) {
    struct Case {
        double in, out;
    } cases[] = {{0.1, 0.125}, {0.75, 1}, {3, 4}, {1, 1}, {1.5, 2}, {4, 4}, {0, 1}, {-2, 1}, {kNaN, 1}, {kInf, 1}};
    for (const auto& c : cases) EXPECT_EQ(pow2SnapRateScale(c.in), c.out) << c.in;
}

TEST(EffectFormulas, OscillatorPhase) {
    lightingEffect e = effect(uid(1), "sine", "dimmer", {});
    e.RateHz = 2;
    e.RateScale = 0.75;
    lightingEffectLeg main = e.mainLeg();
    main.PhaseDeg = 90;
    // The sample time comes first and the start time second; the case below swaps them to show a
    // sample before the start. BPM is last and is 0 here, so timing is free.
    effectTiming t{at(1250), at(0), at(0), 0};
    // Free timing: 1.25 s x 2 Hz x 0.75 + 90/360.
    EXPECT_DOUBLE_EQ(oscillatorPhase(main, e, t), 2.125);
    // Before the start the elapsed time counts as 0.
    EXPECT_DOUBLE_EQ(oscillatorPhase(main, e, effectTiming{at(0), at(500), at(0), 0}), 0.25);
    // Beat timing: 120 BPM, one beat per cycle, rate scale snapped to 1.
    e.Beats = 1;
    t.BPM = 120;
    // Counted from the anchor, the remaining 1 s at 120 BPM is 2 beats. With one beat a cycle and
    // the 0.75 scale snapped to 1, that makes 2 cycles, plus 0.25 for the 90 degrees.
    t.BeatAnchor = at(250);
    EXPECT_DOUBLE_EQ(oscillatorPhase(main, e, t), 2.0 + 0.25);
    lightingEffectLeg slow = main;
    // BeatsMul 2 makes each of this leg's cycles last two beats, so the same 2 beats give 1 cycle
    // before the offset.
    slow.BeatsMul = 2;
    EXPECT_DOUBLE_EQ(oscillatorPhase(slow, e, t), 1.0 + 0.25);
    // Beats without a tempo fall back to free timing.
    t.BPM = 0;
    EXPECT_DOUBLE_EQ(oscillatorPhase(main, e, t), 2.125);
}

// Channel names match the attribute ignoring letter case, including the non-ASCII first letter of
// the kelvin case. Dimmer and intensity count as one attribute in both directions. Names are
// compared whole, so panFine does not match pan, and hue does not match red.
TEST(EffectFormulas, AttributeMatching) {
    struct Case {
        const char* channel;
        const char* attribute;
        bool match;
    } cases[] = {
        {"dimmer", "dimmer", true},    {"Dimmer", "dimmer", true},
        {"intensity", "dimmer", true}, {"dimmer", "Intensity", true},
        {"red", "RED", true},          {"red", "green", false},
        {"pan", "panFine", false},     {"\u212Aelvin", "kelvin", true},
        {"hue", "red", false},
    };
    for (const auto& c : cases) EXPECT_EQ(effectAttributeMatches(c.channel, c.attribute), c.match) << c.channel;
}

// The renderer keys identities and attributes by their folded form; that is
// only right when folding agrees with the case-insensitive comparison.
TEST(EffectFormulas, FoldedKeysAgreeWithCaseInsensitiveEquality) {
    // ASCII words, non-ASCII letters given as escapes, an identity in both cases, a lone invalid
    // byte and the empty string. Every ordered pair, each text with itself included, is checked
    // both ways.
    const char* texts[] = {"dimmer",
                           "DIMMER",
                           "\u212Aelvin",
                           "kelvin",
                           "KELVIN",
                           "\u017Ftrobe",
                           "strobe",
                           "\u2126",
                           "\u03C9",
                           "\u03A9",
                           "\u1E9E",
                           "\u00DF",
                           "\u03C2",
                           "\u03C3",
                           "ABCDEF00-0000-4000-8000-00000000000A",
                           "abcdef00-0000-4000-8000-00000000000a",
                           "\xff",
                           ""};
    for (const char* a : texts)
        for (const char* b : texts)
            EXPECT_EQ(text::foldCase(a) == text::foldCase(b), text::equalFold(a, b)) << a << " / " << b;
}

// Hue, saturation and lightness come back as fractions of 1: red is hue 0 with saturation 1 and
// lightness 0.5, blue is hue 2/3, and a grey has saturation 0 with lightness 128/255.
TEST(EffectFormulas, HSLConversions) {
    hsl red = rgbToHSL(255, 0, 0);
    EXPECT_DOUBLE_EQ(red.h, 0);
    EXPECT_DOUBLE_EQ(red.s, 1);
    EXPECT_DOUBLE_EQ(red.l, 0.5);
    hsl blue = rgbToHSL(0, 0, 255);
    EXPECT_DOUBLE_EQ(blue.h, 2.0 / 3);
    hsl grey = rgbToHSL(128, 128, 128);
    EXPECT_EQ(grey.s, 0);
    EXPECT_DOUBLE_EQ(grey.l, 128.0 / 255);
    rgb g = hslToRGB(0, 0, 0.5);
    EXPECT_EQ(g.r, 128);  // 127.5 rounds away from zero
    // Round trips come back to the same bytes.
    int colours[][3] = {{255, 128, 0}, {10, 20, 30}, {200, 100, 150}, {0, 255, 255}, {1, 2, 3}, {250, 250, 0}};
    // Each colour goes to HSL and back and must return the exact bytes, so rounding in either
    // conversion cannot drift a colour that is converted repeatedly.
    for (auto& c : colours) {
        hsl h = rgbToHSL(c[0], c[1], c[2]);
        rgb back = hslToRGB(h.h, h.s, h.l);
        EXPECT_EQ(back.r, c[0]);
        EXPECT_EQ(back.g, c[1]);
        EXPECT_EQ(back.b, c[2]);
    }
}

// The par's four values are the dimmer then red, green and blue: a third of a turn moves pure red
// to pure green and leaves the dimmer alone. The third argument scales the turn, white has no hue
// to rotate, and a fixture without a blue channel is left unchanged.
TEST(EffectFormulas, HueRotation) {
    auto f = par(uid(1), 1, 1, {255, 255, 0, 0});
    applyHueRotation(f, 1.0 / 3, 1);
    EXPECT_EQ(f.Values, (std::vector<int64_t>{255, 0, 255, 0}));
    applyHueRotation(f, 1.0 / 3, 0.5);  // half of a third: green to green-cyan
    EXPECT_EQ(f.Values, (std::vector<int64_t>{255, 0, 255, 255}));
    auto white = par(uid(2), 1, 1, {100, 255, 255, 255});
    applyHueRotation(white, 0.4, 1);
    EXPECT_EQ(white.Values, (std::vector<int64_t>{100, 255, 255, 255}));
    auto noBlue = fixture(uid(3), 1, 1, profile("rg", {"red", "green"}), {255, 0});
    applyHueRotation(noBlue, 0.5, 1);
    EXPECT_EQ(noBlue.Values, (std::vector<int64_t>{255, 0}));
}

// One effect on one fixture at a chosen time after the effect started.
struct EffectCase {
    const char* name;
    lightingEffect effect;
    lightingFixture fixture;
    int64_t ms;  // since the effect started (and the tempo anchor)
    // 0 means no tempo, which makes beat-timed effects fall back to their rate, as the "beats
    // without tempo" case shows.
    double bpm;
    std::vector<int64_t> values;
};

// The sine has a one-second cycle and full depth, so the dimmer swings between 0 and its base of
// 200: 0 at the start, 100 at a quarter, 200 at half. Depth 50, or a depth scale of 0.5, only
// reaches down to 100. On pan the swing goes around the base of 128 (1 to 255) and clamps at 0
// when the base is 0.
TEST(ApplyEffects, HandComputedLevels) {
    auto dimmerAt200 = par(uid(1), 1, 1, {200, 10, 20, 30});
    auto sine = effect(uid(10), "sine", "dimmer", {uid(1)});
    auto half = sine;
    half.Depth = 50;
    auto scaled = sine;
    scaled.DepthScale = 0.5;
    auto panSwing = effect(uid(10), "sine", "pan", {uid(1)});
    auto steps = effect(uid(10), "step", "dimmer", {uid(1)}, 2);
    steps.StepValues = {0, 255};
    auto beats = sine;
    beats.Beats = 1;
    auto beatsTrim = beats;
    beatsTrim.RateScale = 0.75;
    auto freeTrim = sine;
    freeTrim.RateScale = 0.75;
    auto stopped = sine;
    stopped.Running = false;
    auto other = effect(uid(10), "sine", "dimmer", {uid(2)});
    auto byIntensity = effect(uid(10), "square", "intensity", {uid(1)});
    auto redLeg = sine;
    // An extra oscillator leg next to the main sine: a full-depth ramp on red, with BeatsMul 2
    // halving its speed under free timing.
    lightingEffectLeg leg;
    leg.Waveform = "ramp";
    leg.Attribute = "red";
    leg.Depth = 100;
    leg.FanMode = "linear";
    leg.BeatsMul = 2;
    redLeg.Oscillators = {leg};

    EffectCase cases[] = {
        {"sine at start", sine, dimmerAt200, 0, 0, {0, 10, 20, 30}},
        {"sine at a quarter period", sine, dimmerAt200, 250, 0, {100, 10, 20, 30}},
        {"sine at half period", sine, dimmerAt200, 500, 0, {200, 10, 20, 30}},
        {"sine after a whole second", sine, dimmerAt200, 1000, 0, {0, 10, 20, 30}},
        {"depth 50 low", half, dimmerAt200, 0, 0, {100, 10, 20, 30}},
        {"depth 50 high", half, dimmerAt200, 500, 0, {200, 10, 20, 30}},
        {"depth scale", scaled, dimmerAt200, 0, 0, {100, 10, 20, 30}},
        {"pan low", panSwing, head(uid(1), 1, 1, {128, 0, 0, 0, 0, 0, 0}), 0, 0, {1, 0, 0, 0, 0, 0, 0}},
        {"pan high", panSwing, head(uid(1), 1, 1, {128, 0, 0, 0, 0, 0, 0}), 500, 0, {255, 0, 0, 0, 0, 0, 0}},
        {"pan clamps at 0", panSwing, head(uid(1), 1, 1, {0, 0, 0, 0, 0, 0, 0}), 0, 0, {0, 0, 0, 0, 0, 0, 0}},
        {"step 0", steps, dimmerAt200, 0, 0, {0, 10, 20, 30}},
        {"step 0 late", steps, dimmerAt200, 499, 0, {0, 10, 20, 30}},
        {"step 1", steps, dimmerAt200, 500, 0, {255, 10, 20, 30}},
        {"step wraps", steps, dimmerAt200, 1000, 0, {0, 10, 20, 30}},
        {"beats at 120 BPM", beats, dimmerAt200, 250, 120, {200, 10, 20, 30}},
        {"beats without tempo use the rate", beats, dimmerAt200, 250, 0, {100, 10, 20, 30}},
        {"rate trim snaps on beats", beatsTrim, dimmerAt200, 250, 120, {200, 10, 20, 30}},
        {"rate trim scales free timing", freeTrim, dimmerAt200, 667, 0, {200, 10, 20, 30}},
        {"not running", stopped, dimmerAt200, 500, 0, {200, 10, 20, 30}},
        {"fixture not listed", other, dimmerAt200, 0, 0, {200, 10, 20, 30}},
        {"intensity attribute drives dimmer", byIntensity, dimmerAt200, 100, 0, {0, 10, 20, 30}},
        // Main leg at 250 ms: dimmer 100; the red leg runs at half speed:
        // ramp at 0.125 of its cycle, red 10 x 0.125 = 1.25 -> 1.
        {"extra leg", redLeg, dimmerAt200, 250, 0, {100, 1, 20, 30}},
    };
    for (const auto& c : cases) {
        lightingFixture f = c.fixture;
        std::vector<lightingEffect> effects{c.effect};
        // The callback ignores which effect asks and returns the case's time with the start and
        // the beat anchor at 0, so ms is the time since the effect started.
        applyEffectsToFixture(f, effects, [&](const lightingEffect&) {
            return effectTiming{at(c.ms), at(0), at(0), c.bpm};
        });
        EXPECT_EQ(f.Values, c.values) << c.name;
    }
}

TEST(ApplyEffects, FanAcrossFourFixtures) {
    std::vector<std::string> ids{uid(1), uid(2), uid(3), uid(4)};
    auto e = effect(uid(10), "ramp", "dimmer", ids);
    // The spread is in degrees, so 360 fans the four fixtures over one whole cycle. The last
    // fixture's offset of 1 therefore reads the same as 0.
    e.PhaseSpread = 360;
    std::vector<lightingEffect> effects{e};
    std::vector<int64_t> levels;
    for (const auto& id : ids) {
        auto f = par(id, 1, 1, {200, 0, 0, 0});
        applyEffectsToFixture(f, effects, [&](const lightingEffect&) { return effectTiming{at(0), at(0), at(0), 0}; });
        levels.push_back(f.Values[0]);
    }
    // Offsets 0, 1/3, 2/3 and 1 cycle: 200 x 0, 1/3, 2/3, 0.
    EXPECT_EQ(levels, (std::vector<int64_t>{0, 67, 133, 0}));
}

TEST(ApplyEffects, LaterEffectWorksOnEarlierResultAndUsesItsPositionAsSeed) {
    auto f = par(uid(1), 1, 1, {200, 0, 0, 0});
    auto a = effect(uid(10), "square", "dimmer", {uid(1)}, 1, 50);  // square at 0.75: 1 -> 200
    auto b = effect(uid(11), "ramp", "dimmer", {uid(1)}, 1, 100);   // ramp at 0.75 -> 150
    // The effects apply in list order, so the ramp scales whatever the square left rather than the
    // base level.
    std::vector<lightingEffect> effects{a, b};
    applyEffectsToFixture(f, effects, [&](const lightingEffect&) { return effectTiming{at(750), at(0), at(0), 0}; });
    EXPECT_EQ(f.Values[0], 150);
    // Effect 1 at half depth on the square's low half, then the ramp.
    auto g = par(uid(1), 1, 1, {200, 0, 0, 0});
    applyEffectsToFixture(g, effects, [&](const lightingEffect&) { return effectTiming{at(250), at(0), at(0), 0}; });
    EXPECT_EQ(g.Values[0], 25);  // 200 x 0.5 = 100, then 100 x 0.25
}

TEST(ApplyEffects, HueEffectRotatesColour) {
    auto f = par(uid(1), 1, 1, {255, 255, 0, 0});
    auto e = effect(uid(10), "ramp", "hue", {uid(1)});
    std::vector<lightingEffect> effects{e};
    applyEffectsToFixture(f, effects, [&](const lightingEffect&) {
        // The time is given in nanoseconds so the ramp reads within a nanosecond of a third of a
        // cycle, the turn that takes red to green in HueRotation.
        return effectTiming{at(0) + std::chrono::nanoseconds(333333333), at(0), at(0), 0};
    });
    EXPECT_EQ(f.Values, (std::vector<int64_t>{255, 0, 255, 0}));
}

TEST(EffectClock, ObserveKeepsPhasesWhileRunningAndAnchorsTempo) {
    lightingEffectClock clock;
    auto e1 = effect(uid(1), "sine", "dimmer", {});
    auto e2 = effect("0000000A-0000-4000-8000-00000000000B", "sine", "dimmer", {});
    e2.Running = false;
    auto c1 = chase(uid(3), {});
    // The arguments are the effects, the chases, the tempo and the time of this observation.
    clock.observeRecords({e1, e2}, {c1}, 0, at(0));
    // Only running records get a start time, so e1 and the chase are counted and the stopped e2 is
    // not.
    EXPECT_EQ(clock.startedAt.size(), 2u);
    EXPECT_EQ(clock.timing(uid(1), at(10)).StartedAt, at(0));
    EXPECT_EQ(clock.timing(uid(3), at(10)).StartedAt, at(0));
    // Not running: timing starts now.
    EXPECT_EQ(clock.timing(e2.ID, at(10)).StartedAt, at(10));
    EXPECT_EQ(clock.tempoBPM, 0);

    // An edit that keeps e1 running keeps its phase; e2 starts now.
    e2.Running = true;
    clock.observeRecords({e1, e2}, {c1}, 120, at(500));
    EXPECT_EQ(clock.timing(uid(1), at(600)).StartedAt, at(0));
    EXPECT_EQ(clock.timing(e2.ID, at(600)).StartedAt, at(500));
    EXPECT_EQ(clock.tempoBPM, 120);
    // The tempo changed from 0 to 120, so the beat grid is anchored at this observation's time.
    EXPECT_EQ(clock.beatAnchor, at(500));

    // Same tempo: the anchor stays. Stopping e1 forgets it; starting it again restarts.
    e1.Running = false;
    clock.observeRecords({e1, e2}, {c1}, 120, at(900));
    EXPECT_EQ(clock.beatAnchor, at(500));
    EXPECT_EQ(clock.startedAt.count(text::toLower(uid(1))), 0u);
    e1.Running = true;
    // The chase is left out of this list, so its entry is dropped. The tempo going from 120 back
    // to 0 is also a change, so the anchor moves to 1000.
    clock.observeRecords({e1, e2}, {}, 0, at(1000));
    EXPECT_EQ(clock.timing(uid(1), at(1100)).StartedAt, at(1000));
    EXPECT_EQ(clock.startedAt.count(text::toLower(uid(3))), 0u);
    EXPECT_EQ(clock.tempoBPM, 0);
    EXPECT_EQ(clock.beatAnchor, at(1000));
    // Identities are looked up ignoring letter case.
    EXPECT_EQ(clock.timing("0000000a-0000-4000-8000-00000000000b", at(1100)).StartedAt, at(500));
}

// Dragging a speed fader or editing the rate of a running effect or chase:
// what runs goes on from the phase it had, at the new speed.
TEST(EffectClock, SpeedChangeKeepsThePhase) {
    // Every variant keeps the identity uid(1) and the fixture uid(7), so the second observation
    // reads as an edit of the first effect rather than a new one.
    auto scaled = [](double rateHz, std::optional<double> scale) {
        auto e = effect(uid(1), "sine", "dimmer", {uid(7)}, rateHz);
        e.RateScale = scale;
        return e;
    };
    struct Case {
        const char* what;
        lightingEffect before, after;
        int64_t changeMs;
    };
    const Case cases[] = {
        {"rate scale 1.00 to 1.01", scaled(1, 1.0), scaled(1, 1.01), 60000},
        {"rate scale 1.01 to 1.02", scaled(1, 1.01), scaled(1, 1.02), 60000},
        {"rate scale set where there was none", scaled(2, std::nullopt), scaled(2, 0.5), 1234},
        {"rate edited", scaled(1, 1.5), scaled(7.25, 1.5), 4321},
        {"slowest to fastest", scaled(0.01, 0.1), scaled(30, 4), 99999},
    };
    const lightingFixture par1 = par(uid(7), 1, 1, {255, 0, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lightingEffectClock clock;
        clock.observeRecords({c.before}, {}, 0, at(0));
        // The phase the old settings reach at the moment of the change; the new settings must
        // continue from it.
        const double was = oscillatorPhase(c.before.mainLeg(), c.before, clock.timing(c.before.ID, at(c.changeMs)));
        clock.observeRecords({c.after}, {}, 0, at(c.changeMs));
        auto phase = [&](int64_t ms) {
            return oscillatorPhase(c.after.mainLeg(), c.after, clock.timing(c.after.ID, at(ms)));
        };
        EXPECT_NEAR(phase(c.changeMs), was, 1e-6);
        // One second after the change the phase must have moved by freeSpeed(c.after) cycles, so
        // the new rate takes effect at once while the phase stays continuous.
        EXPECT_NEAR(phase(c.changeMs + 1000) - phase(c.changeMs), freeSpeed(c.after), 1e-6) << "the new speed";
        // The same edit saved again moves nothing.
        clock.observeRecords({c.after}, {}, 0, at(c.changeMs + 500));
        EXPECT_NEAR(phase(c.changeMs), was, 1e-6);
    }

    // The fader steps of a 1 Hz sine after a minute: the level stays at the
    // trough it was in instead of jumping to 181, then 69.
    lightingEffectClock clock;
    auto levelAt = [&](const lightingEffect& e, int64_t ms) {
        lightingFixture f = par1;
        std::vector<lightingEffect> list{e};
        applyEffectsToFixture(f, list, [&](const lightingEffect& x) { return clock.timing(x.ID, at(ms)); });
        return f.Values[0];
    };
    clock.observeRecords({scaled(1, 1.0)}, {}, 0, at(0));
    // After 60 s a 1 Hz sine has run 60 whole cycles and sits at its low point, 0.
    EXPECT_EQ(levelAt(scaled(1, 1.0), 60000), 0);
    for (double scale : {1.01, 1.02}) {
        // Each fader step is observed at the same instant, 60000. Without phase keeping, the 1.01
        // and 1.02 scales would put the sine at 60.6 and 61.2 cycles, away from its trough.
        clock.observeRecords({scaled(1, scale)}, {}, 0, at(60000));
        EXPECT_EQ(levelAt(scaled(1, scale), 60000), 0) << scale;
    }

    // A stopped effect that starts again at another speed starts from 0.
    auto stopped = scaled(1, 1.0);
    stopped.Running = false;
    // Observing the effect stopped removes its start time. The next observation at another rate
    // then has nothing to continue, and the effect starts at 62000.
    clock.observeRecords({stopped}, {}, 0, at(61000));
    clock.observeRecords({scaled(3, 1.0)}, {}, 0, at(62000));
    EXPECT_EQ(clock.timing(uid(1), at(62000)).StartedAt, at(62000));
}

TEST(EffectClock, ChaseStepLengthChangeKeepsTheStep) {
    auto steps = [](double beatsPerStep) {
        return chase(uid(3), {uid(50), uid(51), uid(52), uid(53)}, beatsPerStep, 1, 250);
    };
    lightingEffectClock clock;
    clock.observeRecords({}, {steps(1)}, 0, at(0));
    // 2.2 steps in at 120 beats a minute: step 2, 0.1 s into its fade.
    auto before = sampleChaseStep(clock.timing(uid(3), at(1100)), steps(1));
    // Doubling the beats per step at the same instant must keep the chase on step 2. At 120 BPM
    // each new step lasts one second.
    clock.observeRecords({}, {steps(2)}, 0, at(1100));
    auto after = sampleChaseStep(clock.timing(uid(3), at(1100)), steps(2));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->Current, before->Current);
    EXPECT_EQ(after->Current, 2);
    EXPECT_NEAR(after->Progress, 0.8, 1e-9) << "0.2 of a step of one second";
    // Step 3 begins 0.8 s later, at the new length.
    EXPECT_EQ(sampleChaseStep(clock.timing(uid(3), at(1899)), steps(2))->Current, 2);
    EXPECT_EQ(sampleChaseStep(clock.timing(uid(3), at(1900)), steps(2))->Current, 3);
}

TEST(EffectClock, BeatTimingKeepsItsGridAcrossSpeedChanges) {
    auto beat = [](double scale) {
        auto e = effect(uid(1), "sine", "dimmer", {uid(7)});
        e.Beats = 1;
        e.RateScale = scale;
        return e;
    };
    lightingEffectClock clock;
    clock.observeRecords({beat(1)}, {chase(uid(3), {uid(50), uid(51)}, 1)}, 120, at(0));
    // The tempo stays at 120, so the anchor from the first observation at 0 is kept. The doubled
    // rate scale and the chase's two beats a step both count from it.
    clock.observeRecords({beat(2)}, {chase(uid(3), {uid(50), uid(51)}, 2)}, 120, at(700));
    // Counted from the beat anchor at the new speed: 2 x 2 beats a second.
    EXPECT_NEAR(oscillatorPhase(beat(2).mainLeg(), beat(2), clock.timing(uid(1), at(1000))), 4.0, 1e-9);
    // The chase's steps too: 2 beats a second over 2 beats a step.
    auto step = sampleChaseStep(clock.timing(uid(3), at(1000)), chase(uid(3), {uid(50), uid(51)}, 2));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->Current, 1);
}

}  // namespace
