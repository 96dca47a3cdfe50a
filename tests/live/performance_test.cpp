// Live gestures on the store: begin, move and end through the router, the
// 2 s lease driven by the manual clock, the single save at the end and every
// refusal of the endpoint.
#include "live_fixture.hpp"

namespace {

using namespace livetest;

// Builds one performance value that sets a fixture's dimmer. The fixture ID goes through quoted(),
// and the level is written as a bare integer, so the tests can send levels such as 256 or 300 and
// watch the endpoint refuse them.
std::string dimmer(const std::string& fixtureID, int level) {
    return R"({"fixtureID":)" + quoted(fixtureID) + R"(,"attribute":"dimmer","value":)" + std::to_string(level) + "}";
}

// member() returns a member's raw JSON text, so a string token arrives wrapped in quotes; dropping
// the first and last character leaves the bare token. For example, "abc" with its quotes (5
// characters) gives abc. Text of two characters or fewer gives an empty string, which also keeps
// substr from getting a wrapped length.
std::string tokenOf(const Answer& w) {
    auto t = member(w.body(), "token");
    return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
}

// Runs one whole gesture: begin, a move, a refused stale move, then end. The saved file and
// revision must stay unchanged until end, and end must raise the revision by exactly one.
TEST(PerformanceSession, MoveIsLiveUntilEndThenSavedOnce) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    // A snapshot of the file taken right after the put. Comparing against it later shows that
    // moves never write to disk.
    const std::string savedFile = readAll(f.statePath());
    const uint64_t revision = f.store->state.Revision;

    auto begun = f.begin();
    ASSERT_EQ(begun.status(), 200) << begun.body();
    EXPECT_EQ(begun.headers().get("Content-Type"), "application/json");
    const std::string token = tokenOf(begun);
    // The token must be 64 characters, all hex and all lower case; asciiLower leaving it unchanged
    // rules out upper-case letters.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(text::isHex(token) && text::asciiLower(token) == token);
    // The exact begin body: keys in ascending order, the current saved revision, sequence starting
    // at 0, and a trailing newline.
    EXPECT_EQ(begun.body(), R"({"active":true,"deviceId":")" + kDevice + R"(","revision":)" + std::to_string(revision) +
                                R"(,"sequence":0,"token":")" + token + "\"}\n");

    // Begin left the sequence at 0, so 1 is the first number above it and is accepted; the
    // response echoes it back as the new sequence.
    auto moved = f.gesture("move", token, 1, "[" + dimmer(kFix1, 128) + "]");
    ASSERT_EQ(moved.status(), 200) << moved.body();
    EXPECT_EQ(member(moved.body(), "sequence"), "1");

    // Frames and the state show the working copy; the saved revision and
    // file stay as they were.
    auto frames = f.call("GET", "/api/lighting/frames");
    // Frames come from the working copy but still report the saved revision, so a client can tell
    // a live look from a saved one.
    EXPECT_EQ(frames.headers().get("X-Performance-State"), "live");
    EXPECT_EQ(frames.headers().get("X-Lighting-Revision"), std::to_string(revision));
    // Slot 1 follows the move to 128, while slot 7 keeps 20, showing that only the addressed
    // fixture changed.
    EXPECT_EQ(f.slot(1), 128);
    EXPECT_EQ(f.slot(7), 20);
    auto read = f.call("GET", "/api/lighting");
    EXPECT_EQ(read.headers().get("X-Performance-State"), "live");
    EXPECT_EQ(member(read.body(), "revision"), std::to_string(revision));
    EXPECT_EQ(level(member(read.body(), "patch"), kFix1), 128);
    // The file must be byte-identical to the snapshot, because no save happens until the gesture
    // ends.
    EXPECT_EQ(readAll(f.statePath()), savedFile);

    // One controller at a time; a repeated sequence number is stale.
    EXPECT_EQ(f.begin().status(), 409);
    // Sequence 1 is not above the last accepted 1, so the move is refused and slot 1 keeps 128,
    // not 90.
    auto stale = f.gesture("move", token, 1, "[" + dimmer(kFix1, 90) + "]");
    EXPECT_EQ(stale.status(), 409);
    EXPECT_EQ(stale.body(), "Gesture expired or superseded; reconnect before editing\n");
    EXPECT_EQ(f.slot(1), 128);

    // End may carry its own values. They are applied before the single save, so kFix2's 64 is
    // saved together with the earlier move of kFix1.
    auto ended = f.gesture("end", token, 2, "[" + dimmer(kFix2, 64) + "]");
    ASSERT_EQ(ended.status(), 200) << ended.body();
    EXPECT_EQ(member(ended.body(), "active"), "false");
    // The whole gesture, with its move and its end values, adds only one to the revision.
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    // The end response's state member is the saved file's text, byte for byte.
    EXPECT_EQ(member(ended.body(), "state"), readAll(f.statePath()));
    EXPECT_EQ(level(f.store->state.Patch, kFix1), 128);
    EXPECT_EQ(level(f.store->state.Patch, kFix2), 64);
    // Once the session has ended, reads no longer carry the performance header.
    EXPECT_FALSE(f.call("GET", "/api/lighting").headers().has("X-Performance-State"));
    EXPECT_EQ(f.timers->pending(), 0u);  // the lease timer went with the session
}

