// The pump's poll in the compact form with the tag of the answer the pump
// holds: 304 exactly while the frames it would get are the ones it has, and
// the new frames at once after a save, a live gesture, a flash or a fade.
#include <functional>

#include "live_fixture.hpp"
#include "output/routes.hpp"

namespace {

using namespace livetest;
using std::chrono::milliseconds;

// Polls as the pump does: its epoch, the compact form and the tag it holds.
struct Pump {
    LiveFixture& f;
    std::string tag;
    output::pumpFrames held;

    // The status of one poll; a 200 replaces what the pump holds.
    int poll() {
        std::vector<std::pair<std::string, std::string>> h = {{"X-Lumivar-Pump", "epoch-1"},
                                                              {"Accept", output::kCompactFramesType}};
        if (!tag.empty()) h.emplace_back("If-None-Match", tag);
        auto r = support::makeRequest("GET", "/internal/output", h);
        Answer w;
        f.store->serveControlSocket(w, r);
        if (w.status() == 304) {
            EXPECT_EQ(w.headers().get("ETag"), tag);
            EXPECT_EQ(w.body(), "");
            return 304;
        }
        EXPECT_EQ(w.status(), 200) << w.body();
        auto frames = output::decodePumpFramesCompact(w.body());
        EXPECT_TRUE(frames.ok()) << w.headers().get("Content-Type");
        if (frames.ok()) held = *frames;
        EXPECT_NE(w.headers().get("ETag"), tag);
        tag = w.headers().get("ETag");
        return w.status();
    }
    int slot(int address) const {
        return held.Frames.empty() ? -1 : held.Frames[0].Slots[static_cast<size_t>(address - 1)];
    }
};

std::string dimmerMove(const std::string& fixtureID, int level) {
    return R"([{"fixtureID":)" + quoted(fixtureID) + R"(,"attribute":"dimmer","value":)" + std::to_string(level) + "}]";
}

std::string withFadingCue() {
    return twoHeads({cue(kCue1, "One", {look(kFix1, {"dimmer"}, {110})}, R"("cueNumber":1,"fadeMs":1000)")});
}

TEST(PumpAnswer, NotModifiedExactlyWhileTheFramesStayTheSame) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(twoHeads());
    Pump pump{f};
    ASSERT_EQ(pump.poll(), 200);  // the epoch is known before arming
    f.arm();
    std::string token;

    struct Step {
        const char* name;
        std::function<void()> change;  // before the poll, 33 ms after the last one
        int status;
        int slot1, slot7;  // in the frames the pump holds afterwards; -1: not checked
    };
    const Step steps[] = {
        {"armed", {}, 200, 10, 20},
        {"nothing changed", {}, 304, 10, 20},
        {"save", [&] { f.put(edited(twoHeads(), "[10,0,0,0,0,0]", "[50,0,0,0,0,0]")); }, 200, 50, 20},
        {"after the save", {}, 304, 50, 20},
        {"gesture begun",
         [&] {
             auto w = f.begin();
             ASSERT_EQ(w.status(), 200) << w.body();
             const std::string t = member(w.body(), "token");
             token = t.substr(1, t.size() - 2);
         },
         304, 50, 20},
        {"gesture move", [&] { ASSERT_EQ(f.gesture("move", token, 1, dimmerMove(kFix1, 128)).status(), 200); }, 200,
         128, 20},
        {"after the move", {}, 304, 128, 20},
        {"gesture ended and saved", [&] { ASSERT_EQ(f.gesture("end", token, 2).status(), 200); }, 304, 128, 20},
        {"flash", [&] { ASSERT_EQ(f.flash("begin", kToken1, {kFix2}).status(), 204); }, 200, 128, 255},
        {"while flashing", {}, 304, 128, 255},
        {"flash over", [&] { f.clock->advance(milliseconds(750)); }, 200, 128, 20},
        {"after the flash", {}, 304, 128, 20},
        {"cue added", [&] { f.put(edited(withFadingCue(), "[10,0,0,0,0,0]", "[128,0,0,0,0,0]")); }, 304, 128, 20},
        {"cue recalled with a fade",
         [&] {
             auto w = f.osc("POST", R"({"action":"cue","value":1,"cueID":")" + kCue1 + "\"}");
             ASSERT_EQ(w.status(), 200) << w.body();
             f.clock->advance(milliseconds(467));
         },
         200, -1, 20},
        {"fading", [&] { f.clock->advance(milliseconds(467)); }, 200, -1, 20},
        {"fade ended", [&] { f.clock->advance(milliseconds(100)); }, 200, 110, 20},
        {"after the fade", {}, 304, 110, 20},
        {"blackout",
         [&] {
             auto w = f.call("POST", "/api/output", R"({"deviceId":")" + kDevice + R"(","action":"blackout"})");
             ASSERT_EQ(w.status(), 200) << w.body();
         },
         200, 0, 0},
        {"while blacked out", {}, 304, 0, 0},
    };
    int previous1 = -1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        f.clock->advance(milliseconds(33));
        if (s.change) s.change();
        ASSERT_EQ(pump.poll(), s.status);
        ASSERT_TRUE(pump.held.Armed);
        if (s.slot1 >= 0) {
            EXPECT_EQ(pump.slot(1), s.slot1);
        } else {
            // Mid-fade: between where it came from and where it goes, and
            // moving.
            EXPECT_GT(pump.slot(1), 110);
            EXPECT_LT(pump.slot(1), 128);
            EXPECT_NE(pump.slot(1), previous1);
        }
        EXPECT_EQ(pump.slot(7), s.slot7);
        previous1 = pump.slot(1);
    }

    // Another pump's tag, or none, always gets the frames in full.
    pump.tag = R"("elsewhere-1")";
    EXPECT_EQ(pump.poll(), 200);
}

}  // namespace
