/*
 * These tests check the lighting patch validator by editing a base show, kShow, with path-based
 * set, del and ren steps and naming each case's exact first message, or "<valid>". runCases runs
 * every edited document through both validateLightingPatch and validateAndDecodeLightingPatch and
 * requires the same message from each. Where one document has several faults, the expected message
 * is that of the check that runs first, which pins down the order of checks. Further tests compare
 * the decoded render view with a separate decodeRenderView pass and a pre-parsed tree with the
 * text path, and load the desk's sample show.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "doc_edit.hpp"
#include "lighting/show/validate.hpp"
#include "show_fixture.hpp"

using namespace lumivar;
using namespace lumivar::lighting;
using namespace lumivar::testing;

namespace {

// Only the ASCII letters a–z change, by subtracting 32 ('a', 97, becomes 'A', 65), and every other
// byte is left alone. Applied to a UUID it gives the same ID in capitals, which the cases use to
// build IDs that differ from an existing one only in case.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Wraps the text in double quotes without escaping anything, so it suits only values with no
// quote, backslash or control character, such as the UUIDs and letter runs used here.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// "[item,item,...]" with n items.
std::string list(size_t n, const std::string& item) {
    // Joins n copies of item with commas: n of 0 gives "[]" and list(3, "1") gives "[1,1,1]". The
    // cases use it to build lists that exceed a cap, such as 4097 or 257 entries.
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out + "]";
}

// n distinct UUIDs as a JSON list.
std::string uuids(size_t n) {
    // Puts i, as eight or more lowercase hex digits, into the first group of an otherwise fixed
    // UUID. For example, i = 0 gives 00000000-0000-4000-8000-000000000000 and i = 26 gives
    // 0000001a-0000-4000-8000-000000000000, so entries are distinct even with case ignored.
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        // One quoted entry is 36 characters plus 2 quotes plus the terminating NUL, 39 bytes,
        // which fits the 40-byte buffer while i prints in eight hex digits.
        char buf[40];
        std::snprintf(buf, sizeof buf, "\"%08zx-0000-4000-8000-000000000000\"", i);
        if (i) out += ',';
        out += buf;
    }
    return out + "]";
}

std::string nested(int n) {
    // n opening brackets then n closing ones, so nested(3) is "[[[]]]": an array n deep with no
    // scalar inside.
    return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
}

// An empty Err maps to "<valid>" and any error to its message, so passing and failing results
// compare as plain strings in one EXPECT_EQ.
std::string message(const Err& e) { return e ? e->message() : "<valid>"; }

// what labels the failure output, edits are applied in order to base, and want is the exact
// message expected.
struct Case {
    const char* what;
    std::vector<Edit> edits;
    std::string want;  // "<valid>" for a document that passes
    // Defaults to kShow. Cases about whole-document text, such as "" or "[]", leave edits empty
    // and replace base instead.
    std::string base = kShow;
};

// Each case gets a fresh renderView, so decoded data from one case cannot carry into the next.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string doc = edited(c.base, c.edits);
        EXPECT_EQ(message(validateLightingPatch(doc)), c.want) << c.what;
        // Validating and decoding in one go reports the same result.
        renderView view;
        EXPECT_EQ(message(validateAndDecodeLightingPatch(doc, view)), c.want) << c.what << " (with decoding)";
    }
}

// kShow must pass, and so must a document holding only the five collections, all empty. That shows
// every other top-level section is optional.
TEST(LightingPatch, FixtureAndDefaultDocumentAreValid) {
    EXPECT_EQ(message(validateLightingPatch(kShow)), "<valid>");
    EXPECT_EQ(message(validateLightingPatch(R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]})")),
              "<valid>");
}

// These checks run on the raw JSON before any field is read: nesting depth, keys that collide
// exactly or by case folding, text after one document, truncation, bad UTF-8 and empty input.
TEST(LightingPatch, StructuralChecks) {
    std::string p = "\"" + std::string("x") + "\"";
    runCases({
        {"nesting 64 below the top level passes the structural check",
         {set("master", nested(64))},
         "grand master must be 0–1"},
        {"nesting 65 below the top level", {set("master", nested(65))}, "lighting JSON is too deeply nested"},
        {"case-aliased top-level key", {set("Cues", "[]")}, "duplicate or case-aliased lighting field"},
        {"repeated key deep inside",
         {set("fixtures.0.profile.channels.0.Name", "\"x\"")},
         "duplicate or case-aliased lighting field"},
        {"Kelvin sign aliases k",
         {set("presets.0.\\u212Aind", "\"color\"")},
         "duplicate or case-aliased lighting field"},
        {"second document", {}, "expected one complete lighting JSON document", kShow + " {}"},
        {"garbage after the document", {}, "expected one complete lighting JSON document", kShow + " x"},
        {"truncated", {}, "unexpected end of JSON input", kShow.substr(0, kShow.size() - 1)},
        {"invalid UTF-8", {set("fixtures.0.name", "\"\xff\"")}, "invalid UTF-8 in string literal"},
        {"empty text", {}, "unexpected end of JSON input", ""},
    });
}

// These checks judge the document as a whole after it parses: numbers a double cannot hold, null
// anywhere, unknown top-level keys and a root that is not an object.
TEST(LightingPatch, DocumentShape) {
    // 1 followed by 400 zeros then e-10 is still about 1e390, above the largest double near
    // 1.8e308, so it is as unreadable as 1e400. 1e-400 instead underflows to 0 and reaches the cue
    // number range, whose floor is 0.001. At the top level a case variant such as Master, with
    // master removed, is an unknown key, unlike the case-variant fields inside collections checked
    // further down. {} fails first on its missing fixtures.
    runCases({
        {"number beyond a double", {set("master", "1e400")}, "invalid patch JSON"},
        {"long mantissa with a negative exponent still overflows",
         {set("rigRoom.width", "1" + std::string(400, '0') + "e-10")},
         "invalid patch JSON"},
        {"tiny number reads as zero",
         {set("cues.0.cueNumber", "1e-400")},
         "cue number must be 0.001–999999.999 with up to three decimal places"},
        {"null member", {set("groups.0.submaster", "null")}, "null patch fields are unsupported"},
        {"null element", {set("fixtures.0.values.0", "null")}, "null patch fields are unsupported"},
        {"null document", {}, "null patch fields are unsupported", "null"},
        {"unknown top-level key", {set("notes", "\"x\"")}, "expected current Mac patch format"},
        {"top-level key spelled differently", {del("master"), set("Master", "1")}, "expected current Mac patch format"},
        {"array document", {}, "expected current Mac patch format", "[]"},
        {"empty object", {}, "invalid fixtures array", "{}"},
    });
}

// These cases cover the optional top-level sections: parks, stack settings, isolation, rig room,
// executor press and executors, timelines with their transport, cue press, master and tempo. Each
// section has messages of its own. A wrong type often gets a broader message than a wrong value: a
// string park value gives "invalid parked fixtures", while 256 gives "invalid parked fixture
// look". The capitalized IDs built with upper show that fixture, executor and timeline IDs are
// compared ignoring case.
TEST(LightingPatch, OptionalSections) {
    // A park for F1 with the ID in capitals, kShow's profile and four zero values, added as a
    // second park by the "park repeated in capitals" case.
    const std::string park = R"({"fixtureID":")" + upper(F1) + R"(","profile":)" + kProfile + R"(,"values":[0,0,0,0]})";
    // A second executor on slot 1 with one cue action on C1. The slot case adds it as is. The
    // capitals case also gives it X1's ID in capitals and moves it to slot 2, so only the ID can
    // clash, and it expects the same message.
    const std::string executor2 =
        R"({"id":"dddddddd-0000-4000-8000-000000000002","slot":1,"name":"B","color":"#000000","actions":[{"kind":"cue","targetID":")" +
        C1 + R"("}]})";
    // One cue action on C1; repeating it gives an executor two or nine actions for the
    // action-count cases.
    const std::string action = R"({"kind":"cue","targetID":")" + C1 + R"("})";
    // 4097 parks or solos, 257 executors or timelines, 9 restart IDs and 513 clips each exceed a
    // cap. Slots run 1–65535. A colour is "#" plus six digits with nothing after, so "#12345" and
    // a trailing line end both fail. A name must not be blank or reach 81 bytes. Without macro an
    // executor holds exactly one action; a macro may hold two but not nine. pausedMs 1699999999999
    // is one millisecond before the 1700000000000 start the render view test reads from kShow. An
    // empty effectID is allowed.
    runCases({
        // Parks.
        {"park value of the wrong type", {set("parks.0.values.0", "\"x\"")}, "invalid parked fixtures"},
        {"parks not a list", {set("parks", "{}")}, "invalid parked fixtures"},
        {"4097 parks", {set("parks", list(4097, "{}"))}, "invalid parked fixtures"},
        {"park byte above 255", {set("parks.0.values.0", "256")}, "invalid parked fixture look"},
        {"park repeated in capitals", {set("parks.1", park)}, "invalid parked fixture look"},
        {"park without a UUID", {set("parks.0.fixtureID", "\"nope\"")}, "invalid parked fixture look"},
        // Stack settings.
        {"stackAuto a number", {set("stackAuto", "1")}, "invalid cue stack setting"},
        {"stackLoop a string", {set("stackLoop", "\"true\"")}, "invalid cue stack setting"},
        // Isolation.
        {"highlights missing", {del("isolation.highlights")}, "invalid solo or highlight list"},
        {"isolation a list", {set("isolation", "[]")}, "invalid solo or highlight list"},
        {"solo not a UUID", {set("isolation.solos", "[\"x\"]")}, "invalid solo or highlight fixture"},
        {"highlight repeated in capitals",
         {set("isolation.highlights.1", quoted(upper(F1)))},
         "invalid solo or highlight fixture"},
        {"4097 solos", {set("isolation.solos", uuids(4097))}, "invalid solo or highlight fixture"},
        {"a fixture both solo and highlighted", {set("isolation.solos", "[" + quoted(F1) + "]")}, "<valid>"},
        // Rig room.
        {"room width 0", {set("rigRoom.width", "0")}, "invalid room dimensions or placements"},
        {"room height 31", {set("rigRoom.height", "31")}, "invalid room dimensions or placements"},
        {"room width a string", {set("rigRoom.width", "\"10\"")}, "invalid room dimensions or placements"},
        {"placements missing", {del("rigRoom.placements")}, "invalid room dimensions or placements"},
        {"placement without heading", {del("rigRoom.placements.0.heading")}, "incomplete fixture placement"},
        {"placement key in capitals", {ren("rigRoom.placements.0.x", "X")}, "incomplete fixture placement"},
        {"placement x 101", {set("rigRoom.placements.0.x", "101")}, "invalid fixture placement"},
        {"placement y a string", {set("rigRoom.placements.0.y", "\"3\"")}, "invalid fixture placement"},
        {"placement not a UUID", {set("rigRoom.placements.0.fixtureID", "\"x\"")}, "invalid fixture placement"},
        {"room and placement extras are ignored",
         {set("rigRoom.colour", "1"), set("rigRoom.placements.0.tag", "1")},
         "<valid>"},
        // Executor press and executors.
        {"press without restart list", {del("executorFire.restartIDs")}, "invalid executor fire"},
        {"press with 9 restarts", {set("executorFire.restartIDs", uuids(9))}, "invalid executor fire"},
        {"press executor not a UUID", {set("executorFire.executorID", "\"x\"")}, "invalid executor fire"},
        {"press restart not a UUID", {set("executorFire.restartIDs", "[\"x\"]")}, "invalid executor restart binding"},
        {"executors not a list", {set("executors", "{}")}, "invalid executors"},
        {"executor unknown key", {set("executors.0.extra", "1")}, "invalid executors"},
        {"action unknown key", {set("executors.0.actions.0.extra", "1")}, "invalid executors"},
        {"257 executors", {set("executors", list(257, "{}"))}, "invalid executors"},
        {"executor slot 0", {set("executors.0.slot", "0")}, "executor IDs and slots must be unique, slots 1–65535"},
        {"executor slot 65536",
         {set("executors.0.slot", "65536")},
         "executor IDs and slots must be unique, slots 1–65535"},
        {"two executors on one slot",
         {set("executors.1", executor2)},
         "executor IDs and slots must be unique, slots 1–65535"},
        {"executor id repeated in capitals",
         {set("executors.1", executor2), set("executors.1.id", quoted(upper(X1))), set("executors.1.slot", "2")},
         "executor IDs and slots must be unique, slots 1–65535"},
        {"colour with five digits",
         {set("executors.0.color", "\"#12345\"")},
         "invalid executor label, color or action count"},
        {"colour with a line end",
         {set("executors.0.color", "\"#123456\\n\"")},
         "invalid executor label, color or action count"},
        {"blank executor name", {set("executors.0.name", "\" \"")}, "invalid executor label, color or action count"},
        {"executor name of 81 bytes",
         {set("executors.0.name", quoted(std::string(81, 'n')))},
         "invalid executor label, color or action count"},
        {"no actions", {set("executors.0.actions", "[]")}, "invalid executor label, color or action count"},
        {"two actions without macro",
         {set("executors.0.actions.1", action)},
         "invalid executor label, color or action count"},
        {"macro with two actions", {set("executors.0.actions.1", action), set("executors.0.macro", "true")}, "<valid>"},
        {"macro with nine actions",
         {set("executors.0.actions", list(9, action)), set("executors.0.macro", "true")},
         "invalid executor label, color or action count"},
        {"action kind preset", {set("executors.0.actions.0.kind", "\"preset\"")}, "unsupported executor action"},
        {"action target not a UUID", {set("executors.0.actions.0.targetID", "\"x\"")}, "invalid executor binding"},
        // Timelines.
        {"clip start with a fraction", {set("timelines.0.clips.0.atMs", "1.5")}, "invalid timeline library"},
        {"timelines not a list", {set("timelines", "{}")}, "invalid timeline library"},
        {"257 timelines", {set("timelines", list(257, "{}"))}, "invalid timeline library"},
        {"timeline without loop", {del("timelines.0.loop")}, "incomplete timeline"},
        {"clip without fade", {del("timelines.0.clips.0.fadeMs")}, "incomplete timeline clip"},
        {"blank timeline name", {set("timelines.0.name", "\" \"")}, "invalid timeline"},
        {"513 clips",
         {set("timelines.0.clips", list(513, R"({"id":"x","cueID":"x","atMs":0,"durationMs":1,"fadeMs":0})"))},
         "invalid timeline"},
        {"clip cue not a UUID", {set("timelines.0.clips.0.cueID", "\"x\"")}, "invalid timeline clip identity"},
        {"clip effect not a UUID", {set("timelines.0.clips.0.effectID", "\"x\"")}, "invalid timeline clip identity"},
        {"clip with an empty effect", {set("timelines.0.clips.0.effectID", "\"\"")}, "<valid>"},
        {"fade longer than the clip", {set("timelines.0.clips.0.fadeMs", "1001")}, "invalid or duplicate clip time"},
        {"clip of zero length", {set("timelines.0.clips.0.durationMs", "0")}, "invalid or duplicate clip time"},
        {"two clips at one time",
         {set("timelines.0.clips.1", R"({"id":"ffffffff-1111-4000-8000-000000000002","cueID":")" + C1 +
                                         R"(","atMs":0,"durationMs":5,"fadeMs":0})")},
         "invalid or duplicate clip time"},
        {"transport names an unknown timeline",
         {set("timelinePlay.timelineID", quoted(C1))},
         "invalid timeline transport"},
        {"paused before started", {set("timelinePlay.pausedMs", "1699999999999")}, "invalid timeline transport"},
        {"started at 0", {set("timelinePlay.startedMs", "0")}, "invalid timeline transport"},
        {"paused at 2^53", {set("timelinePlay.pausedMs", "9007199254740992")}, "invalid timeline transport"},
        {"transport names the timeline in capitals", {set("timelinePlay.timelineID", quoted(upper(T1)))}, "<valid>"},
        {"transport without timelines", {del("timelines")}, "invalid timeline transport"},
        // Cue press.
        {"cue press id not a UUID", {set("cueFire.id", "\"x\"")}, "invalid cue fire"},
        {"cue press paused a number", {set("cueFire.paused", "1")}, "invalid cue fire"},
        {"cue press without paused", {del("cueFire.paused")}, "missing cue pause state"},
        // Master and tempo.
        {"master 1.01", {set("master", "1.01")}, "grand master must be 0–1"},
        {"master a string", {set("master", "\"1\"")}, "grand master must be 0–1"},
        {"tempo 301", {set("tempo.bpm", "301")}, "tempo must be 20–300 BPM"},
        {"tempo unknown key", {set("tempo.beat", "1")}, "tempo must be 20–300 BPM"},
        {"tempo without bpm", {set("tempo", "{}")}, "tempo must be 20–300 BPM"},
    });
}

// Effects and chases: an unknown key or a wrong number type fails the whole array. Then come
// count, identity and name, and then each value range. Extra oscillator legs must state fanMode
// and beatsMul, while a missing main-leg fanMode defaults to linear. A chase may have an empty
// cueIDs list but not a missing one.
TEST(LightingPatch, EffectsAndChases) {
    // Worked ranges: rateHz 0 and 30.5 fail and beats of 1 pass, while 0.05 and 65 fail. depth
    // 101, phaseSpread 1441, phaseDeg 361 and beatsMul 17 fail. 33 step values exceed the 32
    // allowed, and a step value of 256 fails. A fourth extra oscillator, an attribute of 33
    // letters or with a dash, and hue on the step waveform are refused. For chases, beatsPerStep
    // 0.01 fails. direction must be the integer 1 or -1, so 1.0 fails as a type and 0 as a value.
    // fadeMs 60001 fails.
    runCases({
        {"effect unknown key", {set("effects.0.colour", "1")}, "invalid effects array"},
        {"leg unknown key", {set("effects.0.oscillators.0.extra", "1")}, "invalid effects array"},
        {"effects not a list", {set("effects", "{}")}, "invalid effects array"},
        {"step value with a fraction", {set("effects.0.oscillators.0.stepValues.0", "0.5")}, "invalid effects array"},
        {"257 effects", {set("effects", list(257, "{}"))}, "at most 256 effects"},
        {"blank effect name", {set("effects.0.name", "\" \"")}, "invalid or duplicate effects identity/name"},
        {"effect repeated in capitals",
         {set("effects.1", effectJSON(upper(E1)))},
         "invalid or duplicate effects identity/name"},
        {"rate 0", {set("effects.0.rateHz", "0")}, "effect rate must be above 0 and at most 30 Hz"},
        {"rate 30.5", {set("effects.0.rateHz", "30.5")}, "effect rate must be above 0 and at most 30 Hz"},
        {"beats 0.05", {set("effects.0.beats", "0.05")}, "effect beats out of range"},
        {"beats 65", {set("effects.0.beats", "65")}, "effect beats out of range"},
        {"beats 1", {set("effects.0.beats", "1")}, "<valid>"},
        {"fixture list missing", {del("effects.0.fixtureIDs")}, "invalid effect fixtures"},
        {"513 effect fixtures", {set("effects.0.fixtureIDs", uuids(513))}, "invalid effect fixtures"},
        {"effect fixture repeated in capitals",
         {set("effects.0.fixtureIDs.1", quoted(upper(F1)))},
         "invalid or repeated effect fixture"},
        {"four oscillators", {set("effects.0.oscillators", list(4, "{}"))}, "at most 3 extra oscillators"},
        {"unknown waveform", {set("effects.0.waveform", "\"saw\"")}, "unknown effect waveform"},
        {"attribute with a dash", {set("effects.0.attribute", "\"dim-mer\"")}, "invalid effect attribute"},
        {"attribute of 33 letters",
         {set("effects.0.attribute", quoted(std::string(33, 'a')))},
         "invalid effect attribute"},
        {"depth 101", {set("effects.0.depth", "101")}, "effect depth must be 0–100"},
        {"spread 1441", {set("effects.0.phaseSpread", "1441")}, "effect phase spread must be 0–1440 degrees"},
        {"phase 361", {set("effects.0.phaseDeg", "361")}, "effect phase must be 0–360 degrees"},
        {"fan mode spiral", {set("effects.0.fanMode", "\"spiral\"")}, "unknown effect fan mode"},
        {"main leg fan mode defaults to linear", {del("effects.0.fanMode")}, "<valid>"},
        {"extra leg must give its fan mode", {del("effects.0.oscillators.0.fanMode")}, "unknown effect fan mode"},
        {"extra leg must give its multiplier",
         {del("effects.0.oscillators.0.beatsMul")},
         "effect leg speed multiplier out of range"},
        {"multiplier 17", {set("effects.0.oscillators.0.beatsMul", "17")}, "effect leg speed multiplier out of range"},
        {"33 step values", {set("effects.0.stepValues", list(33, "1"))}, "at most 32 step values"},
        {"step value 256", {set("effects.0.oscillators.0.stepValues", "[256]")}, "invalid step value"},
        {"step without values", {set("effects.0.oscillators.0.stepValues", "[]")}, "a step effect needs step values"},
        {"hue with step", {set("effects.0.oscillators.0.attribute", "\"hue\"")}, "hue cannot use the step waveform"},
        {"speed 0.05", {set("effects.0.rateScale", "0.05")}, "effect speed must be 0.1–4"},
        {"size 1.5", {set("effects.0.depthScale", "1.5")}, "effect size must be 0–1"},
        // Chases.
        {"chase unknown key", {set("chases.0.extra", "1")}, "invalid chases array"},
        {"chase direction 1.0", {set("chases.0.direction", "1.0")}, "invalid chases array"},
        {"257 chases", {set("chases", list(257, "{}"))}, "at most 256 chases"},
        {"chase without name", {set("chases.0.name", "\"\"")}, "invalid or duplicate chases identity/name"},
        {"chase without steps", {del("chases.0.cueIDs")}, "invalid chase steps"},
        {"257 chase steps", {set("chases.0.cueIDs", uuids(257))}, "invalid chase steps"},
        {"chase with no steps at all", {set("chases.0.cueIDs", "[]")}, "<valid>"},
        {"chase step not a UUID", {set("chases.0.cueIDs.0", "\"x\"")}, "invalid chase step identity"},
        {"beats per step 0.01", {set("chases.0.beatsPerStep", "0.01")}, "chase beats per step must be 0.05–64"},
        {"direction 0", {set("chases.0.direction", "0")}, "chase direction must be 1 or -1"},
        {"direction -1", {set("chases.0.direction", "-1")}, "<valid>"},
        {"chase fade 60001", {set("chases.0.fadeMs", "60001")}, "chase fade must be 0–60000 ms"},
    });
}

// First a pass over the required collections names any missing field, trying id before name. Then
// come the typed checks: fixture universes, addresses and bytes, cue playback values, look
// identities, Pilot pages, references and preset scope.
TEST(LightingPatch, Collections) {
    // A look for F1 with the ID in capitals, kShow's profile and four zero values, used by the
    // "look repeated in capitals" case.
    const std::string look2 =
        R"({"fixtureID":")" + upper(F1) + R"(","profile":)" + kProfile + R"(,"values":[0,0,0,0]})";
    // A profile with 513 channels, one more than a DMX universe's 512 slots, every channel with id
    // "c". The "513 channels in a look" case pairs it with 513 values.
    std::string wide =
        R"({"id":"wide","name":"Wide","channels":)" + list(513, R"({"id":"c","name":"","defaultValue":0})") + "}";
    // A four-channel fixture at address 509 ends on slot 509 + 4 − 1 = 512, the last slot of a
    // universe, and passes; at 510 it would end on 513 and fails. 9223372036854775808 is one past
    // the largest int64 and fails as a type. Cue numbers keep at most three decimals, so 1.005
    // passes but 1.0005 fails. followMs and fadeMs must be integers, so 1.0 and 1e3 fail though in
    // range. Channel ids are case-sensitive: "Dimmer" beside "dimmer" passes. A preset fine
    // channel needs its coarse one.
    runCases({
        {"cues not a list", {set("cues", "{}")}, "invalid cues array"},
        {"group element not an object", {set("groups.0", "1")}, "invalid groups array"},
        {"fixtures missing", {del("fixtures")}, "invalid fixtures array"},
        {"4097 presets", {set("presets", list(4097, "{}"))}, "invalid presets array"},
        {"fixture without values", {del("fixtures.0.values")}, "missing values field"},
        {"fixture key in capitals", {ren("fixtures.0.universe", "Universe")}, "missing universe field"},
        {"id tried before name", {del("fixtures.0.name"), del("fixtures.0.id")}, "missing id field"},
        {"cue without looks", {del("cues.0.looks")}, "missing looks field"},
        {"group without fixtures", {del("groups.0.fixtureIDs")}, "missing fixtureIDs field"},
        {"preset without kind", {del("presets.0.kind")}, "missing kind field"},
        {"page without cues", {del("pilotPages.0.cueIDs")}, "missing cueIDs field"},
        {"submaster 1.5", {set("groups.0.submaster", "1.5")}, "invalid group submaster"},
        {"submaster a string", {set("groups.0.submaster", "\"1\"")}, "invalid group submaster"},
        {"profile a list", {set("fixtures.0.profile", "[]")}, "invalid profile"},
        // Cue playback.
        {"cue number 0",
         {set("cues.0.cueNumber", "0")},
         "cue number must be 0.001–999999.999 with up to three decimal places"},
        {"cue number 1.0005",
         {set("cues.0.cueNumber", "1.0005")},
         "cue number must be 0.001–999999.999 with up to three decimal places"},
        {"cue number 1.005", {set("cues.0.cueNumber", "1.005")}, "<valid>"},
        {"cue number 999999.999", {set("cues.0.cueNumber", "999999.999")}, "<valid>"},
        {"cue number 1000000",
         {set("cues.0.cueNumber", "1000000")},
         "cue number must be 0.001–999999.999 with up to three decimal places"},
        {"follow 600001", {set("cues.0.followMs", "600001")}, "follow delay must be 0–600000 ms"},
        {"follow 1.0", {set("cues.0.followMs", "1.0")}, "follow delay must be 0–600000 ms"},
        {"fade -1", {set("cues.0.fadeMs", "-1")}, "cue fade must be 0–600000 ms"},
        {"fade 1e3", {set("cues.0.fadeMs", "1e3")}, "cue fade must be 0–600000 ms"},
        {"stopChases a string", {set("cues.0.stopChases", "\"yes\"")}, "invalid cue chase action"},
        {"effect list a string", {set("cues.0.effectIDs", "\"x\"")}, "invalid cue effect list"},
        {"257 cue effects", {set("cues.0.effectIDs", uuids(257))}, "invalid cue effect list"},
        {"cue effect repeated in capitals",
         {set("cues.0.effectIDs.1", quoted(upper(E1)))},
         "invalid cue effect identity"},
        // Looks, profiles and channels.
        {"looks an object", {set("cues.0.looks", "{}")}, "invalid looks"},
        {"look a number", {set("cues.0.looks.0", "1")}, "invalid looks"},
        {"look without values", {del("cues.0.looks.0.values")}, "missing look field"},
        {"look profile a number", {set("cues.0.looks.0.profile", "1")}, "invalid look profile"},
        {"profile without channels", {del("fixtures.0.profile.channels")}, "missing profile field"},
        {"look profile without name", {del("cues.0.looks.0.profile.name")}, "missing profile field"},
        {"channels an object", {set("fixtures.0.profile.channels", "{}")}, "invalid channels"},
        {"channel a number", {set("fixtures.0.profile.channels.0", "1")}, "invalid channels"},
        {"channel without default", {del("fixtures.0.profile.channels.0.defaultValue")}, "missing channel field"},
        {"fixture id not a UUID", {set("fixtures.0.id", "\"x\"")}, "invalid or duplicate fixtures identity/name"},
        {"fixture ids differ only in case",
         {set("fixtures.1", fixtureJSON(upper(F1), 2))},
         "invalid or duplicate fixtures identity/name"},
        {"two fixtures sharing slots", {set("fixtures.1", fixtureJSON(F2))}, "<valid>"},
        {"blank cue name", {set("cues.0.name", "\" \\u3000\"")}, "invalid or duplicate cues identity/name"},
        {"group id a number", {set("groups.0.id", "1")}, "invalid or duplicate groups identity/name"},
        {"presets sharing an id",
         {set("presets.1.id", "\"B1B1B1B1-0000-4000-8000-000000000001\"")},
         "invalid or duplicate presets identity/name"},
        {"page name a number", {set("pilotPages.0.name", "1")}, "invalid or duplicate pilotPages identity/name"},
        // Fixtures, typed.
        {"panFlip a string", {set("fixtures.0.panFlip", "\"yes\"")}, "invalid fixtures"},
        {"universe 1.0", {set("fixtures.0.universe", "1.0")}, "invalid fixtures"},
        {"value 1e2", {set("fixtures.0.values.0", "1e2")}, "invalid fixtures"},
        {"universe 0", {set("fixtures.0.universe", "0")}, "invalid fixture universe/address"},
        {"universe 64000", {set("fixtures.0.universe", "64000")}, "invalid fixture universe/address"},
        {"4 channels at 509", {set("fixtures.0.address", "509")}, "<valid>"},
        {"4 channels at 510", {set("fixtures.0.address", "510")}, "invalid fixture universe/address"},
        {"address beyond int64", {set("fixtures.0.address", "9223372036854775808")}, "invalid fixtures"},
        {"three values for four channels", {set("fixtures.0.values", "[1,2,3]")}, "invalid fixture profile or values"},
        {"profile without a name", {set("fixtures.0.profile.name", "\"\"")}, "invalid fixture profile or values"},
        {"513 channels in a look",
         {set("cues.0.looks.0.profile", wide), set("cues.0.looks.0.values", list(513, "0"))},
         "invalid fixture profile or values"},
        {"two channels named dimmer",
         {set("fixtures.0.profile.channels.1.id", "\"dimmer\"")},
         "invalid channel identity or byte"},
        {"Dimmer and dimmer are distinct", {set("fixtures.0.profile.channels.1.id", "\"Dimmer\"")}, "<valid>"},
        {"value 256", {set("fixtures.0.values.0", "256")}, "invalid channel identity or byte"},
        {"default -1", {set("fixtures.0.profile.channels.0.defaultValue", "-1")}, "invalid channel identity or byte"},
        {"empty channel id", {set("fixtures.0.profile.channels.2.id", "\"\"")}, "invalid channel identity or byte"},
        // Cue looks, typed.
        {"look value a string", {set("cues.0.looks.0.values.0", "\"x\"")}, "invalid cues"},
        {"look repeated in capitals", {set("cues.0.looks.1", look2)}, "invalid cue fixture identity"},
        {"look fixture not a UUID", {set("cues.0.looks.0.fixtureID", "\"x\"")}, "invalid cue fixture identity"},
        {"look value 300", {set("cues.0.looks.0.values.0", "300")}, "invalid channel identity or byte"},
        // References and pages.
        {"page presentation a number", {set("pilotPages.0.usesPerformanceSurface", "1")}, "invalid Pilot presentation"},
        {"performance view without layout",
         {del("pilotPages.0.surfaceLayout")},
         "Pilot performance view requires a layout"},
        {"no performance view, no layout",
         {del("pilotPages.0.surfaceLayout"), set("pilotPages.0.usesPerformanceSurface", "false")},
         "<valid>"},
        {"layout version 2", {set("pilotPages.0.surfaceLayout.version", "2")}, "invalid Pilot surface layout"},
        {"layout without grid flag", {del("pilotPages.0.surfaceLayout.showGrid")}, "invalid Pilot surface layout"},
        {"layout with six sections", {del("pilotPages.0.surfaceLayout.sections.6")}, "invalid Pilot surface layout"},
        {"layout listing cues twice",
         {set("pilotPages.0.surfaceLayout.sections.1.kind", "\"cues\"")},
         "invalid Pilot surface section"},
        {"section span 5", {set("pilotPages.0.surfaceLayout.sections.0.span", "5")}, "invalid Pilot surface section"},
        {"columns 4", {set("pilotPages.0.columnCount", "4")}, "invalid Pilot columns"},
        {"group reference a number", {set("groups.0.fixtureIDs", "[1]")}, "invalid fixtureIDs references"},
        {"group reference not a UUID", {set("groups.0.fixtureIDs", "[\"x\"]")}, "invalid reference identity"},
        {"page chase list an object", {set("pilotPages.0.chaseIDs", "{}")}, "invalid chaseIDs references"},
        {"page executor not a UUID", {set("pilotPages.0.executorIDs", "[\"x\"]")}, "invalid reference identity"},
        // Presets.
        {"preset values a list", {set("presets.0.values", "[]")}, "invalid presets"},
        {"preset value 1.5", {set("presets.0.values.red", "1.5")}, "invalid presets"},
        {"preset kind colour", {set("presets.0.kind", "\"colour\"")}, "invalid preset scope"},
        {"preset without values", {set("presets.0.values", "{}")}, "invalid preset scope"},
        {"colour preset amber 300", {set("presets.0.values.amber", "300")}, "invalid preset channel"},
        {"colour preset with pan", {set("presets.0.values.pan", "1")}, "invalid preset channel"},
        {"position preset with only panFine",
         {set("presets.1.values", R"({"panFine":1})")},
         "orphan preset fine channel"},
        {"position preset without pan", {del("presets.1.values.pan")}, "orphan preset fine channel"},
        {"dimmer preset",
         {set("presets.1.kind", "\"dimmer\""), set("presets.1.values", R"({"dimmer":255})")},
         "<valid>"},
    });
}

// A key that differs from a field's key only in letter case is the field for
// typed decoding, so the range checks must see it too.
TEST(LightingPatch, CaseVariantKeysAreChecked) {
    runCases({
        {"lone FollowMs beyond range",
         {del("cues.0.followMs"), set("cues.0.FollowMs", "9000000000000000000")},
         "follow delay must be 0–600000 ms"},
        {"lone Submaster 50", {del("groups.0.submaster"), set("groups.0.Submaster", "50")}, "invalid group submaster"},
        {"FADEMS 700000",
         {ren("cues.0.fadeMs", "FADEMS"), set("cues.0.FADEMS", "700000")},
         "cue fade must be 0–600000 ms"},
        {"CueNumber with four decimals",
         {ren("cues.0.cueNumber", "CueNumber"), set("cues.0.CueNumber", "2.0001")},
         "cue number must be 0.001–999999.999 with up to three decimal places"},
        {"ColumnCount 9",
         {ren("pilotPages.0.columnCount", "ColumnCount"), set("pilotPages.0.ColumnCount", "9")},
         "invalid Pilot columns"},
        {"SurfaceLayout checked",
         {ren("pilotPages.0.surfaceLayout", "SurfaceLayout"), set("pilotPages.0.usesPerformanceSurface", "false"),
          set("pilotPages.0.SurfaceLayout.version", "3")},
         "invalid Pilot surface layout"},
        {"long s beside s: both are the field", {set("cues.0.\\u017ftopChases", "1")}, "invalid cue chase action"},
        {"long s submaster", {set("groups.0.\\u017fubmaster", "50")}, "invalid group submaster"},
        {"CueIDs of a page checked",
         {ren("pilotPages.0.chaseIDs", "ChaseIDs"), set("pilotPages.0.ChaseIDs", "[\"x\"]")},
         "invalid reference identity"},
        {"Panflip typed", {set("fixtures.0.PanFlip", "1")}, "invalid fixtures"},
    });
}

// Where a document has several faults, the one whose check runs first wins.
TEST(LightingPatch, OrderOfChecks) {
    // Structural faults (duplicate keys, unreadable numbers) come before nulls, and nulls before
    // unknown keys. The optional sections follow in the order parks, stack settings, rig room,
    // executor press, executors, timelines, cue press, effects, chases, master and tempo, and only
    // then the collections. There, a first pass of required fields and identities goes fixtures
    // before cues and includes presets, before any typed fixture decoding. Every fixture is
    // decoded before any fixture range is checked. Then come cue looks, then references with
    // groups before pages, then presets, whose typed decoding precedes their scope.
    runCases({
        {"duplicate key before null", {set("Cues", "null")}, "duplicate or case-aliased lighting field"},
        {"unreadable number before null",
         {set("master", "-1e999"), set("groups.0.submaster", "null")},
         "invalid patch JSON"},
        {"null before unknown key",
         {set("notes", "1"), set("groups.0.submaster", "null")},
         "null patch fields are unsupported"},
        {"unknown key before parks", {set("notes", "1"), set("parks", "1")}, "expected current Mac patch format"},
        {"parks before stack settings", {set("parks", "1"), set("stackAuto", "1")}, "invalid parked fixtures"},
        {"rig room before executors",
         {set("rigRoom.width", "0"), set("executors", "1")},
         "invalid room dimensions or placements"},
        {"executor press before executors", {set("executorFire", "1"), set("executors", "1")}, "invalid executor fire"},
        {"executors before timelines", {set("executors", "1"), set("timelines", "1")}, "invalid executors"},
        {"timeline library before an incomplete earlier timeline",
         {del("timelines.0.loop"), set("timelines.1", R"({"id":1})")},
         "invalid timeline library"},
        {"timelines before cue press", {set("timelines", "1"), set("cueFire", "1")}, "invalid timeline library"},
        {"cue press identity before its pause state",
         {set("cueFire.id", "\"x\""), del("cueFire.paused")},
         "invalid cue fire"},
        {"effects before chases", {set("effects", "1"), set("chases", "1")}, "invalid effects array"},
        {"effect identity before rate",
         {set("effects.0.name", "\"\""), set("effects.0.rateHz", "0")},
         "invalid or duplicate effects identity/name"},
        {"waveform before depth",
         {set("effects.0.waveform", "\"x\""), set("effects.0.depth", "-1")},
         "unknown effect waveform"},
        {"main leg before oscillators",
         {set("effects.0.depth", "-1"), set("effects.0.oscillators.0.depth", "-1")},
         "effect depth must be 0–100"},
        {"missing step values before hue",
         {set("effects.0.oscillators.0.stepValues", "[]"), set("effects.0.oscillators.0.attribute", "\"hue\"")},
         "a step effect needs step values"},
        {"chases before master", {set("chases", "1"), set("master", "2")}, "invalid chases array"},
        {"master before tempo", {set("master", "2"), set("tempo", "1")}, "grand master must be 0–1"},
        {"tempo before the collections", {set("tempo", "1"), del("fixtures")}, "tempo must be 20–300 BPM"},
        {"fixtures collection before cues",
         {set("fixtures.1", fixtureJSON(F1)), del("cues.0.looks")},
         "invalid or duplicate fixtures identity/name"},
        {"missing field before the profile check",
         {set("fixtures.0.profile", "1"), del("fixtures.0.values")},
         "missing values field"},
        {"generic pass before typed fixtures",
         {set("fixtures.0.universe", "0"), del("presets.0.kind")},
         "missing kind field"},
        {"typed decoding of every fixture before their ranges",
         {set("fixtures.0.universe", "0"), set("fixtures.1", fixtureJSON(F2)), set("fixtures.1.universe", "\"x\"")},
         "invalid fixtures"},
        {"fixtures before cue looks",
         {set("fixtures.0.universe", "0"), set("cues.0.looks.0.values.0", "300")},
         "invalid fixture universe/address"},
        {"cue looks before references",
         {set("cues.0.looks.0.values.0", "300"), set("groups.0.fixtureIDs", "[\"x\"]")},
         "invalid channel identity or byte"},
        {"groups before pages",
         {set("groups.0.fixtureIDs", "[\"x\"]"), set("pilotPages.0.columnCount", "9")},
         "invalid reference identity"},
        {"references before presets",
         {set("groups.0.fixtureIDs", "[\"x\"]"), set("presets.0.kind", "\"x\"")},
         "invalid reference identity"},
        {"preset typed decoding before scope",
         {set("presets.0.kind", "\"x\""), set("presets.1.values.pan", "\"x\"")},
         "invalid presets"},
    });
}

// validateAndDecodeLightingPatch must fill the render view from the parse it validates, honouring
// case-variant keys. The second half decodes the same text with decodeRenderView on its own and
// requires the same fixtures, follow delay and submaster.
TEST(LightingPatch, RenderViewComesFromTheSameParse) {
    // FollowMs 5000 stands in for the removed followMs. A long-s submaster of 0.25 is set while
    // kShow's own submaster key stays.
    std::string doc = edited(
        kShow, {del("cues.0.followMs"), set("cues.0.FollowMs", "5000"), set("groups.0.\\u017fubmaster", "0.25")});
    renderView v;
    ASSERT_FALSE(validateAndDecodeLightingPatch(doc, v));
    ASSERT_EQ(v.fixtures.size(), 1u);
    // The values from here on are kShow's own, checked to show that every section reaches the
    // view: fixtures, cues, groups, effects, chases, parks, isolation, timelines, transport,
    // master, tempo, cue press and executor press.
    EXPECT_EQ(v.fixtures[0].Values, (std::vector<int64_t>{255, 10, 20, 30}));
    EXPECT_EQ(v.fixtures[0].Profile.Channels.size(), 4u);
    ASSERT_EQ(v.cues.size(), 1u);
    EXPECT_EQ(v.cues[0].FollowMs, 5000);  // the case variant is the field
    EXPECT_EQ(v.cues[0].FadeMs, 500);
    EXPECT_EQ(v.cues[0].CueNumber, 1.5);
    ASSERT_EQ(v.groups.size(), 1u);
    EXPECT_EQ(v.groups[0].Submaster, 0.25);  // the last key taken as the field wins
    ASSERT_EQ(v.effects.size(), 1u);
    EXPECT_EQ(v.effects[0].Oscillators.size(), 1u);
    EXPECT_EQ(v.effects[0].DepthScale, 0.5);
    ASSERT_EQ(v.chases.size(), 1u);
    EXPECT_EQ(v.chases[0].FadeMs, 250);
    EXPECT_EQ(v.parks.size(), 1u);
    EXPECT_EQ(v.isolation.Highlights, std::vector<std::string>{F1});
    ASSERT_EQ(v.timelines.size(), 1u);
    EXPECT_EQ(v.timelines[0].Clips.at(0).Fade, 500);
    ASSERT_TRUE(v.timelinePlay);
    EXPECT_EQ(v.timelinePlay->Started, 1700000000000);
    EXPECT_EQ(v.master, 0.9);
    ASSERT_TRUE(v.tempo);
    EXPECT_EQ(v.tempo->BPM, 120);
    ASSERT_TRUE(v.cuePress);
    EXPECT_EQ(v.cuePress->CueID, C1);
    ASSERT_TRUE(v.executorPress);
    EXPECT_EQ(v.executorPress->RestartIDs, std::vector<std::string>{E1});

    // The same view as decoding the validated document on its own.
    auto parsed = json::parse(doc);
    ASSERT_TRUE(parsed.ok());
    renderView direct;
    ASSERT_FALSE(decodeRenderView(parsed->root(), direct));
    EXPECT_EQ(direct.fixtures, v.fixtures);
    EXPECT_EQ(direct.cues.at(0).FollowMs, v.cues.at(0).FollowMs);
    EXPECT_EQ(direct.groups.at(0).Submaster, v.groups.at(0).Submaster);
}

// The four documents give a pass, an address range failure, a null failure and a root that is not
// an object.
TEST(LightingPatch, ParsedTreeGivesTheSameResultAsText) {
    // Validating a tree parsed once (as the snapshot path does) agrees with
    // validating the text.
    for (const auto& doc : {kShow, edited(kShow, {set("fixtures.0.address", "510")}),
                            edited(kShow, {set("groups.0.submaster", "null")}), std::string("[1]")}) {
        json::Document d;
        // Every one of these documents must parse without error, so its null or array fault is
        // reported by validateParsedLightingPatch rather than by the parser.
        ASSERT_FALSE(parseUnambiguousLightingJSON(doc, d));
        EXPECT_EQ(message(validateParsedLightingPatch(d.root())), message(validateLightingPatch(doc)));
    }
}

}  // namespace

namespace {

TEST(LightingPatch, SampleShowOfTheDeskIsValid) {
    // The sample show is read whole in binary mode from appliance/web under LUMIVAR_SOURCE_DIR. It
    // must validate and decode to at least one fixture, so it keeps passing as the validator
    // changes.
    std::ifstream in(std::string(LUMIVAR_SOURCE_DIR) + "/appliance/web/venue-library.json", std::ios::binary);
    ASSERT_TRUE(in) << "sample show missing";
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    renderView view;
    EXPECT_EQ(message(validateAndDecodeLightingPatch(doc, view)), "<valid>");
    EXPECT_FALSE(view.fixtures.empty());
}

}  // namespace
