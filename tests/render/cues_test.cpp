/*
 * Tests fixture fades and cue playback. fadeFixture blends a start fixture toward a target by a
 * fraction: it treats coarse/fine position pairs as one 16-bit value, fades emitters linearly and
 * makes channels such as gobo and strobe jump to the target. findLook and applyOSCCueLook find and
 * apply a cue's look by fixture id and channel id. lightingEffectClock.observeCueRecords compares
 * a document before and after a save and starts, holds, resumes or ends a cue fade from its
 * cueFire press, restarting effect phases that presses name. fade.sample and fade.remaining then
 * read that fade at a given time.
 */
#include <gtest/gtest.h>

#include "lighting/render/cues.hpp"
#include "lighting/render/effects.hpp"
#include "platform/unicode.hpp"
#include "show.hpp"

using namespace show;

namespace {

// Reads a coarse/fine pair as one 16-bit value: 10 and 250 give 2810.
int64_t wide(const lightingFixture& f, size_t coarse, size_t fine) { return f.Values[coarse] * 256 + f.Values[fine]; }

TEST(FadeFixture, SixteenBitPositionAndEmitters) {
    auto start = head(uid(1), 1, 1, {0, 0, 0, 0, 0, 0, 3});
    auto target = head(uid(1), 1, 1, {255, 255, 100, 0, 255, 90, 7});
    // The target comes before the start, and the result is a new fixture.
    auto third = fadeFixture(1.0 / 3, target, start);
    // pan: 65535 / 3 = 21845 = 85 x 256 + 85; tilt: 25600 / 3 = 8533.3 -> 33 x 256 + 85;
    // dimmer 85, red 30; the gobo takes the target at once.
    EXPECT_EQ(third.Values, (std::vector<int64_t>{85, 85, 33, 85, 85, 30, 7}));
    EXPECT_EQ(target.Values[0], 255) << "the target is not changed";

    auto from = head(uid(1), 1, 1, {0, 0, 0, 0, 0, 0, 0});
    auto to = head(uid(1), 1, 1, {1, 0, 0, 0, 200, 0, 0});
    // Half of 0 to 256 (1/0) is 128, which lands wholly in the fine channel, while the dimmer goes
    // from 0 to 100.
    auto half = fadeFixture(0.5, to, from);
    EXPECT_EQ(half.Values, (std::vector<int64_t>{0, 128, 0, 0, 100, 0, 0}));

    // Pan without a fine partner moves like an emitter; "strobe" snaps.
    auto s = fixture(uid(2), 1, 1, profile("p", {"pan", "strobe"}), {0, 0});
    auto t = fixture(uid(2), 1, 1, profile("p", {"pan", "strobe"}), {101, 50});
    // Pan 0 to 101 at one half is 50.5, which comes out as 51; strobe takes 50 at once.
    EXPECT_EQ(fadeFixture(0.5, t, s).Values, (std::vector<int64_t>{51, 50}));
}

// A start whose profile is not the target's, here the same channels reordered or the same channels
// under another profile, or whose values are too few, cannot be blended and yields the target's
// values.
TEST(FadeFixture, DifferentLayoutsGiveTheTarget) {
    auto target = par(uid(1), 1, 1, {200, 0, 0, 0});
    auto reordered = fixture(uid(1), 1, 1, profile("rgb-dimmer", {"red", "dimmer", "green", "blue"}), {0, 0, 0, 0});
    auto otherProfile = fixture(uid(1), 1, 1, profile("other", {"dimmer", "red", "green", "blue"}), {0, 0, 0, 0});
    auto shortValues = par(uid(1), 1, 1, {0, 0, 0});
    for (const auto& start : {reordered, otherProfile, shortValues})
        EXPECT_EQ(fadeFixture(0.5, target, start).Values, target.Values);
}

// Each fade is swept in 5000 steps while the combined 16-bit value is checked. It must never move
// against the direction of travel, and never jump by more than the average step plus 2. Crossing a
// coarse boundary such as 10/255 to 11/0 therefore moves it by 1, not 256.
TEST(FadeFixture, SixteenBitFadeNeverJumpsAtCoarseBoundaries) {
    struct Case {
        int64_t fromCoarse, fromFine, toCoarse, toFine;
    } cases[] = {{0, 0, 255, 255}, {10, 250, 12, 5}, {200, 3, 3, 200}};
    for (const auto& c : cases) {
        auto start = head(uid(1), 1, 1, {c.fromCoarse, c.fromFine, 0, 0, 0, 0, 0});
        auto target = head(uid(1), 1, 1, {c.toCoarse, c.toFine, 0, 0, 0, 0, 0});
        const int64_t a = wide(start, 0, 1), b = wide(target, 0, 1);
        const int64_t dir = b >= a ? 1 : -1;
        const int samples = 5000;
        const int64_t maxStep = std::abs(b - a) / samples + 2;
        int64_t last = a;
        for (int k = 0; k <= samples; ++k) {
            auto f = fadeFixture(static_cast<double>(k) / samples, target, start);
            int64_t v = wide(f, 0, 1);
            ASSERT_GE((v - last) * dir, 0) << "sample " << k;
            ASSERT_LE(std::abs(v - last), maxStep) << "sample " << k;
            last = v;
        }
        // The last sample is at fraction 1 and must land exactly on the target.
        EXPECT_EQ(last, b);
    }
}

// The id matches the fixture's apart from letter case. Of two looks for the same fixture the first
// is returned, and an unknown id or a null cue gives nullptr.
TEST(CueLooks, FindLookIgnoresLetterCaseAndTakesTheFirst) {
    auto a = par("0000000A-0000-4000-8000-000000000001", 1, 1, {0, 0, 0, 0});
    auto c = cue(uid(50), {look(a, {1, 1, 1, 1}), look(a, {2, 2, 2, 2})});
    const lightingCueLook* l = findLook(&c, "0000000a-0000-4000-8000-000000000001");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Values[0], 1);
    EXPECT_EQ(findLook(&c, uid(2)), nullptr);
    EXPECT_EQ(findLook(nullptr, a.ID), nullptr);
}

