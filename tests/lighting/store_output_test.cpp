// The store's output side: routes, arming, blackout, the output control
// route and the pump's poll with its epoch handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "output/routes.hpp"
#include "store_fixture.hpp"

namespace {

using namespace storetest;

// Two fixture ids. B is used to collide with A or to sit on an unrouted universe.
const std::string kFixtureA = "11111111-1111-1111-1111-111111111111";
const std::string kFixtureB = "22222222-2222-2222-2222-222222222222";

// A moving head: pan, tilt, dimmer, red.
std::string head(const std::string& id, int universe, int address, const std::string& profileName = "Head") {
    // The values give pan 100, tilt 50, dimmer 255 and red 255 in channel order. profileName lets
    // a test mark the profile unverified.
    return R"({"id":")" + id + R"(","name":"Head","universe":)" + std::to_string(universe) + R"(,"address":)" +
           std::to_string(address) + R"(,"profile":{"id":"head","name":")" + profileName +
           R"(","channels":[{"id":"pan","name":"Pan","defaultValue":0},{"id":"tilt","name":"Tilt","defaultValue":0},)"
           R"({"id":"dimmer","name":"Dimmer","defaultValue":0},{"id":"red","name":"Red","defaultValue":0}]},"values":[100,50,255,255]})";
}

// Fixtures are joined with commas and the other four collections are left empty. extra goes just
// before the closing brace, so it must begin with a comma.
std::string show(const std::vector<std::string>& fixtures, const std::string& extra = "") {
    std::string out = R"({"fixtures":[)";
    for (size_t i = 0; i < fixtures.size(); ++i) out += (i ? "," : "") + fixtures[i];
    return out + R"(],"cues":[],"groups":[],"presets":[],"pilotPages":[])" + extra + "}";
}

std::string route(const std::string& id, int universe, const std::string& dest, int port) {
    return R"({"id":")" + id + R"(","universe":)" + std::to_string(universe) + R"(,"destination":")" + dest +
           R"(","portAddress":)" + std::to_string(port) + "}";
}

// revision counts accepted saves. A fresh store reports revision 0, which is where this starts.
struct OutputFixture : Fixture {
    std::unique_ptr<lightingStore> store = open();
    uint64_t revision = 0;

    // Every command names this fixture's device id. A routes list is attached only when one is
    // given.
    support::RecordingResponseWriter command(const std::string& action, const std::string& routes = "") {
        std::string body = R"({"deviceId":")" + id + R"(","action":")" + action + "\"";
        if (!routes.empty()) body += R"(,"routes":)" + routes;
        body += "}";
        return call(*store, "POST", "/api/output", body);
    }
    // Sends the revision counted so far and advances it only on 200. A refused save is therefore
    // retried with the same revision.
    support::RecordingResponseWriter put(const std::string& patch, const std::string& target = "/api/lighting") {
        auto w = call(*store, "PUT", target, snapshot(revision, patch));
        if (w.status() == 200) ++revision;
        return w;
    }
    // Polls as the pump does, through the control socket with the epoch header. The default epoch
    // is the one armed() registers.
    support::RecordingResponseWriter poll(const std::string& epoch = "epoch-1") {
        auto r = support::makeRequest("GET", "/internal/output", {{"X-Lumivar-Pump", epoch}});
        support::RecordingResponseWriter w;
        store->serveControlSocket(w, r);
        return w;
    }
    // A bad status or undecodable body is recorded as a failure, and an empty pumpFrames is
    // returned so the caller's own checks fail.
    output::pumpFrames frames(const std::string& epoch = "epoch-1") {
        auto w = poll(epoch);
        EXPECT_EQ(w.status(), 200);
        auto f = output::decodePumpFrames(w.body());
        EXPECT_TRUE(f.ok()) << w.body();
        return f.ok() ? *f : output::pumpFrames{};
    }
    // Routes saved and output armed on universe 1, with the pump's epoch
    // already known (a new epoch disarms).
    void armed() {
        // Registering epoch-1 before arming means the frames() calls that follow don't count as a
        // new pump.
        poll();
        ASSERT_EQ(put(show({head(kFixtureA, 1, 1)})).status(), 200);
        // One route to universe 1, where the head sits at address 1.
        ASSERT_EQ(command("routes", "[" + route("stage", 1, "192.168.1.40", 0) + "]").status(), 200);
        auto a = command("arm");
        ASSERT_EQ(a.status(), 200) << a.body();
    }
};

