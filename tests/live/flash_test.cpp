// The flash pulse through "/api/playback/flash", read back on the frames
// route: the 750 ms lease, the 10 s limit and every refusal.
#include "live_fixture.hpp"

namespace {

using namespace livetest;
using std::chrono::milliseconds;

// Renewals keep the 750 ms lease alive, but the pulse still ends exactly 10 s after the begin. At
// 9.5 s + 499 ms output is still full, and one more millisecond restores the stored levels of 10
// and 20.
TEST(Flash, RenewedEvery500msHoldsUntilTenSecondsAfterTheBegin) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    ASSERT_EQ(f.slot(1), 10);
    // kFix2 is sent upper-cased and slot 7 still goes to full, so fixture IDs are matched ignoring
    // case.
    auto begun = f.flash("begin", kToken1, {kFix1, upperCase(kFix2)});
    ASSERT_EQ(begun.status(), 204) << begun.body();
    EXPECT_EQ(begun.body(), "");
    EXPECT_EQ(f.slot(1), 255);
    EXPECT_EQ(f.slot(7), 255);
    EXPECT_EQ(f.slot(2), 0);  // only intensity channels go to full

    // Steps 1 to 19 put the clock at 0.5 s to 9.5 s. Each level check comes before that step's
    // renewal, so it shows the previous lease still holding after 500 ms.
    for (int step = 1; step < 20; ++step) {  // renewals at 0.5 s .. 9.5 s
        SCOPED_TRACE(step);
        f.clock->advance(milliseconds(500));
        ASSERT_EQ(f.slot(1), 255);
        auto renewed = f.flash("renew", kToken1);
        ASSERT_EQ(renewed.status(), 204) << renewed.body();
    }
    f.clock->advance(milliseconds(499));
    EXPECT_EQ(f.slot(1), 255);
    f.clock->advance(milliseconds(1));  // 10 s after the begin
    EXPECT_EQ(f.slot(1), 10);
    EXPECT_EQ(f.slot(7), 20);
    // Past the 10 s limit, a renew is refused with a different text from a lapsed lease, and
    // output stays at the stored level.
    auto over = f.flash("renew", kToken1);
    EXPECT_EQ(over.status(), 409);
    EXPECT_EQ(over.body(), "release and press again\n");
    EXPECT_EQ(f.slot(1), 10);
    // Pressing again starts a new pulse.
    EXPECT_EQ(f.flash("begin", kToken1, {kFix1}).status(), 204);
    EXPECT_EQ(f.slot(1), 255);
}

TEST(Flash, EndsSevenHundredFiftyMillisecondsAfterTheLastRenewal) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    ASSERT_EQ(f.flash("begin", kToken1, {kFix1}).status(), 204);
    f.clock->advance(milliseconds(500));
    ASSERT_EQ(f.flash("renew", kToken1).status(), 204);
    // The renew at 500 ms moves the end to 1250 ms, so at 1249 ms slot 1 is still full and at 1250
    // ms it drops back to 10.
    f.clock->advance(milliseconds(749));
    EXPECT_EQ(f.slot(1), 255);
    EXPECT_EQ(f.slot(7), 20);  // not selected
    f.clock->advance(milliseconds(1));
    EXPECT_EQ(f.slot(1), 10);
    auto late = f.flash("renew", kToken1);
    EXPECT_EQ(late.status(), 409);
    EXPECT_EQ(late.body(), "flash expired; release and press again\n");

    // Another controller may press once the first has lapsed.
    EXPECT_EQ(f.flash("begin", kToken2, {kFix2}).status(), 204);
    EXPECT_EQ(f.slot(7), 255);
    // An end with a token that is not the pulse's changes nothing.
    EXPECT_EQ(f.flash("end", kToken1).status(), 204);
    EXPECT_EQ(f.slot(7), 255);
    // The token is matched ignoring case, so the upper-cased kToken2 ends its pulse and slot 7
    // returns to its stored 20.
    EXPECT_EQ(f.flash("end", upperCase(kToken2)).status(), 204);
    EXPECT_EQ(f.slot(7), 20);
}