TEST(CueLooks, ApplyLookMatchesChannelsByIdentity) {
    auto h = head(uid(1), 1, 1, {9, 9, 9, 9, 9, 9, 9});
    lightingCueLook l{uid(1), profile("other-head", {"tilt", "pan", "panFine"}), {40, 100, 7}};
    // The return counts fixture channels written: pan, panFine and tilt from the look, plus
    // tiltFine, set to 0 because tilt is in the look without it.
    EXPECT_EQ(applyOSCCueLook(h, l), 4);
    // pan 100, panFine 7, tilt 40, tiltFine 0 (the look has tilt but no tiltFine).
    EXPECT_EQ(h.Values, (std::vector<int64_t>{100, 7, 40, 0, 9, 9, 9}));

    auto p = par(uid(2), 1, 1, {1, 2, 3, 4});
    lightingCueLook redOnly{uid(2), profile("red", {"red", "uv"}), {200, 50}};
    // The par has no uv channel, so only red is written and counted.
    EXPECT_EQ(applyOSCCueLook(p, redOnly), 1);
    EXPECT_EQ(p.Values, (std::vector<int64_t>{1, 200, 3, 4}));

    // A fine channel whose coarse channel the look lacks keeps its value.
    auto h2 = head(uid(3), 1, 1, {9, 9, 9, 9, 9, 9, 9});
    lightingCueLook fineOnly{uid(3), profile("x", {"panFine"}), {5}};
    EXPECT_EQ(applyOSCCueLook(h2, fineOnly), 0);
    EXPECT_EQ(h2.Values, (std::vector<int64_t>{9, 9, 9, 9, 9, 9, 9}));
}

// A document before and after a cue press.
struct Press {
    cueDocument before, after;
};

// Only fixtures, cues and the optional press are set; other fields keep their defaults.
cueDocument doc(std::vector<lightingFixture> fixtures, std::vector<lightingCue> cues, std::optional<cueFire> press) {
    cueDocument d;
    d.Fixtures = std::move(fixtures);
    d.Cues = std::move(cues);
    d.CueFire = std::move(press);
    return d;
}

// The first id identifies the press. Reusing it across documents means the same press, with only
// paused changing.
cueFire fire(int id, const std::string& cueID, bool paused = false) { return cueFire{uid(id), cueID, paused}; }

TEST(CueFade, PressFadesTheCueFixturesFromWhereTheyWere) {
    auto a0 = par(uid(1), 1, 1, {0, 0, 0, 0});
    auto b0 = par(uid(2), 1, 5, {0, 0, 0, 0});
    auto a1 = par(uid(1), 1, 1, {255, 200, 0, 0});
    auto b1 = par(uid(2), 1, 5, {90, 0, 0, 0});  // changed in the same save, not in the cue
    auto q = cue(uid(50), {look(a1, a1.Values)}, 2000);
    lightingEffectClock clock;
    // The press appears only in the after document, so q's 2000 ms fade starts at time 0 from a0's
    // values.
    clock.observeCueRecords(doc({a0, b0}, {q}, std::nullopt), doc({a1, b1}, {q}, fire(100, q.ID)), at(0));

    struct Sample {
        int64_t ms;
        int64_t dimmer, red, remainingMs;
    } samples[] = {
        {0, 0, 0, 2000}, {500, 64, 50, 1500}, {1000, 128, 100, 1000}, {2000, 255, 200, 0}, {5000, 255, 200, 0}};
    // Each value is the elapsed share of a1's: at 500 ms, 255 / 4 = 63.75 shows as 64 and 200 / 4
    // = 50.
    for (const auto& s : samples) {
        auto a = clock.fade.sample(at(s.ms), a1);
        EXPECT_EQ(a.Values[0], s.dimmer) << s.ms;
        EXPECT_EQ(a.Values[1], s.red) << s.ms;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.fade.remaining(at(s.ms))).count(),
                  s.remainingMs);
        // b changed in the same save but is not in the cue, so its new values show at once.
        EXPECT_EQ(clock.fade.sample(at(s.ms), b1).Values, b1.Values) << "B is not in the cue";
    }
}