// The lease is driven by the timer queue here and by the bare clock at the end of this test. The
// two paths differ: the timer fires and saves, while the clock-only path is noticed by the next
// request.
TEST(PerformanceSession, LeaseRunsOutTwoSecondsAfterTheLastCommand) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    const uint64_t revision = f.store->state.Revision;
    const std::string token = tokenOf(f.begin());
    // 1500 ms is short of the 2 s lease, so the session is still running and the move is accepted;
    // the move also restarts the lease.
    f.timers->advance(std::chrono::milliseconds(1500));
    ASSERT_EQ(f.gesture("move", token, 1, "[" + dimmer(kFix1, 200) + "]").status(), 200);

    // The move renewed the lease: 2 s from the move, not from the begin.
    f.timers->advance(std::chrono::milliseconds(1999));
    // 1999 ms after the move, which is 3499 ms after begin, the session is still live and nothing
    // has been saved.
    ASSERT_TRUE(f.store->performance);
    EXPECT_EQ(f.store->state.Revision, revision);
    // The last millisecond brings the time since the move to 2000 ms. The timer fires, and because
    // the move changed a level, the expiry saves: revision plus one and 200 in the file.
    f.timers->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(f.store->performance);
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    EXPECT_EQ(level(member(readAll(f.statePath()), "patch"), kFix1), 200);

    // The session behind this token is gone, so even sequence 2, which would be the next valid
    // number, is refused.
    auto late = f.gesture("move", token, 2, "[" + dimmer(kFix1, 10) + "]");
    EXPECT_EQ(late.status(), 409);
    EXPECT_EQ(late.body(), "Gesture expired or superseded; reconnect before editing\n");

    // A session that changed nothing ends without a save; a request after
    // the expiry finds it ended even before its timer ran.
    const std::string idle = tokenOf(f.begin());
    // Only the clock moves, not the timer queue, so the lease timer has not run when the following
    // request arrives.
    f.clock->advance(std::chrono::seconds(2));
    // The read compares the clock against the lease and ends the idle session itself. Nothing
    // changed during that session, so the revision stays at revision plus one from the earlier
    // expiry.
    EXPECT_FALSE(f.call("GET", "/api/lighting").headers().has("X-Performance-State"));
    EXPECT_FALSE(f.store->performance);
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    EXPECT_EQ(f.timers->fireDue(), 0);  // the stopped timer does not fire
    // The idle token died with its session, so even its first end is refused.
    EXPECT_EQ(f.gesture("end", idle, 1).status(), 409);
}

// An end sent as the first command, with no values, finishes the session without saving.
TEST(PerformanceSession, EndWithoutValuesKeepsTheRevision) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    const uint64_t revision = f.store->state.Revision;
    auto ended = f.gesture("end", tokenOf(f.begin()), 1);
    ASSERT_EQ(ended.status(), 200);
    // Ascending key order puts "active" first, so the first 16 characters are the same for any
    // finished session.
    EXPECT_EQ(ended.body().substr(0, 16), R"({"active":false,)");
    EXPECT_EQ(f.store->state.Revision, revision);
}

