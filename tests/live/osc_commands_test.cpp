// "/internal/osc" on the store: the desk view, blackout, master and cue
// recall, and every refusal.
#include "live_fixture.hpp"

namespace {

using namespace livetest;

const std::string kEffect2 = "e1e1e1e1-0000-4000-8000-000000000002";
const std::string kChase = "cccccccc-0000-4000-8000-000000000001";

std::string effect(const std::string& id, bool running) {
    // A sine on head 1's dimmer. Only the identity and the running flag vary between uses.
    return R"({"id":)" + quoted(id) +
           R"(,"name":"Pulse","waveform":"sine","attribute":"dimmer","rateHz":1,"depth":50,)"
           R"("phaseSpread":0,"fanMode":"linear","fixtureIDs":[")" +
           kFix1 + R"("],"running":)" + (running ? "true" : "false") + "}";
}

// Head 1 with pan and a fine pan of 5; cue 1 sets dimmer and pan only.
std::string oscShow(const std::string& cue2Extra = "", const std::string& extra = "") {
    // Head 1 starts at pan 40 and fine pan 5, so a recall of cue 1 (dimmer 200, pan 100, no fine
    // pan) changes three of its values.
    return show({fixture(kFix1, 1, {10, 0, 0, 0, 40, 5}), fixture(kFix2, 7, {20, 0, 0, 0, 0, 0})},
                {cue(kCue1, "Warm", {look(kFix1, {"dimmer", "pan"}, {200, 100})}),
                 cue(kCue2, "Cold", {look(kFix2, {"blue"}, {255})}, cue2Extra)},
                extra);
}

std::string post(const std::string& action, double value, const std::string& cueID = "") {
    // cueID is always sent, as an empty string for actions other than cue. Numbers go through
    // json::formatNumber, so 0.5 is sent as 0.5.
    return R"({"action":)" + quoted(action) + R"(,"value":)" + json::formatNumber(value) + R"(,"cueID":)" +
           quoted(cueID) + "}";
}

std::string tokenOf(const Answer& w) {
    auto t = member(w.body(), "token");
    // Strips the quotes around a raw JSON string. It gives an empty string when there are two
    // characters or fewer.
    return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
}

// A live gesture that changed head 2's dimmer to 33.
std::string liveGesture(LiveFixture& f) {
    // The gesture is begun and moved but never ended, so it stays active when this returns.
    const std::string token = tokenOf(f.begin());
    auto w = f.gesture("move", token, 1, R"([{"fixtureID":")" + kFix2 + R"(","attribute":"dimmer","value":33}])");
    EXPECT_EQ(w.status(), 200) << w.body();
    return token;
}

TEST(OSCCommands, DeskViewAndCueRecall) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    f.put(oscShow());
    const uint64_t revision = f.store->state.Revision;
    // A GET answers with the desk view. Neither cue matches yet, because the heads still hold
    // their start values.
    auto view = f.osc("GET");
    ASSERT_EQ(view.status(), 200) << view.body();
    EXPECT_EQ(view.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(view.body(), R"({"master":1,"blackout":false,"armed":false,"revision":)" + std::to_string(revision) +
                               R"(,"cues":[{"id":")" + kCue1 + R"(","name":"Warm","matches":false},{"id":")" + kCue2 +
                               R"(","name":"Cold","matches":false}]})" + "\n");

    // A recall by an identity in other letter case; the fine pan goes to 0
    // because the look sets the coarse pan without it.
    auto recalled = f.osc("POST", post("cue", 1, upperCase(kCue1)));
    ASSERT_EQ(recalled.status(), 200) << recalled.body();
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    EXPECT_EQ(valuesOf(f.store->state.Patch, kFix1), (std::vector<int64_t>{200, 0, 0, 0, 100, 0}));
    // The press records the identity in lower case although the recall used upper case. With no
    // fade, the press id is the cue's own identity.
    EXPECT_EQ(member(f.store->state.Patch, "cueFire"),
              R"({"id":")" + kCue1 + R"(","cueID":")" + kCue1 + R"(","paused":false})");
    EXPECT_NE(recalled.body().find(R"({"id":")" + kCue1 + R"(","name":"Warm","matches":true})"), std::string::npos);
    EXPECT_NE(recalled.body().find(R"("name":"Cold","matches":false)"), std::string::npos);
    EXPECT_EQ(member(recalled.body(), "revision"), std::to_string(revision + 1));
    // The rendered frame shows 200 with master 1.
    EXPECT_EQ(f.slot(1), 200);

    // The same recall again changes nothing and saves nothing.
    EXPECT_EQ(f.osc("POST", post("cue", 1, kCue1)).status(), 200);
    EXPECT_EQ(f.store->state.Revision, revision + 1);

    // Master: the same value saves nothing, another one is saved.
    EXPECT_EQ(f.osc("POST", post("master", 1)).status(), 200);
    EXPECT_EQ(f.store->state.Revision, revision + 1);
    // Master 0.5 halves the output: the saved dimmer stays 200 while slot 1 renders 100.
    auto master = f.osc("POST", post("master", 0.5));
    ASSERT_EQ(master.status(), 200);
    EXPECT_EQ(member(master.body(), "master"), "0.5");
    EXPECT_EQ(member(f.store->state.Patch, "master"), "0.5");
    EXPECT_EQ(f.store->state.Revision, revision + 2);
    EXPECT_EQ(f.slot(1), 100);
}