TEST(CueFade, ProfileChangedWithThePressShowsAtOnce) {
    auto a0 = par(uid(1), 1, 1, {0, 0, 0, 0});
    auto a1 = fixture(uid(1), 1, 1, profile("rgb-dimmer", {"red", "dimmer", "green", "blue"}), {200, 255, 0, 0});
    auto q = cue(uid(50), {look(a1, a1.Values)}, 2000);
    lightingEffectClock clock;
    clock.observeCueRecords(doc({a0}, {q}, std::nullopt), doc({a1}, {q}, fire(100, q.ID)), at(0));
    // The profile changed along with the press, so the fade cannot blend and the new values show
    // half a second in.
    EXPECT_EQ(clock.fade.sample(at(500), a1).Values, a1.Values);
}

TEST(CueFade, SecondPressStartsFromTheInBetweenLevels) {
    auto a0 = par(uid(1), 1, 1, {0, 0, 0, 0});
    auto a1 = par(uid(1), 1, 1, {200, 0, 0, 0});
    auto a2 = par(uid(1), 1, 1, {0, 0, 0, 0});
    auto q1 = cue(uid(50), {look(a1, a1.Values)}, 2000);
    auto q2 = cue(uid(51), {look(a2, a2.Values)}, 1000);
    lightingEffectClock clock;
    clock.observeCueRecords(doc({a0}, {q1, q2}, std::nullopt), doc({a1}, {q1, q2}, fire(100, q1.ID)), at(0));
    // At 1000 ms the first fade is half done with the dimmer at 100. The second press fades from
    // there to 0 over q2's 1000 ms.
    clock.observeCueRecords(doc({a1}, {q1, q2}, fire(100, q1.ID)), doc({a2}, {q1, q2}, fire(101, q2.ID)), at(1000));
    // Half-way through the first fade the dimmer was 100; the new fade goes 100 -> 0.
    EXPECT_EQ(clock.fade.sample(at(1000), a2).Values[0], 100);
    EXPECT_EQ(clock.fade.sample(at(1500), a2).Values[0], 50);
    EXPECT_EQ(clock.fade.sample(at(2000), a2).Values[0], 0);
}

TEST(CueFade, PausedPressHoldsUntilResumed) {
    auto a0 = par(uid(1), 1, 1, {0, 0, 0, 0});
    auto a1 = par(uid(1), 1, 1, {200, 0, 0, 0});
    auto q = cue(uid(50), {look(a1, a1.Values)}, 2000);
    lightingEffectClock clock;
    // Paused from the start: the dimmer stays at a0's 0, and the full 2000 ms remain however long
    // it waits.
    clock.observeCueRecords(doc({a0}, {q}, std::nullopt), doc({a1}, {q}, fire(100, q.ID, true)), at(0));
    for (int64_t ms : {0, 700, 10000}) {
        EXPECT_EQ(clock.fade.sample(at(ms), a1).Values[0], 0) << ms;
        EXPECT_EQ(clock.fade.remaining(at(ms)), std::chrono::milliseconds(2000)) << ms;
    }
    // Resumed at 10 s: the fade runs from there.
    clock.observeCueRecords(doc({a1}, {q}, fire(100, q.ID, true)), doc({a1}, {q}, fire(100, q.ID, false)), at(10000));
    // 500 of 2000 ms have run since the resume: 200 / 4 = 50.
    EXPECT_EQ(clock.fade.sample(at(10500), a1).Values[0], 50);
    // Held again at 11 s, for a while, then resumed at 20 s.
    clock.observeCueRecords(doc({a1}, {q}, fire(100, q.ID)), doc({a1}, {q}, fire(100, q.ID, true)), at(11000));
    // Paused after 1000 ms of running: the dimmer holds at 100 with 1000 ms left.
    EXPECT_EQ(clock.fade.sample(at(15000), a1).Values[0], 100);
    EXPECT_EQ(clock.fade.remaining(at(15000)), std::chrono::milliseconds(1000));
    clock.observeCueRecords(doc({a1}, {q}, fire(100, q.ID, true)), doc({a1}, {q}, fire(100, q.ID)), at(20000));
    // Resumed at 20 s: 500 ms more makes 1500 of 2000 ms, giving 150, and at 21 s the fade ends at
    // 200.
    EXPECT_EQ(clock.fade.sample(at(20500), a1).Values[0], 150);
    EXPECT_EQ(clock.fade.sample(at(21000), a1).Values[0], 200);
}