// Every refusal of the endpoint, each from a fresh store with a running
// session whose token is known.
TEST(PerformanceSession, Refusals) {
    // Each case builds its request from a fresh fixture that already has a running session, plus
    // that session's token. The expected text omits the trailing newline, which the loop adds.
    struct Case {
        const char* name;
        std::function<Answer(LiveFixture&, const std::string& token)> request;
        int status;
        std::string text;
    };
    // A deviceId member for bodies written by hand through perf(). It is joined into each raw
    // command after an opening brace.
    const std::string dev = R"("deviceId":")" + kDevice + R"(")";
    // Builds a values array of n identical master values; the case below uses it to go past the
    // number of values the endpoint accepts.
    auto big = [](int n) {
        std::vector<std::string> v(n, R"({"attribute":"master","value":0.5})");
        return "[" + join(v) + "]";
    };
    // The cases run from the HTTP method, through body parsing (400), device and session checks
    // (409), the action name, server faults (500/503), and finally the checks on each value (400).
    const std::vector<Case> cases = {
        {"get", [](LiveFixture& f, auto&) { return f.call("GET", "/api/lighting/performance"); }, 405,
         "Use POST for performance controls"},
        {"content type",
         [&](LiveFixture& f, auto&) {
             // The content type here is application/json with a charset parameter added, and the
             // endpoint still refuses the body as an invalid command.
             return f.call("POST", "/api/lighting/performance", "{" + dev + R"(,"action":"begin"})",
                           {{"Content-Type", "application/json; charset=utf-8"}});
         },
         400, "Invalid performance command"},
        {"unknown key", [&](LiveFixture& f, auto&) { return f.perf("{" + dev + R"(,"action":"begin","x":1})"); }, 400,
         "Invalid performance command"},
        {"unknown value key",
         [&](LiveFixture& f, auto& t) {
             // An unknown member inside a value, here "fade", is refused by the parser with the
             // same message as an unknown top-level key.
             return f.gesture("move", t, 1, R"([{"attribute":"master","value":1,"fade":2}])");
         },
         400, "Invalid performance command"},
        {"trailing data", [&](LiveFixture& f, auto&) { return f.perf("{" + dev + R"(,"action":"begin"} {})"); }, 400,
         "Invalid performance command"},
        {"negative sequence",
         [&](LiveFixture& f, auto& t) {
             // A negative sequence fails at parsing with 400, before any staleness check could
             // answer 409.
             return f.perf("{" + dev + R"(,"action":"move","token":")" + t + R"(","sequence":-1})");
         },
         400, "Invalid performance command"},
        {"1025 values", [&](LiveFixture& f, auto& t) { return f.gesture("move", t, 1, big(1025)); }, 400,
         "Invalid performance command"},
        {"body over 128 KiB",
         [&](LiveFixture& f, auto& t) {
             // 131072 spaces alone make the body larger than 128 KiB, so it is refused even though
             // its JSON is well formed.
             return f.perf("{" + dev + R"(,"action":"move","token":")" + t + R"(","sequence":1,"values":[)" +
                           std::string(131072, ' ') + "]}");
         },
         400, "Invalid performance command"},
        {"device",
         [](LiveFixture& f, auto&) {
             // A deviceId other than kDevice is refused with 409 before any session logic runs.
             return f.perf(R"({"deviceId":"ffffffffffffffffffffffffffffffff","action":"begin"})");
         },
         409, "Wrong device identity"},
        {"second begin", [](LiveFixture& f, auto&) { return f.begin(); }, 409,
         "Another controller is performing or the show changed; reload before editing"},
        {"begin on an old revision",
         [&](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             // This begin and the three after it first end the running session with sequence 1, so
             // any refusal comes from the begin itself rather than a busy controller. Revision 0
             // is older than the saved show.
             return f.perf("{" + dev + R"(,"action":"begin","revision":0})");
         },
         409, "Another controller is performing or the show changed; reload before editing"},
        {"begin with a token",
         [&](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             // A begin carrying a token, a sequence or values is refused with the same busy
             // message as a stale revision.
             return f.perf("{" + dev + R"(,"action":"begin","revision":1,"token":")" + t + "\"}");
         },
         409, "Another controller is performing or the show changed; reload before editing"},
        {"begin with a sequence",
         [&](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             return f.perf("{" + dev + R"(,"action":"begin","revision":1,"sequence":3})");
         },
         409, "Another controller is performing or the show changed; reload before editing"},
        {"begin with values",
         [&](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             return f.perf("{" + dev +
                           R"(,"action":"begin","revision":1,"values":[{"attribute":"master","value":1}]})");
         },
         409, "Another controller is performing or the show changed; reload before editing"},
        {"token", [](LiveFixture& f, auto&) { return f.gesture("move", std::string(64, 'a'), 1); }, 409,
         "Gesture expired or superseded; reconnect before editing"},
        {"sequence not above", [](LiveFixture& f, auto& t) { return f.gesture("move", t, 0); }, 409,
         "Gesture expired or superseded; reconnect before editing"},
        {"sequence beyond 2^53-1", [](LiveFixture& f, auto& t) { return f.gesture("move", t, 9007199254740992ull); },
         409, "Gesture expired or superseded; reconnect before editing"},
        {"no session",
         [](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             // The end at sequence 1 closed the session, so a following move at sequence 2 finds
             // no session to continue.
             return f.gesture("move", t, 2);
         },
         409, "Gesture expired or superseded; reconnect before editing"},
        {"action", [](LiveFixture& f, auto& t) { return f.gesture("pause", t, 1); }, 400, "Unknown performance action"},
        {"random source",
         [](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             // The store draws new tokens from randomSource. When that fails, begin answers 500
             // instead of starting a session without a token.
             f.store->randomSource = [](size_t) -> Result<std::string> { return Error("no entropy"); };
             return f.begin();
         },
         500, "Performance session unavailable"},
        {"storage fault",
         [](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             // While the output storage fault flag is set, begin is refused with 503 and its own
             // message.
             f.store->outputStorageFault = true;
             return f.begin();
         },
         503, "Last look was not saved; reconnect and save after storage recovers"},
        {"save fails at expiry",
         [](LiveFixture& f, auto& t) {
             // The move changes a level, so the expiry has to save, and failWrite makes that save
             // fail. Because only the clock advanced, the expiry is handled on the next request,
             // and that begin reports the failed save.
             EXPECT_EQ(f.gesture("move", t, 1, "[" + dimmer(kFix1, 1) + "]").status(), 200);
             f.failWrite = true;
             f.clock->advance(std::chrono::seconds(2));
             return f.begin();
         },
         503, "Lighting save was not confirmed; reconnect before editing"},
        {"repeated value",
         [](LiveFixture& f, auto& t) {
             // Fixture identities are compared ignoring letter case, so the upper-case kFix1 names
             // the same fixture and counts as a repeat.
             return f.gesture("move", t, 1, "[" + dimmer(kFix1, 1) + "," + dimmer(upperCase(kFix1), 2) + "]");
         },
         400, "Invalid or repeated performance value"},
        {"strobe",
         [](LiveFixture& f, auto& t) {
             // Strobe is not among the accepted fixture attributes.
             return f.gesture("move", t, 1, R"([{"fixtureID":")" + kFix1 + R"(","attribute":"strobe","value":1}])");
         },
         400, "Unsupported fixture control or level"},
        {"fractional level",
         [](LiveFixture& f, auto& t) {
             // Fixture levels must be whole numbers, so 12.5 is refused even though it is in
             // range.
             return f.gesture("move", t, 1, R"([{"fixtureID":")" + kFix1 + R"(","attribute":"dimmer","value":12.5}])");
         },
         400, "Unsupported fixture control or level"},
        {"level 256", [](LiveFixture& f, auto& t) { return f.gesture("move", t, 1, "[" + dimmer(kFix1, 256) + "]"); },
         400, "Unsupported fixture control or level"},
        {"master 1.5",
         [](LiveFixture& f, auto& t) { return f.gesture("move", t, 1, R"([{"attribute":"master","value":1.5}])"); },
         400, "Unsupported fixture control or level"},
        {"fixture not a UUID",
         [](LiveFixture& f, auto& t) { return f.gesture("move", t, 1, "[" + dimmer("head-1", 1) + "]"); }, 400,
         "Unsupported fixture control or level"},
        {"no white channel",
         [](LiveFixture& f, auto& t) {
             // White is an accepted attribute, but this fixture has no white channel, which gives
             // the "missing" message instead of "unsupported".
             return f.gesture("move", t, 1, R"([{"fixtureID":")" + kFix1 + R"(","attribute":"white","value":1}])");
         },
         400, "Fixture control is missing; reload before editing"},
        {"unknown fixture",
         [](LiveFixture& f, auto& t) { return f.gesture("move", t, 1, "[" + dimmer(kFix3, 1) + "]"); }, 400,
         "Fixture control is missing; reload before editing"},
        {"rate scale 0.05",
         [](LiveFixture& f, auto& t) {
             // A rate scale of 0.05 is outside what the effect control accepts.
             return f.gesture("move", t, 1,
                              R"([{"effectID":")" + kEffect + R"(","attribute":"rateScale","value":0.05}])");
         },
         400, "Effect control is missing or unsupported"},
        {"unknown effect",
         [](LiveFixture& f, auto& t) {
             // A fixture ID used as an effectID does not match any effect.
             return f.gesture("move", t, 1,
                              R"([{"effectID":")" + kFix1 + R"(","attribute":"depthScale","value":0.5}])");
         },
         400, "Effect control is missing or unsupported"},
        {"working copy fails validation",
         [&](LiveFixture& f, auto& t) {
             (void)f.gesture("end", t, 1);
             // A saved show that no longer validates (put in place behind the
             // store's back): the move reports the validator's message.
             f.store->state.Patch = show({fixture(kFix1, 1, {1, 2, 3, 4, 5, 6})}, {}, R"("stackAuto":1)");
             // Begin still succeeds on the invalid saved show, because this show is only checked
             // when a move builds the working copy.
             auto again = f.begin();
             return f.gesture("move", tokenOf(again), 1, "[" + dimmer(kFix1, 9) + "]");
         },
         400, "invalid cue stack setting"},
    };
    // A fresh fixture for each case, so faults, ended sessions and swapped patches never carry
    // over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(twoHeads());
        const std::string token = tokenOf(f.begin());
        ASSERT_EQ(token.size(), 64u);
        auto w = c.request(f, token);
        EXPECT_EQ(w.status(), c.status) << w.body();
        // Every refusal body is the plain message followed by a newline.
        EXPECT_EQ(w.body(), c.text + "\n");
        // Allow is set only on the 405 answer, and it names POST.
        EXPECT_EQ(w.headers().get("Allow"), c.status == 405 ? "POST" : "");
        // A refused move leaves the session and its sequence as they were.
        if (f.store->performance && c.status != 405) {
            // The check is guarded because some cases end or expire the session; where it still
            // runs, a refusal must leave the sequence at begin's 0.
            EXPECT_EQ(f.store->performance->sequence, 0u);
        }
    }
}