// Each case gets a fresh OutputFixture and an optional setup step. The answer must match the
// status, the text plus a newline, and an Allow header that appears only on 405.
TEST(LightingStoreOutput, CommandRefusals) {
    struct Case {
        const char* name;
        std::function<void(OutputFixture&)> setup;
        std::function<support::RecordingResponseWriter(OutputFixture&)> request;
        int status;
        std::string text;
    } cases[] = {
        {"charset",
         {},
         [](OutputFixture& f) {
             // A charset parameter is refused with 415. The type must be exactly application/json.
             return f.call(*f.store, "POST", "/api/output", std::string(R"({"deviceId":"x","action":"stop"})"),
                           {{"Content-Type", "application/json; charset=utf-8"}});
         },
         415,
         "JSON required"},
        {"unknown key",
         {},
         [](OutputFixture& f) {
             // An unknown member "x" makes the command invalid, even with the right device and
             // action.
             return f.call(*f.store, "POST", "/api/output", R"({"deviceId":")" + f.id + R"(","action":"stop","x":1})");
         },
         400,
         "Invalid output command"},
        {"second value",
         {},
         [](OutputFixture& f) {
             // Unlike the camera settings route, a second value after the command is refused.
             return f.call(*f.store, "POST", "/api/output", R"({"deviceId":")" + f.id + R"(","action":"stop"} {})");
         },
         400,
         "Invalid output command"},
        {"route without port address",
         {},
         [](OutputFixture& f) {
             // Each route needs all four members, and portAddress is missing here.
             return f.command("routes", R"([{"id":"a","universe":1,"destination":"192.168.1.40"}])");
         },
         400,
         "Invalid output command"},
        {"another device",
         {},
         [](OutputFixture& f) {
             return f.call(*f.store, "POST", "/api/output",
                           std::string(R"({"deviceId":"ffffffffffffffffffffffffffffffff","action":"stop"})"));
         },
         409,
         "Wrong device identity"},
        {"no routes",
         {},
         [](OutputFixture& f) { return f.command("arm"); },
         409,
         "Add at least one controller route before arming"},
        {"arm guard",
         [](OutputFixture& f) { f.store->armGuard = [](Instant) -> Err { return Error("Desk permit expired"); }; },
         [](OutputFixture& f) { return f.command("arm"); }, 409, "Desk permit expired"},
        {"already armed", [](OutputFixture& f) { f.armed(); }, [](OutputFixture& f) { return f.command("arm"); }, 409,
         "Already armed; use Resume to leave blackout"},
        {"routed universe empty",
         [](OutputFixture& f) { f.command("routes", "[" + route("r", 5, "192.168.1.40", 0) + "]"); },
         [](OutputFixture& f) { return f.command("arm"); }, 409, "routed universe 5 has no fixtures"},
        {"unverified profile",
         [](OutputFixture& f) {
             // Only the profile name differs from the normal head. The " (unverified)" suffix is
             // enough to block arming on its universe.
             f.put(show({head(kFixtureA, 1, 1, "Head (unverified)")}));
             f.command("routes", "[" + route("r", 1, "192.168.1.40", 0) + "]");
         },
         [](OutputFixture& f) { return f.command("arm"); }, 409, "universe 1 contains an unverified fixture profile"},
        {"overlap",
         [](OutputFixture& f) {
             // A spans slots 1 to 4. B starting at address 3 overlaps it at slot 3, the slot the
             // message names.
             f.put(show({head(kFixtureA, 1, 1), head(kFixtureB, 1, 3)}));
             f.command("routes", "[" + route("stage", 1, "192.168.1.40", 0) + "]");
         },
         [](OutputFixture& f) { return f.command("arm"); }, 409,
         "Can't arm: route stage has overlapping fixtures at universe 1 slot 3"},
        {"resume disarmed", {}, [](OutputFixture& f) { return f.command("resume"); }, 409, "Arm output first"},
        {"blackout disarmed",
         {},
         [](OutputFixture& f) { return f.command("blackout"); },
         409,
         "Arm output before blackout"},
        {"routes while armed", [](OutputFixture& f) { f.armed(); },
         [](OutputFixture& f) { return f.command("routes", "[]"); }, 409, "Stop output before changing routes"},
        {"public destination",
         {},
         [](OutputFixture& f) { return f.command("routes", "[" + route("r", 1, "8.8.8.8", 0) + "]"); },
         400,
         "route r must point at a controller on your home network (private IPv4)"},
        {"unknown action", {}, [](OutputFixture& f) { return f.command("dance"); }, 400, "Unknown output action"},
        {"storage fault", [](OutputFixture& f) { f.store->outputStorageFault = true; },
         [](OutputFixture& f) { return f.command("arm"); }, 503,
         "Confirm a successful lighting save before arming after a storage fault"},
        {"live gesture",
         [](OutputFixture& f) {
             // A live gesture that is still an hour from expiry blocks route changes.
             f.store->performance.emplace();
             f.store->performance->patch = kPatch;
             f.store->performance->expires = f.store->currentTime() + std::chrono::hours(1);
         },
         [](OutputFixture& f) { return f.command("routes", "[]"); }, 409,
         "Finish the live gesture before changing output"},
        {"method",
         {},
         [](OutputFixture& f) { return f.call(*f.store, "PUT", "/api/output"); },
         405,
         "Method not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFixture f;
        ASSERT_TRUE(f.store);
        if (c.setup) c.setup(f);
        auto w = c.request(f);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.text + "\n");
        EXPECT_EQ(w.headers().get("Allow"), c.status == 405 ? "GET, POST" : "");
    }
}

