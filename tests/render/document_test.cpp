// Rendering and playback from document texts: validation on every render,
// the render cache, and the document-level operations.
#include <gtest/gtest.h>

#include <optional>

#include "lighting/render/render.hpp"
#include "lighting/show/validate.hpp"
#include "platform/json.hpp"
#include "show.hpp"

using namespace show;

namespace {

// Profile JSON for a four-channel par (dimmer, red, green, blue) and a five-channel head (pan,
// tilt, dimmer, red, gobo). Both are pasted raw into fixture and cue texts.
const std::string kPar =
    R"({"id":"rgb-dimmer","name":"RGB dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0},)"
    R"({"id":"red","name":"Red","defaultValue":0},{"id":"green","name":"Green","defaultValue":0},)"
    R"({"id":"blue","name":"Blue","defaultValue":0}]})";
const std::string kHead =
    R"({"id":"spot","name":"Spot","channels":[{"id":"pan","name":"Pan","defaultValue":0},)"
    R"({"id":"tilt","name":"Tilt","defaultValue":0},{"id":"dimmer","name":"Dimmer","defaultValue":0},)"
    R"({"id":"red","name":"Red","defaultValue":0},{"id":"gobo","name":"Gobo","defaultValue":0}]})";

// values is the inside of the array. extra is pasted just before the closing brace, so it must
// begin with a comma.
std::string fixtureText(const std::string& id, int universe, int address, const std::string& profile,
                        const std::string& values, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":"Fixture","universe":)" + std::to_string(universe) + R"(,"address":)" +
           std::to_string(address) + R"(,"profile":)" + profile + R"(,"values":[)" + values + "]" + extra + "}";
}

// Fixtures are joined with commas. cues and extra are pasted raw, and extra also needs its leading
// comma.
std::string showText(const std::vector<std::string>& fixtures, const std::string& cues = "",
                     const std::string& extra = "") {
    std::string out = R"({"fixtures":[)";
    for (size_t i = 0; i < fixtures.size(); ++i) out += (i ? "," : "") + fixtures[i];
    out += R"(],"cues":[)" + cues + R"(],"groups":[],"presets":[],"pilotPages":[])" + extra + "}";
    return out;
}

// The same text that showText({}) produces.
const std::string kDefault = R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";

TEST(RenderDocument, ValidationGatesEveryRenderAndTheCacheKeepsTheError) {
    renderCache cache;
    lightingEffectClock clock;
    // The second text adds an unknown top-level key. The third puts a four-channel par at address
    // 510, running past slot 512.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", "invalid fixtures array"},
        {R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[],"notes":1})",
         "expected current Mac patch format"},
        {showText({fixtureText(uid(1), 1, 510, kPar, "1,2,3,4")}), "invalid fixture universe/address"},
    };
    for (const auto& c : cases) {
        // Each bad text goes through the cache twice. A failed decode is cached too, so the second
        // round gives the same message, and three texts cost three misses.
        for (int round = 0; round < 2; ++round) {
            auto r = renderLightingPatchLive(c.text, &clock, at(0), &cache);
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().message(), c.error);
            // With no clock and no cache, validation must give the same message.
            auto fresh = renderLightingPatchLive(c.text, nullptr, at(0));
            ASSERT_FALSE(fresh.ok());
            EXPECT_EQ(fresh.error().message(), c.error);
        }
    }
    EXPECT_EQ(cache.misses(), 3u);
    auto ok = renderLightingPatchLive(kDefault, &clock, at(0), &cache);
    ASSERT_TRUE(ok.ok());
    // An empty show encodes with no frames and no overlaps.
    EXPECT_EQ(encodeFrames(*ok), R"({"frames":[],"overlaps":[]})");
}