// The rules alone, without a response writer: each command against a store
// with a running session reports its outcome and final message, and a
// refusal leaves the session's sequence where it was.
TEST(PerformanceRules, OutcomeOfEachCommand) {
    using enum performanceOutcome;
    // Each case builds a command from the fixture and token, and names the outcome and message
    // performLocked must return.
    struct Case {
        const char* name;
        std::function<performanceCommand(LiveFixture&, const std::string& token)> command;
        performanceResult want;
    };
    // Fills performanceCommand in field order: device, action, revision 0, token, sequence,
    // values. Cases that need a revision set it afterwards.
    auto cmd = [](std::string action, std::string token, uint64_t sequence, std::vector<performanceValue> values = {}) {
        return performanceCommand{kDevice, std::move(action), 0, std::move(token), sequence, std::move(values)};
    };
    // A dimmer of 40 on kFix1, with an empty effect ID.
    const performanceValue dim{kFix1, "", "dimmer", 40};
    const std::vector<Case> cases = {
        {"move", [&](auto&, auto& t) { return cmd("move", t, 1, {dim}); }, {continuing, ""}},
        {"end", [&](auto&, auto& t) { return cmd("end", t, 1, {dim}); }, {finished, ""}},
        {"other device",
         [&](auto&, auto& t) {
             // The device is replaced by a different 32-character ID, so the check is against
             // kDevice.
             auto c = cmd("move", t, 1);
             c.deviceID = std::string(32, 'f');
             return c;
         },
         {wrongDevice, "Wrong device identity"}},
        {"second begin",
         [&](LiveFixture& f, auto&) {
             // The begin uses the current saved revision, so the running session is the only
             // reason for the busy answer.
             auto c = cmd("begin", "", 0);
             c.revision = f.store->state.Revision;
             return c;
         },
         {busy, "Another controller is performing or the show changed; reload before editing"}},
        {"stale token",
         [&](auto&, auto&) { return cmd("move", std::string(64, 'a'), 1); },
         {superseded, "Gesture expired or superseded; reconnect before editing"}},
        {"replayed sequence",
         [&](auto&, auto& t) { return cmd("move", t, 0); },
         {superseded, "Gesture expired or superseded; reconnect before editing"}},
        {"unknown action",
         [&](auto&, auto& t) { return cmd("pause", t, 1); },
         {unknownAction, "Unknown performance action"}},
        {"level out of range",
         [&](auto&, auto& t) {
             // 300 is above the dimmer range that the endpoint also refused at 256.
             return cmd("move", t, 1, {{kFix1, "", "dimmer", 300}});
         },
         {valuesRefused, "Unsupported fixture control or level"}},
        {"storage fault",
         [&](LiveFixture& f, auto& t) {
             // With the storage fault flag set, even a move on a running session reports
             // lookUnsaved.
             f.store->outputStorageFault = true;
             return cmd("move", t, 1, {dim});
         },
         {lookUnsaved, "Last look was not saved; reconnect and save after storage recovers"}},
        {"save fails at the end",
         [&](LiveFixture& f, auto& t) {
             // The end applies dim and tries to save, and failWrite turns that save into
             // saveFailed.
             f.failWrite = true;
             return cmd("end", t, 1, {dim});
         },
         {saveFailed, "Lighting save was not confirmed; reconnect before editing"}},
        {"no random token",
         [&](LiveFixture& f, auto& t) {
             // Dropping the session directly lets this begin get as far as token generation, where
             // the failing random source stops it.
             f.store->performance.reset();
             f.store->randomSource = [](size_t) -> Result<std::string> { return Error("no entropy"); };
             auto c = cmd("begin", "", 0);
             c.revision = f.store->state.Revision;
             return c;
         },
         {sessionUnavailable, "Performance session unavailable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(twoHeads());
        const std::string token = tokenOf(f.begin());
        const performanceCommand command = c.command(f, token);
        // performLocked expects the caller to hold the store's mutex; the guard is held for the
        // call and the checks after it.
        std::lock_guard<std::mutex> l(f.store->mu);
        const performanceResult got = f.store->performLocked(command);
        // The outcomes are compared as int so gtest can print them when they differ.
        EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.want.outcome)) << got.message;
        EXPECT_EQ(got.message, c.want.message);
        // Only continuing and finished count as accepted; every other outcome must leave the
        // sequence alone.
        const bool refused = c.want.outcome != continuing && c.want.outcome != finished;
        if (refused && f.store->performance) {
            EXPECT_EQ(f.store->performance->sequence, 0u);
        }
    }
}

}  // namespace

