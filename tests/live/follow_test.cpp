// Follow: cues fired through the OSC cue operation, the follow timer driven
// by the manual clock, pause and resume through saves of the press, and the
// cancellations.
#include "live_fixture.hpp"

namespace {

using namespace livetest;
using std::chrono::milliseconds;

// Sets only head 1's dimmer. The stack gives its three cues the levels 110, 120 and 130, so the
// level on head 1 after a fire shows which cue was applied.
std::string dimLook(int level) { return look(kFix1, {"dimmer"}, {level}); }

// Cues 1, 2 and 3 by cue number (listed 2, 3, 1), each with its extra members.
std::string stack(const std::string& one, const std::string& two, const std::string& three,
                  const std::string& extra = R"("stackAuto":true)") {
    // Cue 1 is listed last, so follow order can only come from cueNumber, not list position. A
    // caller's extra replaces the default stackAuto member; an extra without stackAuto gives a
    // stack that does not run automatically.
    return twoHeads({cue(kCue2, "Two", {dimLook(120)}, R"("cueNumber":2)" + two),
                     cue(kCue3, "Three", {dimLook(130)}, R"("cueNumber":3)" + three),
                     cue(kCue1, "One", {dimLook(110)}, R"("cueNumber":1)" + one)},
                    extra);
}

std::string pressed(LiveFixture& f) {
    const std::string pressText = member(f.store->state.Patch, "cueFire");
    auto press = json::parse(pressText);
    return press.ok() && press->root().isObject() ? press->root().get("cueID").str() : "<none>";
}

// Fires the cue through the control socket's OSC route, the same path a desk takes.
void recall(LiveFixture& f, const std::string& cueID) {
    auto w = f.osc("POST", R"({"action":"cue","value":1,"cueID":")" + cueID + "\"}");
    ASSERT_EQ(w.status(), 200) << w.body();
}

// With fadeMs 1000 and followMs 2000 on cue 1, the next cue fires 3000 ms after the recall. The
// fire is a single save, and it writes cue 2's dimmer look of 120.
TEST(Follow, NextCueFiresAfterFadePlusFollow) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(stack(R"(,"fadeMs":1000,"followMs":2000)", "", ""));
    recall(f, kCue1);
    ASSERT_EQ(pressed(f), kCue1);
    const uint64_t revision = f.store->state.Revision;
    // 2999 is fadeMs 1000 plus followMs 2000, minus 1: one millisecond short of the follow.
    f.timers->advance(milliseconds(2999));
    EXPECT_EQ(pressed(f), kCue1);
    f.timers->advance(milliseconds(1));
    EXPECT_EQ(pressed(f), kCue2);
    // Exactly one more revision, so the follow fire was committed as one save and not as several.
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    EXPECT_EQ(level(f.store->state.Patch, kFix1), 120);
    EXPECT_EQ(f.timers->pending(), 0u);  // cue 2 has no follow

    // No fade and no delay: the shortest follow is 100 ms.
    LiveFixture g;
    ASSERT_TRUE(g.store);
    // followMs 0 with no fadeMs and no delay. The timer still waits the 100 ms floor, so 99 ms
    // must not fire and 100 ms must.
    g.put(stack(R"(,"followMs":0)", "", ""));
    recall(g, kCue1);
    g.timers->advance(milliseconds(99));
    EXPECT_EQ(pressed(g), kCue1);
    g.timers->advance(milliseconds(1));
    EXPECT_EQ(pressed(g), kCue2);
}