TEST(LightingStoreOutput, RoutesArmBlackoutResumeStop) {
    OutputFixture f;
    ASSERT_TRUE(f.store);
    // A fresh store is disarmed and not in blackout, with no routes and revision 0.
    auto status = f.call(*f.store, "GET", "/api/output");
    EXPECT_EQ(status.body(), R"({"armed":false,"blackout":false,"routes":[],"deviceId":")" + f.id +
                                 R"(","revision":0})"
                                 "\n");

    f.armed();
    // The routes file is written pretty-printed with two-space indents and no trailing newline.
    EXPECT_EQ(readAll(f.dataDir + "/lighting/routes.json"),
              "[\n  {\n    \"id\": \"stage\",\n    \"universe\": 1,\n    \"destination\": \"192.168.1.40\",\n    "
              "\"portAddress\": 0\n  }\n]");
    auto live = f.frames();
    ASSERT_TRUE(live.Armed);
    ASSERT_EQ(live.Frames.size(), 1u);
    EXPECT_EQ(live.Frames[0].Route.ID, "stage");
    // The four slots carry the head's values unchanged: pan 100, tilt 50, dimmer 255 and red 255.
    EXPECT_EQ((std::vector<int>{live.Frames[0].Slots[0], live.Frames[0].Slots[1], live.Frames[0].Slots[2],
                                live.Frames[0].Slots[3]}),
              (std::vector<int>{100, 50, 255, 255}));

    // Blackout keeps the position and darkens the emitters; values edited
    // meanwhile do not leak into the held look.
    ASSERT_EQ(f.command("blackout").status(), 200);
    // This save during blackout lowers master to 0.5.
    ASSERT_EQ(f.put(show({head(kFixtureA, 1, 1)}, R"(,"master":0.5)")).status(), 200);
    auto dark = f.frames();
    EXPECT_TRUE(dark.Armed);
    EXPECT_TRUE(dark.Blackout);
    // Pan and tilt hold at 100 and 50, while dimmer and red go to 0.
    EXPECT_EQ((std::vector<int>{dark.Frames[0].Slots[0], dark.Frames[0].Slots[1], dark.Frames[0].Slots[2],
                                dark.Frames[0].Slots[3]}),
              (std::vector<int>{100, 50, 0, 0}));
    EXPECT_EQ(f.command("blackout").status(), 200);  // already dark: nothing changes

    // Resume shows the live look again without re-arming.
    auto resumed = f.command("resume");
    // Revision 2 counts the save in armed() and the master save during blackout.
    EXPECT_EQ(
        resumed.body(),
        R"({"armed":true,"blackout":false,"routes":[{"id":"stage","universe":1,"destination":"192.168.1.40","portAddress":0}],"deviceId":")" +
            f.id +
            R"(","revision":2})"
            "\n");
    auto again = f.frames();
    // 255 × 0.5 = 127.5, which comes out as 128.
    EXPECT_EQ(again.Frames[0].Slots[2], 128);  // dimmer 255 at master 0.5

    // The armed patch rule: values may change, routed fixtures may not move;
    // an import is refused while armed.
    EXPECT_EQ(f.put(show({head(kFixtureA, 1, 1)})).status(), 200);
    // Moving the routed head from address 1 to 2 is refused while armed.
    auto moved = f.put(show({head(kFixtureA, 1, 2)}));
    EXPECT_EQ(moved.status(), 409);
    EXPECT_EQ(moved.body(), "stop output before changing a routed fixture, address or profile\n");
    EXPECT_EQ(f.put(show({head(kFixtureA, 1, 1), head(kFixtureB, 7, 1)})).status(), 200);  // unrouted universe
    auto import = f.put(show({head(kFixtureA, 1, 1)}), "/api/lighting/import");
    EXPECT_EQ(import.status(), 423);
    EXPECT_EQ(import.body(), "Stop output before importing a patch\n");

    // Stop disarms; stop while disarmed succeeds too.
    EXPECT_EQ(f.command("stop").status(), 200);
    // After stop, a poll with the known epoch reports disarmed.
    EXPECT_FALSE(f.frames().Armed);
    EXPECT_EQ(f.command("stop").status(), 200);
    // Once disarmed, the same move is accepted.
    EXPECT_EQ(f.put(show({head(kFixtureA, 1, 2)})).status(), 200);

    // Saved routes come back with the store; arming never does.
    f.store.reset();
    // Reopening reads the saved routes back from disk. Arming is held only in memory.
    f.store = f.open();
    ASSERT_TRUE(f.store);
    ASSERT_EQ(f.store->outputRoutes.size(), 1u);
    EXPECT_FALSE(f.store->outputArmed);
    // An empty list clears the routes.
    EXPECT_EQ(f.command("routes", "[]").status(), 200);
    // An empty list is written as "[]", with no pretty-print line breaks.
    EXPECT_EQ(readAll(f.dataDir + "/lighting/routes.json"), "[]");
}