namespace {

// Effect JSON for a running 1 Hz sine on kFix1's dimmer at depth 50. Extra members, such as a
// rateScale, are appended before the closing brace.
std::string effect(const std::string& id, const std::string& extra = "") {
    return R"({"id":)" + quoted(id) +
           R"(,"name":"Pulse","waveform":"sine","attribute":"dimmer","rateHz":1,"depth":50,)"
           R"("phaseSpread":0,"fanMode":"linear","fixtureIDs":[")" +
           kFix1 + R"("],"running":true)" + (extra.empty() ? "" : "," + extra) + "}";
}

// The speed fader of a running effect: the light stays where the wave had
// it and goes on at the new speed, live and once saved.
TEST(PerformanceSession, SpeedFaderKeepsTheEffectWhereItIs) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    // kFix1's dimmer sits at 200 before the effect acts on it.
    f.put(show({fixture(kFix1, 1, {200, 0, 0, 0, 0, 0})}, {}, R"("effects":[)" + effect(kEffect) + "]"));
    // A quarter into its 61st cycle, the 1 Hz sine at depth 50 holds 200 at 150.
    f.clock->advance(std::chrono::milliseconds(60250));
    ASSERT_EQ(f.slot(1), 150);
    const std::string token = tokenOf(f.begin());
    // Sends one rateScale value for kEffect with the given action and sequence, writing the double
    // through json::formatNumber.
    auto scale = [&](uint64_t sequence, const char* action, double value) {
        return f.gesture(
            action, token, sequence,
            R"([{"effectID":")" + kEffect + R"(","attribute":"rateScale","value":)" + json::formatNumber(value) + "}]");
    };
    // Changing the speed, to 1.5 and then to 3, leaves the output at 150; the phase carries on
    // rather than jumping.
    ASSERT_EQ(scale(1, "move", 1.5).status(), 200);
    EXPECT_EQ(f.slot(1), 150);
    ASSERT_EQ(scale(2, "move", 3).status(), 200);
    EXPECT_EQ(f.slot(1), 150);
    // At 3 Hz a quarter cycle later the wave is at its top.
    f.clock->advance(std::chrono::microseconds(83333));
    // 83333 µs is a quarter of the 333 ms cycle at 3 Hz, so the sine moves from its midpoint at
    // 150 to its top at 200.
    EXPECT_EQ(f.slot(1), 200);
    // End saves the rate scale of 1.5 while keeping the effect's current phase.
    ASSERT_EQ(scale(3, "end", 1.5).status(), 200);
    EXPECT_EQ(f.slot(1), 200) << "the save keeps the phase too";
    f.clock->advance(std::chrono::microseconds(333333));  // half a cycle at 1.5 Hz
    // Half a cycle after the top, the sine is at its bottom, 100, the same distance below 150 as
    // the top is above it.
    EXPECT_EQ(f.slot(1), 100);
}

