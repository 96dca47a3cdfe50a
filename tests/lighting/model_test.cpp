/*
 * Checks the lighting show model's decoders and validators against small inline cases: UUID
 * syntax, the channel vocabulary, how JSON fields map onto typed records, which records refuse
 * unknown keys, presence flags, the validators that take raw text, fixture profile limits and cue
 * playback checks. JSON cases go through the local parsed helper, which turns a failed parse into
 * a non-fatal failure so the test still reaches its expectations. Each table-driven case streams
 * its input into the failure message, so a broken case names itself.
 */
#include <gtest/gtest.h>

#include "lighting/show/model.hpp"
#include "lighting/show/validate.hpp"

using namespace lumivar;
using namespace lumivar::lighting;

namespace {

// Parse errors are reported together with the text, and the document is returned anyway, so one
// bad literal does not stop the test.
json::Document parsed(std::string text) {
    json::ParseOptions o;
    json::Document d;
    auto e = json::Document::parseOwned(text, o, d);
    EXPECT_FALSE(e) << text << ": " << (e ? e->message : "");
    return d;
}

TEST(LightingModel, ValidUUID) {
    struct Case {
        const char* s;
        bool ok;
    } cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-A456-426614174000", true},
        {"123e4567e89b-42d3-a456-4266141740000", false},   // dash out of place
        {"123e4567-e89b-42d3-a456-42661417400", false},    // 35 characters
        {"123e4567-e89b-42d3-a456-4266141740000", false},  // 37 characters
        {"123e4567-e89b-42d3-a456-42661417400g", false},   // not hexadecimal
        {"123e4567-e89b-42d3-a456-4266141740--", true},    // 30 digits: an even count
        {"123e4567-e89b-42d3-a456-426614174-00", false},   // 31 digits: odd
        {"", false},
    };
    // Each case is checked on its own, so one wrong answer does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(validUUID(c.s), c.ok) << c.s;
}

// Expected rules: colour and dimmer names are emitters for any profile, but numbered cell channels
// are emitters only for the supercell profile, with cells 1 to 16, no leading zero and a
// capitalised colour; intensity and position depend on the channel name alone and are
// case-sensitive.
TEST(LightingModel, ChannelVocabulary) {
    const std::string supercell = "blizzard-stormchaser-supercell-52";
    struct Case {
        std::string profile, channel;
        bool emitter, intensity, position;
    } cases[] = {
        {"any", "dimmer", true, true, false},           {"any", "intensity", true, true, false},
        {"any", "Dimmer", false, false, false},         {"any", "uv", true, false, false},
        {"any", "amber", true, false, false},           {"any", "pan", false, false, true},
        {"any", "tiltFine", false, false, true},        {"any", "cell1Red", false, false, false},
        {supercell, "cell1Red", true, false, false},    {supercell, "cell16Blue", true, false, false},
        {supercell, "cell10Green", true, false, false}, {supercell, "cell17Red", false, false, false},
        {supercell, "cell0Red", false, false, false},   {supercell, "cell01Red", false, false, false},
        {supercell, "cell1red", false, false, false},   {supercell, "cell1", false, false, false},
        {supercell, "red", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isEmitterChannel(c.profile, c.channel), c.emitter) << c.profile << " " << c.channel;
        EXPECT_EQ(isIntensityChannel(c.channel), c.intensity) << c.channel;
        EXPECT_EQ(isPositionChannel(c.channel), c.position) << c.channel;
    }
}

TEST(LightingModel, TypedDecodingRules) {
    // Letter case of keys does not matter; the last matching key wins; null
    // leaves the field as it is.
    auto d = parsed(R"({"ID":"a","universe":3,"UNIVERSE":4,"Address":null,"values":[1,2],"\u017Fomething":1,
                        "profile":{"Channels":[{"Id":"red","defaultvalue":7}]},"extra":true})");
    lightingFixture f;
    // Preset to 9 so the assertion below shows that a null Address leaves the old value rather
    // than zeroing it.
    f.Address = 9;
    ASSERT_FALSE(decodeFixture(d.root(), f));
    EXPECT_EQ(f.ID, "a");
    // Both universe and UNIVERSE match the field; the later key, 4, wins. The unknown keys, the
    // long-s one and extra, are accepted for fixtures.
    EXPECT_EQ(f.Universe, 4);
    EXPECT_EQ(f.Address, 9);
    EXPECT_EQ(f.Values, (std::vector<int64_t>{1, 2}));
    ASSERT_EQ(f.Profile.Channels.size(), 1u);
    EXPECT_EQ(f.Profile.Channels[0].ID, "red");
    EXPECT_EQ(f.Profile.Channels[0].DefaultValue, 7);

    // The long s folds with s for field matching.
    auto ls = parsed(R"({"\u017FtopChases":true})");
    lightingCue cue;
    ASSERT_FALSE(decodeCue(ls.root(), cue));
    EXPECT_TRUE(cue.StopChases);

    // Integer fields refuse fractions, exponents, overflow and other types;
    // each error names the field.
    for (const char* bad : {"1.0", "1e3", "9223372036854775808", "\"1\"", "true", "[]"}) {
        // 9223372036854775808 is one above INT64_MAX, so it must be refused as overflow, while the
        // matching negative value below is exactly INT64_MIN and fits.
        auto doc = parsed(std::string(R"({"universe":)") + bad + "}");
        lightingFixture g;
        auto e = decodeFixture(doc.root(), g);
        ASSERT_TRUE(e) << bad;
        EXPECT_NE(e->message().find("universe"), std::string::npos) << e->message();
    }
    auto negative = parsed(R"({"universe":-9223372036854775808})");
    lightingFixture g;
    ASSERT_FALSE(decodeFixture(negative.root(), g));
    EXPECT_EQ(g.Universe, INT64_MIN);

    // Optional fields: null is absent.
    auto opt = parsed(R"({"followMs":100,"FollowMs":null,"cueNumber":2.5})");
    lightingCue c2;
    ASSERT_FALSE(decodeCue(opt.root(), c2));
    EXPECT_FALSE(c2.FollowMs);
    EXPECT_EQ(c2.CueNumber, 2.5);
}