// A recall that would leave the saved show as it is commits nothing, however
// the desk ordered the members of the records the recall rewrites.
TEST(OSCCommands, UnchangedRecallSavesNothing) {
    // The cueFire member that a recall of cue 1 leaves behind. Cases that include it look as if
    // cue 1 has already been fired.
    const std::string press1 = R"("cueFire":{"id":")" + kCue1 + R"(","cueID":")" + kCue1 + R"(","paused":false})";
    // Head 1 already holds what cue 1 sets: dimmer 200, pan 100 and fine pan 0.
    const std::string shown = fixture(kFix1, 1, {200, 0, 0, 0, 100, 0});
    const std::string stopped = R"("chases":[{"running":false,"name":"Step","id":")" + kChase + R"(","cueIDs":[")" +
                                kCue1 + R"("],"fadeMs":0,"direction":1,"beatsPerStep":1}])";
    struct Case {
        const char* what;
        std::string fixture1;
        std::string cueExtra;  // further members of cue 1
        std::string extra;     // further top-level members
        bool saves;
    };
    const std::vector<Case> cases = {
        {"the stage already shows the cue", shown, "", press1, false},
        {"effects already as the cue wants them", shown, R"("effectIDs":[])",
         press1 + R"(,"effects":[)" + effect(kEffect, false) + "]", false},
        {"chases already stopped", shown, R"("stopChases":true)", press1 + "," + stopped, false},
        {"member order and white space of the press", shown, "",
         R"("cueFire" : { "paused":false, "cueID":")" + kCue1 + R"(", "id":")" + kCue1 + R"(" })", false},
        {"a value the cue changes", fixture(kFix1, 1, {199, 0, 0, 0, 100, 0}), "", press1, true},
        {"a fine pan the cue resets", fixture(kFix1, 1, {200, 0, 0, 0, 100, 3}), "", press1, true},
        {"no press yet", shown, "", "", true},
        {"an effect the cue stops", shown, R"("effectIDs":[])",
         press1 + R"(,"effects":[)" + effect(kEffect, true) + "]", true},
        {"a chase the cue stops", shown, R"("stopChases":true)",
         press1 + "," + edited(stopped, R"("running":false)", R"("running":true)"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(show({c.fixture1, fixture(kFix2, 7, {20, 0, 0, 0, 0, 0})},
                   {cue(kCue1, "Warm", {look(kFix1, {"dimmer", "pan"}, {200, 100})}, c.cueExtra)}, c.extra));
        const uint64_t revision = f.store->state.Revision;
        // The file on disk is read before the recall, so an unchanged recall can be checked byte
        // for byte.
        const std::string saved = readAll(f.statePath());
        auto w = f.osc("POST", post("cue", 1, kCue1));
        ASSERT_EQ(w.status(), 200) << w.body();
        EXPECT_EQ(f.store->state.Revision, revision + (c.saves ? 1 : 0));
        EXPECT_EQ(member(w.body(), "revision"), std::to_string(revision + (c.saves ? 1 : 0)));
        if (!c.saves) {
            EXPECT_EQ(readAll(f.statePath()), saved) << "the show on disk is not rewritten";
        }
    }
}

TEST(OSCCommands, CuePlaybackMembers) {
    LiveFixture f;
    ASSERT_TRUE(f.store);
    // Cue 2 lists the first effect in upper case, stops chases and has a 500 ms fade.
    f.put(oscShow(R"("fadeMs":500,"effectIDs":[")" + upperCase(kEffect) + R"("],"stopChases":true)",
                  R"("effects":[)" + effect(kEffect, false) + "," + effect(kEffect2, true) + R"(],"chases":[{"id":")" +
                      kChase + R"(","name":"Step","cueIDs":[")" + kCue1 +
                      R"("],"beatsPerStep":1,"direction":1,"fadeMs":0,"running":true}],)"
                      R"("timelines":[{"id":"ffffffff-0000-4000-8000-000000000001","name":"Intro","loop":false,)"
                      R"("clips":[]}],"timelinePlay":{"timelineID":"ffffffff-0000-4000-8000-000000000001",)"
                      R"("startedMs":1700000000000})"));
    auto w = f.osc("POST", post("cue", 1, kCue2));
    ASSERT_EQ(w.status(), 200) << w.body();
    const std::string doc = f.store->state.Patch;
    const std::string effectsText = member(doc, "effects");
    auto effects = json::parse(effectsText);
    ASSERT_TRUE(effects.ok());
    // After recalling cue 2, the effect it lists runs and the one it does not list stops, although
    // the second was running before.
    EXPECT_EQ(effects->root().at(0).get("running").raw(), "true");
    EXPECT_EQ(effects->root().at(1).get("running").raw(), "false");
    EXPECT_NE(member(doc, "chases").find(R"("running":false)"), std::string::npos);
    // Recalling the cue also removed the timeline that was playing.
    EXPECT_EQ(member(doc, "timelinePlay"), "<absent>");
    // A cue with a fade gets a fresh version-4 press identity.
    const std::string pressText = member(doc, "cueFire");
    auto press = json::parse(pressText);
    ASSERT_TRUE(press.ok()) << doc;
    const std::string id = press->root().get("id").str();
    EXPECT_EQ(press->root().get("cueID").str(), kCue2);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(validUUID(id));
    // Index 14 starts the third group and holds the version digit. Index 19 starts the fourth
    // group and holds the variant, one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id, text::asciiLower(id));
    // Every recall is a new press.
    ASSERT_EQ(f.osc("POST", post("cue", 1, kCue2)).status(), 200);
    EXPECT_NE(member(f.store->state.Patch, "cueFire"), member(doc, "cueFire"));
}