// applyPerformanceValues applies a list of values to a show's JSON text and returns the new text,
// or an error.
TEST(PerformanceValues, MasterFixturesAndEffectsInOneCommand) {
    const std::string doc = show({fixture(kFix1, 1, {10, 1, 2, 3, 4, 5}), fixture(kFix2, 7, {20, 0, 0, 0, 0, 0})}, {},
                                 R"("effects":[)" + effect(kEffect, R"("rateScale":1)") + "]");
    // kFix1 starts at {10,1,2,3,4,5}. Red goes to 200 at index 1 and pan to 0 at index 4, which
    // gives {10,200,2,3,0,5}; master carries no IDs.
    auto out =
        applyPerformanceValues(doc, {{"", "", "master", 0.25},
                                     {upperCase(kFix1), "", "red", 200},  // identities match ignoring letter case
                                     {kFix1, "", "pan", 0},
                                     {"", upperCase(kEffect), "rateScale", 2},
                                     {"", kEffect, "depthScale", 0.5}});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(member(*out, "master"), "0.25");
    EXPECT_EQ(valuesOf(*out, kFix1), (std::vector<int64_t>{10, 200, 2, 3, 0, 5}));
    // kFix2 had no values in the list and keeps all its levels.
    EXPECT_EQ(valuesOf(*out, kFix2), (std::vector<int64_t>{20, 0, 0, 0, 0, 0}));
    const std::string effectsText = member(*out, "effects");
    auto effects = json::parse(effectsText);
    ASSERT_TRUE(effects.ok());
    // The raw text "2" shows the scale is written as an integer, with no decimal point.
    EXPECT_EQ(effects->root().at(0).get("rateScale").raw(), "2");
    EXPECT_EQ(effects->root().at(0).get("depthScale").raw(), "0.5");
    // Re-encoded objects list their members in ascending key order.
    EXPECT_LT(out->find(R"("cues")"), out->find(R"("effects")"));
    // The same ascending order puts effects before fixtures and fixtures before master.
    EXPECT_LT(out->find(R"("effects")"), out->find(R"("fixtures")"));
    EXPECT_LT(out->find(R"("fixtures")"), out->find(R"("master")"));
    const std::string fixtures = member(*out, "fixtures");
    // Fixture objects are re-encoded in key order too, so "address" comes first.
    EXPECT_EQ(fixtures.substr(0, 13), R"([{"address":1)");
    // validateLightingPatch returns nothing on success, so the edited show still validates.
    EXPECT_FALSE(validateLightingPatch(*out));
}