TEST(LightingModel, StrictRecordsRefuseUnknownKeys) {
    struct Case {
        const char* text;
        // A plain function pointer is enough because every lambda below captures nothing and
        // converts to it.
        Err (*decode)(json::Value);
        bool ok;
    } cases[] = {
        {R"([{"RATEHZ":1}])",
         [](json::Value v) {
             std::vector<lightingEffect> o;
             return decodeEffects(v, o);
         },
         true},
        {R"([{"rate":1}])",
         [](json::Value v) {
             std::vector<lightingEffect> o;
             return decodeEffects(v, o);
         },
         false},
        {R"([{"oscillators":[{"speed":1}]}])",
         [](json::Value v) {
             std::vector<lightingEffect> o;
             return decodeEffects(v, o);
         },
         false},
        {R"([{"loop":true}])",
         [](json::Value v) {
             std::vector<lightingChase> o;
             return decodeChases(v, o);
         },
         false},
        {R"({"bpm":120,"x":1})",
         [](json::Value v) {
             lightingTempo o;
             return decodeTempo(v, o);
         },
         false},
        {R"([{"actions":[{"kind":"cue","target":"x"}]}])",
         [](json::Value v) {
             std::vector<lightingExecutor> o;
             return decodeExecutors(v, o);
         },
         false},
        {R"([{"id":"x","note":"kept in the document"}])",
         [](json::Value v) {
             std::vector<lightingFixture> o;
             return decodeFixtures(v, o);
         },
         true},
        {R"([{"clips":[{"note":1}],"note":1}])",
         [](json::Value v) {
             std::vector<lightingTimeline> o;
             return decodeTimelines(v, o);
         },
         true},
    };
    for (const auto& c : cases) {
        auto d = parsed(c.text);
        // A decoder returns an empty Err on success, so the negation is true exactly when the case
        // should pass.
        EXPECT_EQ(!c.decode(d.root()), c.ok) << c.text;
    }
}

TEST(LightingModel, PresenceFlagsAndMainLeg) {
    // hasFixtureIDs is set only when the key is present with a non-null value; an empty array
    // still counts as present.
    auto d = parsed(R"([{"fixtureIDs":[]},{"fixtureIDs":null},{}])");
    std::vector<lightingEffect> effects;
    ASSERT_FALSE(decodeEffects(d.root(), effects));
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_TRUE(effects[0].hasFixtureIDs);
    EXPECT_FALSE(effects[1].hasFixtureIDs);
    EXPECT_FALSE(effects[2].hasFixtureIDs);

    lightingEffect e;
    e.Waveform = "step";
    e.Attribute = "red";
    e.Depth = 40;
    e.StepValues = {1, 2};
    // mainLeg copies the effect's waveform fields and falls back to fan mode linear and a beat
    // multiplier of 1 when the effect sets none; once FanMode is set, it is carried through.
    auto leg = e.mainLeg();
    EXPECT_EQ(leg.FanMode, "linear");
    EXPECT_EQ(leg.BeatsMul, 1);
    EXPECT_EQ(leg.StepValues, e.StepValues);
    e.FanMode = "vee";
    EXPECT_EQ(e.mainLeg().FanMode, "vee");
}