TEST(OSCCommands, BlackoutDuringAGesture) {
    // Armed: the blackout holds and the gesture ends with its save.
    {
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(oscShow());
        f.arm();
        const uint64_t revision = f.store->state.Revision;
        liveGesture(f);
        auto w = f.osc("POST", post("blackout", 1));
        ASSERT_EQ(w.status(), 200) << w.body();
        EXPECT_EQ(member(w.body(), "blackout"), "true");
        EXPECT_TRUE(f.store->outputBlackout);
        // The blackout ended the open gesture. Its save is the one extra revision, and it keeps
        // head 2's dimmer at 33.
        EXPECT_FALSE(f.store->performance);
        EXPECT_EQ(f.store->state.Revision, revision + 1);
        EXPECT_EQ(level(f.store->state.Patch, kFix2), 33);
        auto off = f.osc("POST", post("blackout", 0));
        EXPECT_EQ(off.status(), 200);
        EXPECT_EQ(member(off.body(), "blackout"), "false");
        EXPECT_FALSE(f.store->outputBlackout);
    }
    // Armed, with storage that cannot be confirmed: the blackout still holds
    // and the gesture still ends, its look kept unsaved.
    {
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(oscShow());
        f.arm();
        const uint64_t revision = f.store->state.Revision;
        liveGesture(f);
        // A pending durability check plus a failing sync makes the durability check fail before
        // anything is saved.
        f.store->durabilityPending = true;
        f.failSync = true;
        auto w = f.osc("POST", post("blackout", 1));
        EXPECT_EQ(w.status(), 503);
        EXPECT_EQ(w.body(), "Lighting storage durability unconfirmed\n");
        EXPECT_TRUE(f.store->outputBlackout);
        EXPECT_FALSE(f.store->performance);
        EXPECT_EQ(f.store->state.Revision, revision);
        ASSERT_TRUE(f.store->performanceUnsaved);
        // The ended gesture's look is kept in memory, unsaved, with head 2 still at 33.
        EXPECT_EQ(level(*f.store->performanceUnsaved, kFix2), 33);
    }
    // Disarmed: the gesture ends and is saved, no blackout is held, and the
    // command reports that output is disarmed.
    {
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(oscShow());
        const uint64_t revision = f.store->state.Revision;
        liveGesture(f);
        auto w = f.osc("POST", post("blackout", 1));
        // The refusal still ends the gesture first and saves it: no performance, one revision
        // more.
        EXPECT_EQ(w.status(), 409);
        EXPECT_EQ(w.body(), "Output is disarmed; arm from Lumivar first\n");
        EXPECT_FALSE(f.store->performance);
        EXPECT_FALSE(f.store->outputBlackout);
        EXPECT_EQ(f.store->state.Revision, revision + 1);
        EXPECT_EQ(member(f.osc("GET").body(), "blackout"), "false");
    }
}