TEST(PerformanceValues, DocumentLayoutAndUntouchedMembers) {
    // White space, strings holding brackets, quotes and escapes, and a
    // member whose key is written with an escape: the untouched members come
    // out as the same JSON, compacted, and the level lands on the fixture.
    const std::string name = R"("Head \"}]{[\\ one")";
    // Pretty-printed JSON with extra spaces and newlines. Its fixture name holds an escaped quote,
    // a backslash and brackets, to test that the text around the edit survives.
    const std::string pretty = "{\n  \"fixtures\" : [ " +
                               edited(fixture(kFix1, 1, {1, 2, 3, 4, 5, 6}), "\"Head\"", name) +
                               " ],\n  \"cues\":[],\"groups\":[ ],\"presets\":[],\"pilotPages\":[],\n"
                               "  \"stackAuto\" : true , \"master\" : 0.5 }\n";
    // Precondition: the input itself validates, so any later failure comes from the edit.
    ASSERT_FALSE(validateLightingPatch(pretty)) << validateLightingPatch(pretty)->message();
    auto out = applyPerformanceValues(pretty, {{kFix1, "", "green", 99}});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(valuesOf(*out, kFix1), (std::vector<int64_t>{1, 2, 99, 4, 5, 6}));
    // The tricky name comes out with its escapes unchanged; the brackets inside the string did not
    // confuse the edit.
    EXPECT_NE(out->find(R"("name":"Head \"}]{[\\ one")"), std::string::npos) << *out;
    // The untouched top-level members come out compacted and in ascending key order.
    EXPECT_NE(out->find(R"("master":0.5,"pilotPages":[],"presets":[],"stackAuto":true})"), std::string::npos) << *out;
    EXPECT_EQ(out->find('\n'), std::string::npos);
    EXPECT_EQ(std::count(out->begin(), out->end(), ' '), 3);  // two in the fixture's name, one in its profile's

    const std::string escapedKey = show({fixture(kFix1, 1, {1, 2, 3, 4, 5, 6})}, {}, R"("\u006daster":1)");
    ASSERT_FALSE(validateLightingPatch(escapedKey));
    auto viaParser = applyPerformanceValues(escapedKey, {{"", "", "master", 0.25}});
    ASSERT_TRUE(viaParser.ok()) << viaParser.error().message();
    EXPECT_EQ(member(*viaParser, "master"), "0.25");
}