TEST(RenderDocument, CachedRendersEqualFreshOnes) {
    // A sine effect on both fixtures' dimmers at 1 Hz, full depth and a 90-degree spread.
    const std::string e = R"(,"effects":[{"id":")" + uid(60) +
                          R"(","name":"FX","waveform":"sine","attribute":"dimmer","rateHz":1,"depth":100,)"
                          R"("phaseSpread":90,"fixtureIDs":[")" +
                          uid(1) + R"(",")" + uid(2) + R"("],"running":true}])";
    // Text 3 is invalid because of the level 300, and text 4 repeats text 0. Since the miss count
    // rises on every text, going back to an earlier text after another one decodes it again.
    std::vector<std::string> texts = {
        showText({fixtureText(uid(1), 1, 1, kPar, "200,1,2,3"), fixtureText(uid(2), 1, 3, kPar, "100,4,5,6")}, "", e),
        // One byte changed: another level.
        showText({fixtureText(uid(1), 1, 1, kPar, "201,1,2,3"), fixtureText(uid(2), 1, 3, kPar, "100,4,5,6")}, "", e),
        // The same document laid out differently is a different text but the same show.
        showText({fixtureText(uid(1), 1, 1, kPar, "201, 1,2,3"), fixtureText(uid(2), 1, 3, kPar, "100,4,5,6")}, "", e),
        // Invalid, then valid again.
        showText({fixtureText(uid(1), 1, 1, kPar, "300,1,2,3")}),
        showText({fixtureText(uid(1), 1, 1, kPar, "200,1,2,3"), fixtureText(uid(2), 1, 3, kPar, "100,4,5,6")}, "", e),
    };
    renderCache cache;
    lightingEffectClock clock;
    // Starts the effect at 0, so 250 ms is a quarter of its cycle.
    clock.observe(texts[0], at(0));
    uint64_t misses = 0;
    for (size_t k = 0; k < texts.size(); ++k) {
        for (int64_t ms : {0, 250, 700}) {
            // At each time the cached render must equal a fresh one, errors included.
            auto cached = renderLightingPatchLive(texts[k], &clock, at(ms), &cache);
            auto fresh = renderLightingPatchLive(texts[k], &clock, at(ms));
            ASSERT_EQ(cached.ok(), fresh.ok()) << k;
            if (cached.ok())
                EXPECT_EQ(*cached, *fresh) << k << " at " << ms;
            else
                EXPECT_EQ(cached.error(), fresh.error());
        }
        EXPECT_EQ(cache.misses(), ++misses) << "one decode per distinct text";
    }
    // The effect moves the level: 0 at its start, half at a quarter cycle.
    auto quarter = renderLightingPatchLive(texts[0], &clock, at(250), &cache);
    ASSERT_TRUE(quarter.ok());
    EXPECT_EQ(quarter->Frames[0].Slots[0], 100);
    // The fixtures at addresses 1 and 3 each take four slots, so they share slots 3 and 4, and the
    // render reports two overlaps.
    ASSERT_EQ(quarter->Overlaps.size(), 2u);
}

// A key passed with the text is the caller's word that the text is the one it
// came with last time: a hit without comparing. Any other key, or none, lets
// the text decide.
TEST(RenderDocument, CacheKeyStandsForTheTextItCameWith) {
    const std::string a = showText({fixtureText(uid(1), 1, 1, kPar, "200,1,2,3")});
    const std::string b = showText({fixtureText(uid(1), 1, 1, kPar, "100,1,2,3")});
    renderCache cache;
    struct Step {
        const char* name;
        const std::string* text;
        std::optional<uint64_t> key;
        uint64_t misses;  // after the call
        int dimmer;       // of the prepared show handed out
    } steps[] = {
        {"first", &a, 1, 1, 200},
        {"same key", &a, 1, 1, 200},
        {"new key, same text", &a, 2, 1, 200},
        {"new key, new text", &b, 3, 2, 100},
        {"no key, same text", &b, std::nullopt, 2, 100},
        {"key after a call without one: compared", &a, 3, 3, 200},
        {"the key is trusted", &b, 3, 3, 200},
        {"no key: compared", &b, std::nullopt, 4, 100},
    };
    // Last three steps: after a call without a key, key 3 is not taken as a hit, so a is compared,
    // found changed and decoded. Key 3 is then trusted with text b and hands back a's 200 without
    // looking. With no key, b is compared against a and decoded again.
    for (const auto& s : steps) {
        // The prepared show's view holds the decoded fixtures.
        auto p = cache.prepare(*s.text, s.key);
        ASSERT_TRUE(p.ok()) << s.name;
        EXPECT_EQ(cache.misses(), s.misses) << s.name;
        EXPECT_EQ((*p)->view.fixtures[0].Values[0], s.dimmer) << s.name;
    }
}

