/*
 * Checks how a timeline is sampled at one moment and how that sample rewrites fixture values.
 * TimelineShow holds two cues over three fixtures and a two-clip timeline. Its sample method fakes
 * a transport that started a given number of milliseconds before a fixed now, optionally paused or
 * looping. Each result is checked for its current and previous cue, fade progress and attached
 * effect, or applied to fixture copies to compare channel values.
 */
#include <gtest/gtest.h>

#include "lighting/render/timelines.hpp"
#include "platform/unicode.hpp"
#include "show.hpp"

using namespace show;

namespace {

lightingClip clip(int id, const std::string& cueID, int64_t atMs, int64_t durationMs, int64_t fadeMs = 0,
                  std::string effectID = "") {
    // Arguments follow the record's field order: ID, cue, start, duration, fade, effect; an empty
    // effect ID gives a clip without one, as clip 80 shows.
    return lightingClip{uid(id), cueID, atMs, durationMs, fadeMs, std::move(effectID)};
}

struct TimelineShow {
    lightingFixture x = par(uid(1), 1, 1, {30, 1, 2, 3});  // in cue A only
    lightingFixture y = par(uid(2), 1, 5, {40, 4, 5, 6});  // in cue B only
    lightingFixture z = par(uid(3), 1, 9, {50, 7, 8, 9});  // in neither
    lightingCue a = cue(uid(50), {look(x, {200, 0, 0, 0})});
    lightingCue b = cue(uid(51), {look(y, {100, 0, 0, 200})});
    std::vector<lightingCue> cues{a, b};
    cueIndex index = indexCues(cues);
    lightingEffect e = [] {
        auto e = effect(uid(60), "sine", "dimmer", {uid(99)});
        e.Running = false;
        return e;
    }();
    std::vector<lightingEffect> effects{effect(uid(61), "sine", "dimmer", {}), e};
    // Clips are listed B before A, yet the cases find A at 0 ms and B from 1000 ms, so placement
    // follows each clip's start; B fades in over 500 ms and carries effect 60, stored stopped and
    // aimed at uid(99).
    lightingTimeline tl{"0000000A-0000-4000-8000-0000000000BC",
                        "Show",
                        false,
                        {clip(81, b.ID, 1000, 1000, 500, uid(60)), clip(80, a.ID, 0, 1000)}};