TEST(OSCCommands, Refusals) {
    struct Case {
        const char* name;
        std::function<Answer(LiveFixture&)> request;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"method", [](LiveFixture& f) { return f.osc("PUT", post("master", 1)); }, 405, "Method not allowed"},
        {"malformed", [](LiveFixture& f) { return f.osc("POST", R"({"action":)"); }, 400, "Invalid OSC command"},
        {"unknown member", [](LiveFixture& f) { return f.osc("POST", R"({"action":"master","value":1,"slot":2})"); },
         400, "Invalid OSC command"},
        {"trailing data", [](LiveFixture& f) { return f.osc("POST", post("master", 1) + "{}"); }, 400,
         "Invalid OSC command"},
        {"1025 bytes",
         [](LiveFixture& f) {
             std::string body = post("master", 1);
             // Pads with spaces after the opening brace to exactly 1025 bytes. The JSON stays
             // valid, so only its length is refused.
             body.insert(1, std::string(1025 - body.size(), ' '));
             EXPECT_EQ(body.size(), 1025u);
             return f.osc("POST", body);
         },
         400, "Invalid OSC command"},
        {"durability",
         [](LiveFixture& f) {
             f.store->durabilityPending = true;
             f.failSync = true;
             // Even the read-only GET is refused while durability is unconfirmed.
             return f.osc("GET");
         },
         503, "Lighting storage durability unconfirmed"},
        {"live gesture",
         [](LiveFixture& f) {
             liveGesture(f);
             // The gesture begun by liveGesture is still open, so the master edit is refused.
             return f.osc("POST", post("master", 0.5));
         },
         409, "A live gesture is active; wait before sending OSC edits"},
        {"blackout value",
         [](LiveFixture& f) {
             // Armed first, so the refusal comes from the value 2 and not from disarmed output.
             f.arm();
             return f.osc("POST", post("blackout", 2));
         },
         409, "Blackout requires 0 or 1"},
        {"disarmed", [](LiveFixture& f) { return f.osc("POST", post("blackout", 1)); }, 409,
         "Output is disarmed; arm from Lumivar first"},
        {"master range", [](LiveFixture& f) { return f.osc("POST", post("master", 1.5)); }, 409,
         "Master must be between 0 and 1"},
        {"cue identity", [](LiveFixture& f) { return f.osc("POST", post("cue", 1, "slot-1")); }, 409,
         "Invalid cue identity"},
        {"cue gone", [](LiveFixture& f) { return f.osc("POST", post("cue", 1, kCue3)); }, 409,
         "Cue no longer exists; check the OSC mapping"},
        {"action", [](LiveFixture& f) { return f.osc("POST", post("sync", 1)); }, 409, "Unsupported OSC command"},
        {"validation",
         [](LiveFixture& f) {
             // A saved show that no longer validates, put in place behind the
             // store's back.
             f.store->state.Patch = show({}, {}, R"("stackAuto":1)");
             // The master value is fine; the refusal comes from checking the saved show before
             // applying the edit.
             return f.osc("POST", post("master", 0.5));
         },
         409, "invalid cue stack setting"},
        {"commit",
         [](LiveFixture& f) {
             f.failWrite = true;
             // The commit fails, and the refusal text asks for a reconnect.
             return f.osc("POST", post("master", 0.5));
         },
         409, "Lighting save was not confirmed; reconnect before editing"},
        {"undecodable document",
         [](LiveFixture& f) {
             // "[]" is valid JSON but not an object, so the saved show cannot be decoded as a
             // record.
             f.store->state.Patch = "[]";
             return f.osc("POST", post("master", 0.5));
         },
         409, "json: cannot unmarshal non-object into a record"},
        {"random source",
         [](LiveFixture& f) {
             f.put(oscShow(R"("fadeMs":500)"));
             // Cue 2 here has a 500 ms fade, so recalling it needs a fresh press identity. The
             // random source's error text is passed back as the refusal.
             f.store->randomSource = [](size_t) -> Result<std::string> { return Error("no entropy"); };
             return f.osc("POST", post("cue", 1, kCue2));
         },
         409, "no entropy"},
        {"state",
         [](LiveFixture& f) {
             // fixtures as an object makes the saved state unreadable, so even the desk view
             // answers 500.
             f.store->state.Patch = R"({"fixtures":{}})";
             return f.osc("GET");
         },
         500, "Lighting state unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        ASSERT_TRUE(f.store);
        f.put(oscShow());
        const uint64_t revision = f.store->state.Revision;
        auto w = c.request(f);
        EXPECT_EQ(w.status(), c.status) << w.body();
        EXPECT_EQ(w.body(), c.text + "\n");
        EXPECT_EQ(f.store->outputBlackout, false);
        // The random source case calls put itself, which advances the revision past the one taken
        // before the request.
        if (std::string(c.name) != "random source") {
            EXPECT_EQ(f.store->state.Revision, revision);
        }
    }
}

}  // namespace