// The helpers that take raw JSON text parse it on their own.
TEST(LightingModel, RawTextHelpers) {
    // Every listed key must be present, non-null and spelled in exactly that case on a top-level
    // object; a non-object or unparsable text gives false instead of an error.
    EXPECT_TRUE(fieldsPresent(R"({"a":1,"b":false})", {"a", "b"}));
    EXPECT_FALSE(fieldsPresent(R"({"a":1,"b":null})", {"a", "b"}));
    EXPECT_FALSE(fieldsPresent(R"({"A":1})", {"a"}));
    EXPECT_FALSE(fieldsPresent("[1]", {"a"}));
    EXPECT_FALSE(fieldsPresent("{", {"a"}));

    double bpm = 0;
    // The key case folds here as well, and the parsed value is written through the pointer; 20 is
    // the lowest tempo the error message allows.
    EXPECT_FALSE(validateLightingTempo(R"({"BPM":20})", &bpm));
    EXPECT_EQ(bpm, 20);
    EXPECT_EQ(validateLightingTempo("null")->message(), "tempo must be 20–300 BPM");
    EXPECT_EQ(validateLightingEffects("null")->message(), "invalid effects array");
    EXPECT_EQ(validateLightingChases("[1]")->message(), "invalid chases array");
    EXPECT_FALSE(validateLightingChases("[]"));
    EXPECT_EQ(validateIsolation("null")->message(), "invalid solo or highlight list");
    EXPECT_FALSE(validateIsolation(R"({"solos":[],"highlights":[]})"));
    EXPECT_EQ(validateRigRoom("{")->message(), "invalid room dimensions or placements");
    EXPECT_EQ(validateRigRoom(R"({"width":1,"depth":1,"height":1,"placements":[1]})")->message(),
              "incomplete fixture placement");
    EXPECT_EQ(validatePilotSurfaceLayout(R"({"version":1,"showGrid":null,"sections":[]})")->message(),
              "invalid Pilot surface layout");

    // Duplicate keys are allowed here; typed decoding takes the last one.
    std::vector<lightingChase> chases;
    // beatsPerStep appears twice; validation accepts this, and the typed record holds the second
    // value, 1.
    EXPECT_FALSE(validateLightingChases(
        R"([{"id":"123e4567-e89b-42d3-a456-426614174000","name":"x","cueIDs":[],"beatsPerStep":0,"beatsPerStep":1,"direction":1}])",
        &chases));
    ASSERT_EQ(chases.size(), 1u);
    EXPECT_EQ(chases[0].BeatsPerStep, 1);
}

TEST(LightingModel, ProfileCheck) {
    // validateProfile takes an id, a name, the channels and one value per channel. An empty id, no
    // channels or a value count that differs from the channel count give the profile error; a byte
    // above 255, in values or in defaults, gives the channel error.
    std::vector<lightingChannel> two{{"red", "Red", 0}, {"green", "Green", 255}};
    EXPECT_FALSE(validateProfile("p", "P", two, {0, 255}));
    EXPECT_EQ(validateProfile("", "P", two, {0, 0})->message(), "invalid fixture profile or values");
    EXPECT_EQ(validateProfile("p", "P", two, {0})->message(), "invalid fixture profile or values");
    EXPECT_EQ(validateProfile("p", "P", {}, {})->message(), "invalid fixture profile or values");
    EXPECT_EQ(validateProfile("p", "P", two, {0, 256})->message(), "invalid channel identity or byte");
    two[1].DefaultValue = 256;
    EXPECT_EQ(validateProfile("p", "P", two, {0, 0})->message(), "invalid channel identity or byte");
    // Repeated identities are found in large profiles too.
    std::vector<lightingChannel> many;
    // 512 distinct channels pass. Renaming channel 400 to c3 makes it repeat an id far from its
    // first use, and a 513th channel is refused with the profile error once the ids are distinct
    // again.
    for (int i = 0; i < 512; ++i) many.push_back({"c" + std::to_string(i), "", 0});
    std::vector<int64_t> zeros(512, 0);
    EXPECT_FALSE(validateProfile("p", "P", many, zeros));
    many[400].ID = "c3";
    EXPECT_EQ(validateProfile("p", "P", many, zeros)->message(), "invalid channel identity or byte");
    many.push_back({"x", "", 0});
    zeros.push_back(0);
    many[400].ID = "c400";
    EXPECT_EQ(validateProfile("p", "P", many, zeros)->message(), "invalid fixture profile or values");
}

TEST(LightingModel, CuePlaybackOnItsOwn) {
    // A null field reads as its zero value, as decoding into a fresh record would.
    EXPECT_FALSE(validateCuePlayback(parsed(R"({"followMs":null,"fadeMs":null})").root()));
    EXPECT_EQ(validateCuePlayback(parsed(R"({"cueNumber":null})").root())->message(),
              "cue number must be 0.001–999999.999 with up to three decimal places");
    EXPECT_EQ(
        validateCuePlayback(parsed(R"({"effectIDs":["123e4567-e89b-42d3-a456-426614174000","x"]})").root())->message(),
        "invalid cue effect identity");
}

}  // namespace