TEST(RenderDocument, ClockObservesEffectsChasesAndTempoFromText) {
    const std::string effects = R"(,"effects":[{"id":")" + uid(60) +
                                R"(","name":"FX","waveform":"sine","attribute":"dimmer","rateHz":1,"depth":100,)"
                                R"("phaseSpread":0,"fixtureIDs":[],"running":true}])";
    const std::string chases = R"(,"chases":[{"id":")" + uid(70) +
                               R"(","name":"C","cueIDs":[],"beatsPerStep":1,"direction":1,"fadeMs":0,"running":true}])";
    const std::string tempo = R"(,"tempo":{"bpm":90})";
    lightingEffectClock clock;
    clock.observe(showText({}, "", effects + chases + tempo), at(100));
    // The running effect and chase each get a start time. The tempo is 90 and the beat anchor is
    // this observation's time.
    EXPECT_EQ(clock.startedAt.size(), 2u);
    EXPECT_EQ(clock.tempoBPM, 90);
    EXPECT_EQ(clock.beatAnchor, at(100));
    // An undecodable document changes nothing.
    clock.observe(R"({"effects":[{"id":1}]})", at(200));
    clock.observe("not json", at(200));
    EXPECT_EQ(clock.startedAt.size(), 2u);
    EXPECT_EQ(clock.tempoBPM, 90);
    // Removing the tempo re-anchors; stopped effects are forgotten.
    clock.observe(showText({}, "", chases), at(300));
    EXPECT_EQ(clock.startedAt.size(), 1u);
    EXPECT_EQ(clock.tempoBPM, 0);
    EXPECT_EQ(clock.beatAnchor, at(300));
}

TEST(RenderDocument, CuePressFromTextFadesInTheLiveRender) {
    const std::string cueID = uid(50);
    const std::string cue = R"({"id":")" + cueID + R"(","name":"Full","fadeMs":2000,"looks":[{"fixtureID":")" + uid(1) +
                            R"(","profile":)" + kPar + R"(,"values":[255,0,0,0]}]})";
    const std::string before = showText({fixtureText(uid(1), 1, 1, kPar, "0,0,0,0")}, cue);
    const std::string after =
        showText({fixtureText(uid(1), 1, 1, kPar, "255,0,0,0")}, cue,
                 R"(,"cueFire":{"id":")" + uid(100) + R"(","cueID":")" + cueID + R"(","paused":false})");
    // validateLightingPatch returns no error for a valid text.
    ASSERT_FALSE(validateLightingPatch(after));
    ManualClock wall;
    lightingEffectClock clock;
    clock.observe(after, wall.now());
    // observe takes effects and tempo from the text. observeCue compares before and after and
    // starts the 2000 ms fade of the dimmer from 0 to 255.
    clock.observeCue(before, after, wall.now());
    renderCache cache;
    const Instant start = wall.now();
    struct Sample {
        int64_t ms;
        int dimmer;
        int64_t remainingMs;
    } samples[] = {{0, 0, 2000}, {500, 64, 1500}, {1000, 128, 1000}, {2000, 255, 0}, {3000, 255, 0}};
    for (const auto& s : samples) {
        // The manual clock moves to each sample time and the render reads the fade there.
        // EXPECT_NEAR allows a level of rounding.
        wall.set(start + std::chrono::milliseconds(s.ms));
        auto f = renderLightingPatchLive(after, &clock, wall.now(), &cache);
        ASSERT_TRUE(f.ok());
        EXPECT_NEAR(f->Frames[0].Slots[0], s.dimmer, 1) << s.ms;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.fade.remaining(wall.now())).count(),
                  s.remainingMs);
    }
    // A document that cannot be decoded ends the fade.
    clock.observeCue(after, R"({"fixtures":7})", wall.now());
    // The after text cannot be decoded, so the fade is gone, even at a time inside its old span.
    EXPECT_EQ(clock.fade.remaining(start + std::chrono::milliseconds(500)).count(), 0);
}