TEST(PerformanceSession, FailedSaveKeepsTheLookUnsavedUntilTheShowIsSaved) {
    // A failed end save leaves the look live but unsaved until some later save of the show
    // succeeds.
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    const uint64_t revision = f.store->state.Revision;
    const std::string savedFile = readAll(f.statePath());
    const std::string token = tokenOf(f.begin());
    ASSERT_EQ(f.gesture("move", token, 1, "[" + dimmer(kFix1, 99) + "]").status(), 200);
    // failWrite makes the end's save fail, and the file must keep its earlier content.
    f.failWrite = true;
    auto ended = f.gesture("end", token, 2);
    EXPECT_EQ(ended.status(), 503);
    EXPECT_EQ(ended.body(), "Lighting save was not confirmed; reconnect before editing\n");
    EXPECT_EQ(readAll(f.statePath()), savedFile);
    ASSERT_TRUE(f.store->performanceUnsaved);

    // The failed look stays the live one and says so.
    f.failWrite = false;
    // With writes working again, the failed look is still the live one: reads say "unsaved" and
    // show 99, and the output holds 99 too.
    auto read = f.call("GET", "/api/lighting");
    EXPECT_EQ(read.headers().get("X-Performance-State"), "unsaved");
    EXPECT_EQ(level(member(read.body(), "patch"), kFix1), 99);
    EXPECT_EQ(f.slot(1), 99);
    // A new begin is refused while an unsaved look stands.
    auto refused = f.begin();
    EXPECT_EQ(refused.status(), 503);
    EXPECT_EQ(refused.body(), "Last look was not saved; reconnect and save after storage recovers\n");

    // A successful save of the show by any means drops it.
    f.put(twoHeads());
    // The put saves the show, which clears the unsaved flag and raises the revision by one. The
    // failed end had not raised it, and slot 1 returns to the saved 10.
    EXPECT_FALSE(f.store->performanceUnsaved);
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    EXPECT_FALSE(f.call("GET", "/api/lighting").headers().has("X-Performance-State"));
    EXPECT_EQ(f.slot(1), 10);
}

TEST(PerformanceSession, LookThatReachedTheFileIsTheSavedStateEvenWhenTheFolderSyncFails) {
    // Here the write reaches the file but the folder sync fails. The look becomes the saved state,
    // and what remains is only the pending durability.
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    const uint64_t revision = f.store->state.Revision;
    const std::string token = tokenOf(f.begin());
    ASSERT_EQ(f.gesture("move", token, 1, "[" + dimmer(kFix1, 77) + "]").status(), 200);
    // failSync makes the step after the file write fail, so the end still answers 503.
    f.failSync = true;
    auto ended = f.gesture("end", token, 2);
    EXPECT_EQ(ended.status(), 503);
    EXPECT_EQ(ended.body(), "Lighting save was not confirmed; reconnect before editing\n");
    // The file holds the look: it is the saved state, not an unsaved copy;
    // the storage flags track its durability.
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    // The file holds 77, and the revision is one higher; the unsaved flag stays clear because the
    // file does hold the look.
    EXPECT_EQ(level(member(readAll(f.statePath()), "patch"), kFix1), 77);
    EXPECT_FALSE(f.store->performanceUnsaved);
    // The pending durability blocks a new begin with 503 until the sync works again.
    EXPECT_TRUE(f.store->durabilityPending);
    EXPECT_EQ(f.begin().status(), 503);
    f.failSync = false;
    // With the sync working, a read answers 200 without a performance header, and the next begin
    // is accepted.
    auto read = f.call("GET", "/api/lighting");
    EXPECT_EQ(read.status(), 200);
    EXPECT_FALSE(read.headers().has("X-Performance-State"));
    EXPECT_EQ(f.begin().status(), 200);
}

TEST(PerformanceSession, ArmedOutputTakesValueMovesButNotABrokenFootprint) {
    // With the output armed, moves and end are still accepted, and the output stays armed after
    // the save.
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    f.arm();
    std::string token = tokenOf(f.begin());
    auto moved = f.gesture("move", token, 1, "[" + dimmer(kFix1, 180) + "]");
    EXPECT_EQ(moved.status(), 200) << moved.body();
    ASSERT_EQ(f.gesture("end", token, 2).status(), 200);
    EXPECT_TRUE(f.store->outputArmed);
    EXPECT_EQ(level(f.store->state.Patch, kFix1), 180);

    // A saved show whose routed universe no longer has a footprint (put in
    // place behind the store's back): the armed check reports it.
    f.store->state.Patch = show({fixture(kFix1, 1, {0, 0, 0, 0, 0, 0}), fixture(kFix2, 1, {0}, {"dimmer"}, 2)});
    // Output route 0 is pointed at universe 2 while the patch built with 2 is in place, so this
    // begin is accepted.
    f.store->outputRoutes[0].Universe = 2;
    token = tokenOf(f.begin());
    // After begin, the patch is swapped for one built with 3 instead of 2. The move's armed check
    // then finds no fixtures on routed universe 2 and answers 409 with that universe's number.
    f.store->state.Patch = show({fixture(kFix1, 1, {0, 0, 0, 0, 0, 0}), fixture(kFix2, 1, {0}, {"dimmer"}, 3)});
    auto refused = f.gesture("move", token, 1, "[" + dimmer(kFix1, 5) + "]");
    EXPECT_EQ(refused.status(), 409);
    EXPECT_EQ(refused.body(), "routed universe 2 has no fixtures\n");
}

}  // namespace