TEST(LightingStoreOutput, PumpEpochHandshake) {
    OutputFixture f;
    ASSERT_TRUE(f.store);
    f.armed();
    // The first poll of a pump brings a new epoch: output is found disarmed.
    EXPECT_FALSE(f.frames("a").Armed);
    ASSERT_EQ(f.command("arm").status(), 200);
    // Polls 900 ms apart stay within the 1 s liveness limit.
    f.clock->advance(std::chrono::milliseconds(900));
    EXPECT_TRUE(f.frames("a").Armed);
    f.clock->advance(std::chrono::milliseconds(900));
    EXPECT_TRUE(f.frames("a").Armed);
    // A 1500 ms gap since the last poll exceeds 1 s, so output is dropped.
    f.clock->advance(std::chrono::milliseconds(1500));
    EXPECT_FALSE(f.frames("a").Armed);  // stalled for more than 1 s

    ASSERT_EQ(f.command("arm").status(), 200);
    // Switching from "a" to "b" disarms as well.
    EXPECT_FALSE(f.frames("b").Armed);  // another pump
    // A poll without the header skips the handshake.
    ASSERT_EQ(f.command("arm").status(), 200);
    f.clock->advance(std::chrono::seconds(5));
    // Five seconds with no poll would count as a stall, but without the header there is no
    // handshake and output stays armed.
    auto r = support::makeRequest("GET", "/internal/output");
    support::RecordingResponseWriter w;
    // Called directly here rather than through serveControlSocket.
    f.store->serveInternalOutput(w, r);
    EXPECT_NE(w.body().find("\"armed\":true"), std::string::npos);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");

    auto post = support::makeRequest("POST", "/internal/output");
    support::RecordingResponseWriter refused;
    // The control socket refuses POST without an Allow header, unlike /api/output, which lists GET
    // and POST.
    f.store->serveControlSocket(refused, post);
    EXPECT_EQ(refused.status(), 405);
    EXPECT_EQ(refused.body(), "Method not allowed\n");
    EXPECT_EQ(refused.headers().get("Allow"), "");
}