TEST(Follow, ChainStopsAtTheLastCueUnlessTheStackLoops) {
    // Runs the same three-cue chain twice, with and without stackLoop. Each cue follows after 500
    // ms, so every 500 ms step moves the press one cue on.
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop" : "no loop");
        LiveFixture f;
        ASSERT_TRUE(f.store);
        const std::string follow = R"(,"followMs":500)";
        f.put(stack(follow, follow, follow, loop ? R"("stackAuto":true,"stackLoop":true)" : R"("stackAuto":true)"));
        recall(f, kCue1);
        f.timers->advance(milliseconds(500));
        EXPECT_EQ(pressed(f), kCue2);
        f.timers->advance(milliseconds(500));
        EXPECT_EQ(pressed(f), kCue3);
        // Taken at cue 3, so the next step shows whether the chain wrapped.
        const uint64_t revision = f.store->state.Revision;
        f.timers->advance(milliseconds(500));
        EXPECT_EQ(pressed(f), loop ? kCue1 : kCue3);
        // Without stackLoop, cue 3 has nowhere to go: no save and no timer. With it, cue 1 fires
        // again, which is one save, and its own 500 ms follow is scheduled, which is one pending
        // timer.
        EXPECT_EQ(f.store->state.Revision, revision + (loop ? 1 : 0));
        EXPECT_EQ(f.timers->pending(), loop ? 1u : 0u);
    }
}

TEST(Follow, PausedPressHoldsTheTimeThatWasLeft) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(stack(R"(,"fadeMs":1000,"followMs":2000)", "", ""));
    recall(f, kCue1);
    // Of the 3000 ms total (fade 1000 plus follow 2000), 1000 have passed, so 2000 remain when the
    // press is paused.
    f.timers->advance(milliseconds(1000));
    const std::string running = f.store->state.Patch;
    ASSERT_NE(running.find(R"("paused":false)"), std::string::npos);
    // Copies the running document with its 14-character "paused":false replaced. The press's id
    // and cueID stay the same, so the store sees the same press paused or resumed rather than a
    // new one.
    auto with = [&](const char* paused) {
        std::string doc = running;
        doc.replace(doc.find(R"("paused":false)"), 14, paused);
        return doc;
    };
    f.put(with(R"("paused":true)"));
    EXPECT_TRUE(f.store->follow.paused);
    // Ten seconds while paused must not fire. After resuming, only the remaining 2000 ms count:
    // 1999 keeps cue 1 and the 2000th fires cue 2.
    f.timers->advance(std::chrono::seconds(10));
    EXPECT_EQ(pressed(f), kCue1);
    f.put(with(R"("paused":false)"));
    f.timers->advance(milliseconds(1999));
    EXPECT_EQ(pressed(f), kCue1);
    f.timers->advance(milliseconds(1));
    EXPECT_EQ(pressed(f), kCue2);
}