    std::optional<timelineSample> sample(int64_t sinceStartMs, std::optional<int64_t> pausedAfterMs = std::nullopt,
                                         bool loop = false) {
        lightingTimeline t = tl;
        t.Loop = loop;
        Instant now = at(0);
        timelineTransport transport;
        // The transport names the timeline by its lower-cased ID while the timeline's ID has
        // capitals, so every successful sample here relies on the match ignoring case.
        transport.ID = text::toLower(tl.ID);
        // Started is now minus sinceStartMs, so the play position equals sinceStartMs; Paused is
        // stamped pausedAfterMs after Started, freezing the position there however late now is, as
        // the 90000 ms case shows.
        transport.Started = now.unixMillis() - sinceStartMs;
        if (pausedAfterMs) transport.Paused = transport.Started + *pausedAfterMs;
        return sampleTimeline({t}, transport, index, effects, now);
    }
};

TEST(TimelineSample, PositionClipsAndProgress) {
    TimelineShow s;
    struct Case {
        const char* name;
        int64_t since;
        std::optional<int64_t> paused;
        bool loop;
        const lightingCue* current;
        const lightingCue* previous;
        double progress;
        bool effect;
    } cases[] = {
        {"in the fade of the second clip", 1250, std::nullopt, false, &s.b, &s.a, 0.5, true},
        {"first clip", 200, std::nullopt, false, &s.a, nullptr, 1, false},
        {"first clip when looping", 200, std::nullopt, true, &s.a, &s.b, 1, false},
        {"after the end it rests on the last clip", 5000, std::nullopt, false, &s.b, &s.a, 1, false},
        {"looping: 5000 mod 2000", 5000, std::nullopt, true, &s.b, &s.a, 0, true},
        {"paused 1250 ms in", 90000, 1250, false, &s.b, &s.a, 0.5, false},
    };
    // At 1250 ms B's 500 ms fade is 250 ms old, giving 0.5; looping, 5000 mod the 2000 ms length
    // is 1000, B's first instant, giving 0; paused at 1250 the same point shows no effect.
    for (const auto& c : cases) {
        auto sample = s.sample(c.since, c.paused, c.loop);
        ASSERT_TRUE(sample) << c.name;
        EXPECT_EQ(sample->current, s.index.at(text::toLower(c.current->ID))) << c.name;
        EXPECT_EQ(sample->previous, c.previous ? s.index.at(text::toLower(c.previous->ID)) : nullptr) << c.name;
        EXPECT_DOUBLE_EQ(sample->progress, c.progress) << c.name;
        EXPECT_EQ(sample->effect.has_value(), c.effect) << c.name;
    }
}

TEST(TimelineSample, ClipEffectRunsOnTheCurrentCueFixturesFromThePassStart) {
    TimelineShow s;
    // 5250 mod 2000 leaves 1250, 250 ms into B on the pass that began at 4000 ms. The stopped
    // effect 60 returns running, aimed at B's only fixture, with effectIndex 1, its place in
    // effects.
    auto sample = s.sample(5250, std::nullopt, true);  // third pass, 250 ms into clip B
    ASSERT_TRUE(sample && sample->effect);
    EXPECT_TRUE(sample->effect->Running);
    EXPECT_EQ(sample->effect->FixtureIDs, (std::vector<std::string>{s.y.ID}));
    EXPECT_EQ(sample->effectIndex, 1);
    EXPECT_EQ(sample->start, at(-250));
}

TEST(TimelineSample, NothingToShow) {
    TimelineShow s;
    EXPECT_FALSE(sampleTimeline({s.tl}, std::nullopt, s.index, s.effects, at(0)));
    timelineTransport unknown{uid(71), at(0).unixMillis(), std::nullopt};
    EXPECT_FALSE(sampleTimeline({s.tl}, unknown, s.index, s.effects, at(0)));

    // A first clip at 500 ms: nothing for the first 500 ms.
    s.tl.Clips = {clip(80, s.a.ID, 500, 1000)};
    EXPECT_FALSE(s.sample(499));
    EXPECT_TRUE(s.sample(500));
    // A clip whose cue was deleted.
    s.tl.Clips = {clip(80, uid(59), 0, 1000)};
    // A clip naming a cue missing from the index gives no sample, and neither does an empty clip
    // list.
    EXPECT_FALSE(s.sample(100));
    s.tl.Clips.clear();
    EXPECT_FALSE(s.sample(100));
}

TEST(TimelineApply, CrossfadeBetweenClips) {
    TimelineShow s;
    // At progress 0.5 values sit midway: x's dimmer goes from 200 toward 0 and reads 100; y's
    // dimmer and blue rise from 0 to half of 100 and 200.
    auto mid = s.sample(1250);  // B current, A previous, progress 0.5
    ASSERT_TRUE(mid);
    struct Case {
        lightingFixture f;
        std::vector<int64_t> during, after;
    } cases[] = {
        // Only in A: from A's look toward dark on its emitters, then its own values.
        {s.x, {100, 0, 0, 0}, {30, 1, 2, 3}},
        // Only in B: from dark toward B's look.
        {s.y, {50, 0, 0, 100}, {100, 0, 0, 200}},
        // In neither: untouched.
        {s.z, {50, 7, 8, 9}, {50, 7, 8, 9}},
    };
    // 1600 ms is past the end of B's fade at 1500 ms, so this sample shows B alone.
    auto done = s.sample(1600);
    ASSERT_TRUE(done);
    for (const auto& c : cases) {
        lightingFixture f = c.f;
        mid->apply(f);
        EXPECT_EQ(f.Values, c.during) << c.f.ID;
        f = c.f;
        done->apply(f);
        EXPECT_EQ(f.Values, c.after) << c.f.ID;
    }
}

TEST(TimelineApply, ClipFixtureDarkensOnlyEmitters) {
    auto h = head(uid(1), 1, 1, {100, 5, 50, 6, 255, 255, 7});
    // Without a look the head keeps pan, tilt, their fine channels and gobo, zeroing only dimmer
    // and red; the unchanged h.Values[0] below shows the result is a copy.
    EXPECT_EQ(clipFixture(nullptr, h).Values, (std::vector<int64_t>{100, 5, 50, 6, 0, 0, 7}));
    auto l = look(h, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(clipFixture(&l, h).Values, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(h.Values[0], 100);
}

}  // namespace