TEST(LightingStoreOutput, UnconfirmedRoutesSave) {
    OutputFixture f;
    ASSERT_TRUE(f.store);
    f.failSync = true;
    // Every directory sync now fails, so the routes file is replaced but never confirmed.
    auto w = f.command("routes", "[" + route("stage", 1, "192.168.1.40", 0) + "]");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "Routes were not saved\n");
    // The new route is held in memory even though the answer is 500. Both flags stay raised until
    // a later confirmed save.
    EXPECT_EQ(f.store->outputRoutes.size(), 1u);  // the file was replaced
    EXPECT_TRUE(f.store->durabilityPending);
    EXPECT_TRUE(f.store->outputStorageFault);
    auto status = f.call(*f.store, "GET", "/api/output");
    // The status answer names the inhibition in text.
    EXPECT_NE(status.body().find(R"("inhibited":"Storage needs a confirmed save before Arm.")"), std::string::npos);
    EXPECT_EQ(f.command("arm").status(), 503);
    // Polls keep output off while storage is unconfirmed.
    EXPECT_FALSE(f.frames().Armed);
}

// A save whose file write takes 2 s holds the store lock all that time. The
// pump's polls, 33 ms apart, are answered meanwhile with the show as it was
// last rendered, output stays armed, and once the save is confirmed the next
// poll shows the new look.
TEST(LightingStoreOutput, SlowSaveKeepsFramesFlowing) {
    OutputFixture f;
    ASSERT_TRUE(f.store);
    f.armed();
    ASSERT_TRUE(f.frames().Armed);

    // The real writer is kept so the replacement can delegate to it once the polls are done.
    auto write = f.store->writeState;
    std::vector<output::pumpFrames> during;
    std::vector<bool> lockHeld;
    std::future<void> pump;
    // The replacement runs 60 polls 33 ms apart, about 1980 ms of clock time, while put is inside
    // the write. It waits for them to finish before writing.
    f.store->writeState = [&](const std::string& path, std::string_view bytes) {
        pump = std::async(std::launch::async, [&] {
            for (int i = 0; i < 60; ++i) {
                f.clock->advance(std::chrono::milliseconds(33));
                during.push_back(f.frames());
                // try_lock must fail while put holds mu. If it succeeds, the lock is released at
                // once so the store isn't left locked.
                lockHeld.push_back(!f.store->mu.try_lock());
                if (!lockHeld.back()) f.store->mu.unlock();
            }
        });
        // Polls that wait for the write would only finish after it.
        EXPECT_EQ(pump.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the polls wait for the save";
        return write(path, bytes);
    };
    ASSERT_EQ(f.put(show({head(kFixtureA, 1, 1)}, R"(,"master":0.5)")).status(), 200);
    pump.wait();

    ASSERT_EQ(during.size(), 60u);
    for (size_t i = 0; i < during.size(); ++i) {
        EXPECT_TRUE(lockHeld[i]) << "poll " << i << " ran after the write";
        ASSERT_TRUE(during[i].Armed) << "poll " << i;
        ASSERT_EQ(during[i].Frames.size(), 1u);
        // Slot 2 is the dimmer. 255 is the look from before this save, at master 1.
        EXPECT_EQ(during[i].Frames[0].Slots[2], 255) << "poll " << i;  // the confirmed look
    }
    EXPECT_TRUE(f.store->outputArmed);
    f.clock->advance(std::chrono::milliseconds(33));
    auto after = f.frames();
    ASSERT_TRUE(after.Armed);
    // With the save confirmed, the next poll renders master 0.5, giving 255 × 0.5 → 128.
    EXPECT_EQ(after.Frames[0].Slots[2], 128);  // master 0.5, now saved
}

// Polls during a slow save still run the handshake: a new pump or one that
// stalled for more than 1 s finds output disarmed once the save is over, and
// is told so at once.
TEST(LightingStoreOutput, SlowSaveStillDisarmsForAnotherPump) {
    OutputFixture f;
    ASSERT_TRUE(f.store);
    f.armed();
    ASSERT_TRUE(f.frames().Armed);
    auto write = f.store->writeState;
    std::vector<output::pumpFrames> during;
    std::future<void> pump;
    f.store->writeState = [&](const std::string& path, std::string_view bytes) {
        pump = std::async(std::launch::async, [&] {
            // epoch-1 is the known pump, so this poll sees output armed.
            during.push_back(f.frames("epoch-1"));
            // epoch-2 is new, so output is dropped even though the save holds the lock.
            during.push_back(f.frames("epoch-2"));
            // A second poll from epoch-2 stays disarmed. Arming again is the only way back.
            during.push_back(f.frames("epoch-2"));
        });
        EXPECT_EQ(pump.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the polls wait for the save";
        return write(path, bytes);
    };
    ASSERT_EQ(f.put(show({head(kFixtureA, 1, 1)}, R"(,"master":0.5)")).status(), 200);
    pump.wait();
    ASSERT_EQ(during.size(), 3u);
    EXPECT_TRUE(during[0].Armed);
    EXPECT_FALSE(during[1].Armed);
    EXPECT_FALSE(during[2].Armed);
    EXPECT_FALSE(f.store->outputArmed);
    // The last pump to poll becomes the stored epoch.
    EXPECT_EQ(f.store->pumpEpoch, "epoch-2");
    // The pump that came last is the known one: arming again sticks.
    ASSERT_EQ(f.command("arm").status(), 200);
    EXPECT_TRUE(f.frames("epoch-2").Armed);
}

// A clock that counts its readings, so that a test can tell when a poll on
// another thread has arrived.
struct CountingClock final : Clock {
    // Each now() call is counted and then handed to the manual clock. reads is mutable and atomic
    // because now() is const and runs on the polling thread.
    std::shared_ptr<ManualClock> inner;
    mutable std::atomic<int> reads{0};
    explicit CountingClock(std::shared_ptr<ManualClock> c) : inner(std::move(c)) {}
    Instant now() const override {
        ++reads;
        return inner->now();
    }
};

// Liveness is judged from when a poll arrived: one that waits 2 s for the
// store lock (held here by the test, as by any slow holder) is not a stall.
TEST(LightingStoreOutput, PumpLivenessCountsFromArrival) {
    OutputFixture f;
    ASSERT_TRUE(f.store);
    f.armed();
    ASSERT_TRUE(f.frames().Armed);
    auto counting = std::make_shared<CountingClock>(f.clock);
    // From here on, the store reads time through the counting clock.
    f.store->now = counting;

    output::pumpFrames got;
    {
        // The test holds mu, so the poll's thread blocks once it has read the clock.
        std::unique_lock<std::mutex> held(f.store->mu);
        const int before = counting->reads.load();
        // The poll arrives 33 ms after the last one, well inside the limit.
        f.clock->advance(std::chrono::milliseconds(33));
        std::thread pump([&] { got = f.frames(); });
        // The poll has arrived once it has read the clock.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (counting->reads.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        EXPECT_GT(counting->reads.load(), before);
        // Two seconds pass while the poll waits for the lock. Since arrival was stamped at 33 ms,
        // this doesn't count against the pump.
        f.clock->advance(std::chrono::seconds(2));
        held.unlock();
        pump.join();
    }
    EXPECT_TRUE(got.Armed);
    // Output is still armed in the store as well as in the answer.
    EXPECT_TRUE(f.store->outputArmed);
}

}  // namespace