TEST(RenderDocument, ArmedPatchRule) {
    // One route sends universe 1, and universe 5 has no route.
    std::vector<lightingRoute> routes{{uid(90), 1, "10.0.0.2", 0}};
    const std::string saved =
        showText({fixtureText(uid(1), 1, 1, kPar, "0,0,0,0"), fixtureText(uid(2), 5, 1, kPar, "0,0,0,0")});
    struct Case {
        const char* name;
        std::string next;
        std::string error;  // empty: allowed
    } cases[] = {
        {"values only",
         showText({fixtureText(uid(1), 1, 1, kPar, "9,9,9,9"), fixtureText(uid(2), 5, 1, kPar, "0,0,0,0")}), ""},
        {"fixture added in an unrouted universe",
         showText({fixtureText(uid(1), 1, 1, kPar, "0,0,0,0"), fixtureText(uid(2), 5, 1, kPar, "0,0,0,0"),
                   fixtureText(uid(3), 6, 1, kPar, "0,0,0,0")}),
         ""},
        {"moved by one address",
         showText({fixtureText(uid(1), 1, 2, kPar, "0,0,0,0"), fixtureText(uid(2), 5, 1, kPar, "0,0,0,0")}),
         "stop output before changing a routed fixture, address or profile"},
        {"unverified profile",
         showText({fixtureText(
             uid(1), 1, 1,
             R"({"id":"bar","name":"Bar Unverified","channels":[{"id":"dimmer","name":"D","defaultValue":0}]})", "0")}),
         "universe 1 contains an unverified fixture profile"},
        {"routed universe emptied", showText({fixtureText(uid(2), 5, 1, kPar, "0,0,0,0")}),
         "routed universe 1 has no fixtures"},
    };
    for (const auto& c : cases) {
        // Each next text is valid on its own, so any error comes from comparing it with the saved
        // patch under the routes.
        ASSERT_FALSE(validateLightingPatch(c.next)) << c.name;
        Err e = checkArmedPatch(saved, c.next, routes);
        EXPECT_EQ(e ? e->message() : "", c.error) << c.name;
    }
    // One entry: universe 1 is the only routed universe holding a fixture.
    auto fp = physicalFootprint(saved, routes);
    ASSERT_TRUE(fp.ok());
    EXPECT_EQ(fp->size(), 1u);
}

TEST(RenderDocument, DarkFramesFromTheSavedPatch) {
    const std::string saved = showText({fixtureText(uid(1), 1, 1, kHead, "100,50,255,255,7")});
    lightingFrame source{1, {}};
    const uint8_t last[] = {100, 50, 255, 255, 7, 33};
    std::copy(std::begin(last), std::end(last), source.Slots.begin());
    // Frame 1 carries the head's last output plus a 33 in slot 6, beyond the head. Frame 2 is a
    // universe with no fixture in the patch.
    lightingFrame other{2, {}};
    other.Slots.fill(9);
    auto dark = darkenFrames(saved, {source, other});
    ASSERT_TRUE(dark.ok());
    // The head's dimmer and red go to 0. Pan, tilt, gobo and the slot outside the fixture keep
    // their values.
    EXPECT_EQ(std::vector<int>(dark->at(0).Slots.begin(), dark->at(0).Slots.begin() + 6),
              (std::vector<int>{100, 50, 0, 0, 7, 33}));
    EXPECT_EQ(dark->at(1), other);
    EXPECT_EQ(source.Slots[2], 255) << "the source is not changed";
    // A patch whose fixtures field is not an array gives an error.
    EXPECT_FALSE(darkenFrames(R"({"fixtures":{}})", {source}).ok());
}

TEST(RenderDocument, DocumentBlackout) {
    const std::string text = showText(
        {fixtureText(uid(1), 1, 1, kHead, "100,50,255,255,7", R"(,"panFlip":true,"note":"kept?")"),
         fixtureText(uid(2), 1, 10,
                     R"({"id":"rgb","name":"RGB","channels":[{"id":"pan","name":"P","defaultValue":0},)"
                     R"({"id":"red","name":"R","defaultValue":0},{"id":"green","name":"G","defaultValue":0}]})",
                     "9,9,9")},
        "", R"(, "master" : 0.5)");
    // Blackout zeroes only the dimmer on a fixture that has one, so the head's red stays at 255.
    // On the fixture without a dimmer it zeroes red and green and leaves pan. The output is
    // re-encoded with top-level keys in alphabetical order and no spacing. The fixture's unknown
    // note field is dropped, while panFlip and master stay.
    auto out = blackoutLightingPatch(text);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_FALSE(validateLightingPatch(*out));
    const std::string expected =
        R"({"cues":[],"fixtures":[{"id":")" + uid(1) + R"(","name":"Fixture","universe":1,"address":1,"profile":)" +
        kHead + R"(,"values":[100,50,0,255,7],"panFlip":true},{"id":")" + uid(2) +
        R"(","name":"Fixture","universe":1,"address":10,"profile":{"id":"rgb","name":"RGB","channels":[)"
        R"({"id":"pan","name":"P","defaultValue":0},{"id":"red","name":"R","defaultValue":0},)"
        R"({"id":"green","name":"G","defaultValue":0}]},"values":[9,0,0]}],"groups":[],"master":0.5,"pilotPages":[],"presets":[]})";
    EXPECT_EQ(*out, expected);

    auto bad = blackoutLightingPatch("{}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid fixtures array");
}

}  // namespace