TEST(CueFade, EditsUnderTheSamePress) {
    auto a0 = par(uid(1), 1, 1, {0, 0, 0, 0});
    auto a1 = par(uid(1), 1, 1, {200, 0, 0, 0});
    auto q = cue(uid(50), {look(a1, a1.Values)}, 2000);
    auto pressed = doc({a1}, {q}, fire(100, q.ID));

    // Other edits leave the fade running.
    lightingEffectClock clock;
    clock.observeCueRecords(doc({a0}, {q}, std::nullopt), pressed, at(0));
    auto renamedCue = q;
    renamedCue.Name = "Renamed";
    // The press id is the same and only the cue's name changed, so the fade runs on from time 0:
    // at 1000 ms the dimmer is 100.
    clock.observeCueRecords(pressed, doc({a1}, {renamedCue}, fire(100, q.ID)), at(100));
    EXPECT_EQ(clock.fade.sample(at(1000), a1).Values[0], 100);

    // An edit of a fixture ends it.
    auto edited = a1;
    edited.Values[2] = 9;
    // A fixture value changed under the same press, so the fade ends and sample hands back the
    // document's fixture as is.
    clock.observeCueRecords(pressed, doc({edited}, {q}, fire(100, q.ID)), at(1000));
    EXPECT_EQ(clock.fade.sample(at(1000), edited).Values[0], 200);
    EXPECT_EQ(clock.fade.remaining(at(1000)).count(), 0);

    // Removing the press ends it too.
    lightingEffectClock other;
    other.observeCueRecords(doc({a0}, {q}, std::nullopt), pressed, at(0));
    other.observeCueRecords(pressed, doc({a1}, {q}, std::nullopt), at(10));
    EXPECT_EQ(other.fade.remaining(at(10)).count(), 0);

    // A press of an unknown cue starts no fade.
    lightingEffectClock unknown;
    // The press names a cue the document lacks, so sample returns a1 unchanged.
    unknown.observeCueRecords(doc({a0}, {q}, std::nullopt), doc({a1}, {q}, fire(100, uid(77))), at(0));
    EXPECT_EQ(unknown.fade.sample(at(500), a1).Values[0], 200);
}

TEST(CueFade, PressesRestartEffectPhases) {
    lightingEffectClock clock;
    auto running = effect(uid(20), "sine", "dimmer", {});
    auto chaseRunning = chase(uid(21), {});
    clock.observeRecords({running}, {chaseRunning}, 0, at(0));

    // The executor press names the running effect and chase and one that does
    // not run.
    cueDocument before, after;
    // The id list in the executor press names what to restart. uid(22) matches nothing running, so
    // it gets no start time.
    after.ExecutorFire = executorFire{uid(30), uid(31), {uid(20), uid(21), uid(22)}, true};
    clock.observeCueRecords(before, after, at(700));
    EXPECT_EQ(clock.timing(uid(20), at(800)).StartedAt, at(700));
    EXPECT_EQ(clock.timing(uid(21), at(800)).StartedAt, at(700));
    // startedAt is keyed by the lower-cased id.
    EXPECT_EQ(clock.startedAt.count(text::toLower(uid(22))), 0u);
    // The same executor press seen again restarts nothing.
    clock.observeCueRecords(after, after, at(900));
    EXPECT_EQ(clock.timing(uid(20), at(950)).StartedAt, at(700));

    // A cue press restarts the effects the cue names.
    auto q = cue(uid(50), {});
    q.EffectIDs = {uid(20)};
    auto pressed = doc({}, {q}, fire(100, q.ID));
    // Keeps the executor press as it was, so only the cue press differs between the two documents.
    pressed.ExecutorFire = after.ExecutorFire;
    clock.observeCueRecords(after, pressed, at(1200));
    EXPECT_EQ(clock.timing(uid(20), at(1300)).StartedAt, at(1200));
    // The chase is not among the cue's EffectIDs, so it keeps its 700 ms start.
    EXPECT_EQ(clock.timing(uid(21), at(1300)).StartedAt, at(700));
}

}  // namespace