TEST(Follow, CancelledByEditsGesturesBlackoutAndStaleTimers) {
    struct Case {
        const char* name;
        std::function<void(LiveFixture&)> act;
    };
    const std::vector<Case> cases = {
        {"fixture edit",
         [](LiveFixture& f) {
             std::string doc = f.store->state.Patch;
             // "[110,0,0,0,0,0]" is 15 characters: head 1's values after cue 1 set its dimmer to
             // 110. Changing it to 111 is a fixture edit while the follow is running.
             doc.replace(doc.find("[110,0,0,0,0,0]"), 15, "[111,0,0,0,0,0]");
             f.put(doc);
         }},
        {"stack off",
         [](LiveFixture& f) {
             std::string doc = f.store->state.Patch;
             // Replaces the 16 characters of "stackAuto":true, turning the automatic stack off.
             doc.replace(doc.find(R"("stackAuto":true)"), 16, R"("stackAuto":false)");
             f.put(doc);
         }},
        {"performance move",
         [](LiveFixture& f) {
             auto begun = f.begin();
             auto t = member(begun.body(), "token");
             // The member comes back as raw JSON with its quotes, which are removed here.
             const std::string token = t.substr(1, t.size() - 2);
             auto w = f.gesture("move", token, 1, R"([{"attribute":"master","value":0.5}])");
             EXPECT_EQ(w.status(), 200) << w.body();
             EXPECT_EQ(f.gesture("end", token, 2).status(), 200);  // saved before the follow was due
         }},
        {"timeline starts",
         [](LiveFixture& f) {
             std::string doc = f.store->state.Patch;
             // Inserts just before the closing brace, adding a timeline and a timelinePlay that
             // starts it.
             doc.insert(doc.size() - 1, R"(,"timelines":[{"id":"ffffffff-0000-4000-8000-000000000001","name":"Intro",)"
                                        R"("loop":false,"clips":[]}],"timelinePlay":{"timelineID":)"
                                        R"("ffffffff-0000-4000-8000-000000000001","startedMs":1700000000000})");
             f.put(doc);
         }},
        {"live blackout",
         [](LiveFixture& f) { EXPECT_EQ(f.osc("POST", R"({"action":"blackout","value":1})").status(), 200); }},
        {"stale generation",
         [](LiveFixture& f) {
             // Holds the store mutex across both calls. The generation is read before the cancel,
             // so the later advance carries a generation the cancel has already replaced and must
             // do nothing.
             std::lock_guard<std::mutex> l(f.store->mu);
             const uint64_t generation = f.store->follow.generation;
             f.store->cancelFollowLocked();
             f.store->advanceFollowLocked(generation);  // a timer that lost the race to the lock
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        ASSERT_TRUE(f.store);
        // Every case starts the same way: a 1000 ms follow on cue 1, output armed (which the
        // blackout case needs), one timer pending, and 400 ms elapsed before the act.
        f.put(stack(R"(,"followMs":1000)", "", ""));
        f.arm();
        recall(f, kCue1);
        ASSERT_EQ(f.timers->pending(), 1u);
        f.timers->advance(milliseconds(400));
        c.act(f);
        // Five seconds is well past the 600 ms that were left. A cancelled follow neither fires
        // nor leaves a timer behind.
        f.timers->advance(std::chrono::seconds(5));
        EXPECT_EQ(pressed(f), kCue1);
        EXPECT_EQ(f.timers->pending(), 0u);
    }
}

TEST(Follow, NothingToFollow) {
    const std::string follow = R"(,"followMs":0)";
    struct Case {
        const char* name;
        std::string doc;
    } cases[] = {
        {"no automatic stack", stack(follow, "", "", R"("stackLoop":true)")},
        {"cue without a follow", stack("", "", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(c.doc);
        recall(f, kCue1);
        EXPECT_EQ(f.timers->pending(), 0u);
        f.timers->advance(std::chrono::seconds(1));
        EXPECT_EQ(pressed(f), kCue1);
    }
}

TEST(Follow, CueOrder) {
    // Builds a cue with only an identity and a cue number, which is all nextFollowCue needs here.
    auto numbered = [](const std::string& id, std::optional<double> number) {
        lightingCue c;
        c.ID = id;
        c.CueNumber = number;
        return c;
    };
    // Cues 1 and 2 have no number, and cue 3 has 0.5.
    const std::vector<lightingCue> listed = {numbered(kCue1, std::nullopt), numbered(kCue2, std::nullopt),
                                             numbered(kCue3, 0.5)};
    struct Case {
        std::string pressed;
        bool loop;
        const char* next;  // nullptr: follow ends
    } cases[] = {
        {kCue3, false, kCue1.c_str()},                            // 0.5 comes before the first (number 1)
        {upperCase(kCue1), false, kCue2.c_str()},                 // then list order
        {kCue2, false, nullptr},                                  // the last cue
        {kCue2, true, kCue3.c_str()},                             // wraps to the first in number order
        {"c1c1c1c1-0000-4000-8000-00000000000f", true, nullptr},  // not found
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pressed);
        // Calls nextFollowCue directly. It returns a pointer into listed, or nullptr when nothing
        // follows.
        const lightingCue* next = nextFollowCue(listed, c.pressed, c.loop);
        if (!c.next) {
            EXPECT_EQ(next, nullptr);
        } else {
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->ID, c.next);
        }
    }
    // Equal numbers keep list order.
    const std::vector<lightingCue> tied = {numbered(kCue1, 2.0), numbered(kCue2, 1.0), numbered(kCue3, 2.0)};
    ASSERT_NE(nextFollowCue(tied, kCue1, false), nullptr);
    // Cue 2 (number 1.0) comes first by number. Cues 1 and 3 share 2.0 and keep their list order,
    // so after cue 1 comes cue 3.
    EXPECT_EQ(nextFollowCue(tied, kCue1, false)->ID, kCue3);
}

}  // namespace