TEST(Flash, Refusals) {
    struct Case {
        const char* name;
        std::function<Answer(LiveFixture&)> request;
        int status;
        std::string text;
    };
    const std::string dev = R"("deviceId":")" + kDevice + R"(")";
    std::vector<std::string> many;
    // 513 copies of one ID get the count refusal rather than the duplicate one, so the count is
    // checked first.
    for (int i = 0; i < 513; ++i) many.push_back(kFix1);
    const std::vector<Case> cases = {
        {"get", [](LiveFixture& f) { return f.call("GET", "/api/playback/flash"); }, 405, "Expected flash command"},
        {"content type",
         [&](LiveFixture& f) {
             return f.call("POST", "/api/playback/flash", "{" + dev + "}", {{"Content-Type", "text/plain"}});
         },
         400, "Expected flash command"},
        {"malformed", [](LiveFixture& f) { return f.call("POST", "/api/playback/flash", "{\"deviceId\":"); }, 400,
         "Expected flash command"},
        {"wrong type",
         [&](LiveFixture& f) { return f.call("POST", "/api/playback/flash", "{" + dev + R"(,"fixtureIDs":"all"})"); },
         400, "Expected flash command"},
        {"device",
         [](LiveFixture& f) {
             // A device ID other than kDevice is refused even for an end.
             return f.call(
                 "POST", "/api/playback/flash",
                 R"({"deviceId":"ffffffffffffffffffffffffffffffff","token":")" + kToken1 + R"(","action":"end"})");
         },
         409, "Wrong device identity"},
        {"blackout",
         [](LiveFixture& f) {
             // A blackout sent through "/api/output" after arming inhibits a later begin.
             f.arm();
             EXPECT_EQ(
                 f.call("POST", "/api/output", R"({"deviceId":")" + kDevice + R"(","action":"blackout"})").status(),
                 200);
             return f.flash("begin", kToken1, {kFix1});
         },
         409, "Flash inhibited"},
        {"storage fault",
         [](LiveFixture& f) {
             // A storage fault inhibits a renew as well as a begin.
             f.store->outputStorageFault = true;
             return f.flash("renew", kToken1);
         },
         409, "Flash inhibited"},
        {"durability pending",
         [](LiveFixture& f) {
             f.store->durabilityPending = true;
             return f.flash("begin", kToken1, {kFix1});
         },
         409, "Flash inhibited"},
        {"end while inhibited",
         [](LiveFixture& f) {
             // An end is still accepted while flash is inhibited, so releasing is not blocked by
             // the fault.
             f.store->outputStorageFault = true;
             return f.flash("end", kToken1);
         },
         204, ""},
        {"token", [](LiveFixture& f) { return f.flash("begin", "controller-1", {kFix1}); }, 409,
         "invalid flash identity"},
        {"held",
         [](LiveFixture& f) {
             EXPECT_EQ(f.flash("begin", kToken1, {kFix1}).status(), 204);
             return f.flash("begin", kToken2, {kFix2});
         },
         409, "another flash is held"},
        {"held by the same token",
         [](LiveFixture& f) {
             // A second begin from the holder's own token is refused too, so begin never stands in
             // for renew.
             EXPECT_EQ(f.flash("begin", kToken1, {kFix1}).status(), 204);
             return f.flash("begin", kToken1, {kFix1});
         },
         409, "another flash is held"},
        {"no fixtures", [](LiveFixture& f) { return f.flash("begin", kToken1); }, 409, "select up to 512 fixtures"},
        {"513 fixtures", [&](LiveFixture& f) { return f.flash("begin", kToken1, many); }, 409,
         "select up to 512 fixtures"},
        {"twice the same",
         [](LiveFixture& f) {
             // The same ID in two cases counts as a duplicate selection.
             return f.flash("begin", kToken1, {kFix1, upperCase(kFix1)});
         },
         409, "invalid or missing fixture selection"},
        {"unknown fixture",
         [](LiveFixture& f) {
             // kFix3 is not in the stored show, and one unknown ID refuses the whole selection.
             return f.flash("begin", kToken1, {kFix1, kFix3});
         },
         409, "invalid or missing fixture selection"},
        {"renew of another token",
         [](LiveFixture& f) {
             EXPECT_EQ(f.flash("begin", kToken1, {kFix1}).status(), 204);
             // A renew from a token that does not hold the pulse gets the same text as a renew
             // with no pulse at all.
             return f.flash("renew", kToken2);
         },
         409, "flash expired; release and press again"},
        {"renew without a pulse", [](LiveFixture& f) { return f.flash("renew", kToken1); }, 409,
         "flash expired; release and press again"},
        {"action", [](LiveFixture& f) { return f.flash("hold", kToken1); }, 409, "unknown flash action"},
    };
    // Each case gets a fresh fixture with the two-head show stored, so state one request sets up
    // cannot reach another case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(twoHeads());
        auto w = c.request(f);
        EXPECT_EQ(w.status(), c.status) << w.body();
        EXPECT_EQ(w.body(), c.text.empty() ? "" : c.text + "\n");
        // Only the 405 answer carries an Allow header, naming POST.
        EXPECT_EQ(w.headers().get("Allow"), c.status == 405 ? "POST" : "");
    }

    // A saved show whose fixtures cannot be read (the endpoint only ever
    // passes a validated one).
    flashPulse pulse;
    flashCommand begin{kDevice, kToken1, "begin", {kFix1}};
    // update is called directly with a show whose "fixtures" has an unreadable shape, and it
    // returns an error instead of changing output.
    auto e = pulse.update(ManualClock::defaultStart(), R"({"fixtures":{"id":1}})", begin);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "cannot read fixtures");
}

}  // namespace
