/*
 * Tests the lighting snapshot envelope, a JSON object with exactly five members (schema, deviceId,
 * revision, patch and outputEnabled) whose patch is kept as raw text. Envelopes come from
 * envelope() and are altered member by member with the edited, set, del and ren helpers. They are
 * then decoded, re-encoded and compared byte for byte or by exact error message. Decoding must
 * reject structural and typed faults, and leave the target record untouched when it fails. The
 * parse produced while decoding must also validate the patch with the same result as validating
 * the stored patch text.
 */
#include <gtest/gtest.h>

#include "doc_edit.hpp"
#include "lighting/show/snapshot.hpp"
#include "lighting/show/validate.hpp"
#include "show_fixture.hpp"

using namespace lumivar;
using namespace lumivar::lighting;
using namespace lumivar::testing;

namespace {

// The upper-case tail is kept as is on decoding. The decoded DeviceID is compared with this exact
// text.
const std::string kDevice = "0123456789abcdef0123456789ABCDEF";

// The patch is inserted unquoted, as a JSON value. Revision is 7 and output is off, which the
// decoding test checks member by member.
std::string envelope(const std::string& patch) {
    return R"({"schema":1,"deviceId":")" + kDevice + R"(","revision":7,"patch":)" + patch +
           R"(,"outputEnabled":false})";
}

// Turns "no error" into "<ok>", so one EXPECT_EQ checks both success and the exact failure text.
std::string message(const Err& e) { return e ? e->message() : "<ok>"; }

TEST(LightingSnapshot, DefaultDocumentIsTheFiveEmptyCollections) {
    // The five empty collections written compactly, as kPatch in the store fixture spells them,
    // are 66 bytes long.
    EXPECT_EQ(defaultLightingPatch.size(), 66u);
    EXPECT_FALSE(validateLightingPatch(defaultLightingPatch));
    lightingSnapshot s;
    EXPECT_EQ(s.Schema, 1);
    EXPECT_EQ(s.Patch, defaultLightingPatch);
    EXPECT_FALSE(s.OutputEnabled);
}

TEST(LightingSnapshot, EncodesCompactlyAndKeepsThePatchVerbatim) {
    // Extra spaces and a newline inside the patch. The decoder keeps them byte for byte and the
    // encoder writes them back unchanged.
    const std::string patch = "{ \"fixtures\" : [ ],\n \"cues\":[], \"groups\":[],\"presets\":[],\"pilotPages\":[] }";
    lightingSnapshot s;
    ASSERT_FALSE(decodeLightingSnapshot(envelope(patch), s));
    EXPECT_EQ(s.Schema, 1);
    EXPECT_EQ(s.DeviceID, kDevice);
    EXPECT_EQ(s.Revision, 7u);
    EXPECT_EQ(s.Patch, patch);
    EXPECT_FALSE(s.OutputEnabled);

    auto text = encodeLightingSnapshot(s);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, envelope(patch));  // members in order, no line end, patch untouched

    lightingSnapshot again;
    ASSERT_FALSE(decodeLightingSnapshot(*text, again));
    EXPECT_EQ(again, s);

    lightingSnapshot big;
    big.DeviceID = kDevice;
    // This is 2^53 − 1. It must be encoded as plain digits with no exponent or rounding.
    big.Revision = 9007199254740991u;
    auto bigText = encodeLightingSnapshot(big);
    ASSERT_TRUE(bigText.ok());
    EXPECT_EQ(*bigText, R"({"schema":1,"deviceId":")" + kDevice + R"(","revision":9007199254740991,"patch":)" +
                            std::string(defaultLightingPatch) + R"(,"outputEnabled":false})");
}

TEST(LightingSnapshot, EncodingRefusesADamagedPatch) {
    lightingSnapshot s;
    s.DeviceID = kDevice;
    // Empty text, an unclosed object, two values and a cut-off literal are all refused. Encoding
    // checks that the patch is exactly one complete JSON value.
    for (const char* bad : {"", "{", "{} {}", "nul"}) {
        s.Patch = bad;
        EXPECT_FALSE(encodeLightingSnapshot(s).ok()) << bad;
    }
}

TEST(LightingSnapshot, StrictDecoding) {
    const std::string ok = envelope(std::string(defaultLightingPatch));
    struct Case {
        const char* what;
        std::string text;
        std::string want;  // "<ok>" or the exact message; "*" for any reader error
    } cases[] = {
        {"valid", ok, "<ok>"},
        {"sixth member", edited(ok, set("notes", "1")), "lighting snapshot needs all five envelope fields"},
        {"four members", edited(ok, del("outputEnabled")), "lighting snapshot needs all five envelope fields"},
        {"not an object", "[1,2,3,4,5]", "lighting snapshot needs all five envelope fields"},
        {"DeviceID spelled differently", edited(ok, ren("deviceId", "DeviceID")),
         "lighting snapshot requires explicit deviceId"},
        {"null patch", edited(ok, set("patch", "null")), "lighting snapshot requires explicit patch"},
        {"keys checked in order", edited(ok, {set("patch", "null"), set("schema", "null")}),
         "lighting snapshot requires explicit schema"},
        {"revision last but present", edited(ok, ren("revision", "Revision")),
         "lighting snapshot requires explicit revision"},
        {"case alias inside the patch", envelope(R"({"cues":[],"Cues":[]})"),
         "duplicate or case-aliased lighting field"},
        {"two documents", ok + ok, "expected one complete lighting JSON document"},
        {"truncated", ok.substr(0, ok.size() - 2), "unexpected end of JSON input"},
        {"patch of 65 nested lists inside the envelope", envelope(std::string(65, '[') + std::string(65, ']')),
         "lighting JSON is too deeply nested"},
        {"schema a string", edited(ok, set("schema", "\"1\"")), "*"},
        {"schema 1.0", edited(ok, set("schema", "1.0")), "*"},
        {"revision negative", edited(ok, set("revision", "-1")), "*"},
        {"revision beyond 64 bits", edited(ok, set("revision", "18446744073709551616")), "*"},
        {"device a number", edited(ok, set("deviceId", "1")), "*"},
        {"output a string", edited(ok, set("outputEnabled", "\"false\"")), "*"},
        // Values the store refuses later still decode.
        {"output true", edited(ok, set("outputEnabled", "true")), "<ok>"},
        {"revision 2^53", edited(ok, set("revision", "9007199254740992")), "<ok>"},
        {"schema 2", edited(ok, set("schema", "2")), "<ok>"},
        {"patch of any kind", edited(ok, set("patch", "[1e400]")), "<ok>"},
    };
    // Each case starts from a record whose Revision is 42. A failed decoding must leave that value
    // in place, so decoding may assign the record only once everything has succeeded.
    for (const auto& c : cases) {
        lightingSnapshot s;
        s.Revision = 42;
        auto e = decodeLightingSnapshot(c.text, s);
        // Typed reader errors are checked here only for a non-empty message. Their exact texts are
        // pinned in TypedErrorTexts.
        if (c.want == "*") {
            ASSERT_TRUE(e) << c.what;
            EXPECT_FALSE(e->message().empty()) << c.what;
        } else {
            EXPECT_EQ(message(e), c.want) << c.what;
        }
        if (e) {
            EXPECT_EQ(s.Revision, 42u) << c.what << ": a failed decoding leaves the record alone";
        }
    }
}

TEST(LightingSnapshot, TypedErrorsNameTheField) {
    lightingSnapshot s;
    // Even with a minimal "{}" patch, the error for a negative revision quotes the field name.
    auto e = decodeLightingSnapshot(edited(envelope("{}"), set("revision", "-1")), s);
    ASSERT_TRUE(e);
    EXPECT_NE(e->message().find("\"revision\""), std::string::npos) << e->message();
}

TEST(LightingSnapshot, TypedErrorTexts) {
    const std::string ok = envelope(std::string(defaultLightingPatch));
    // A 45-digit literal. The message keeps only its first 40 bytes and adds no ellipsis.
    const std::string long45 = "123456789012345678901234567890123456789012345";
    const std::pair<std::string, std::string> cases[] = {
        {edited(ok, set("schema", "\"1\"")),
         R"(cannot decode string into lighting snapshot field "schema" of type int64)"},
        {edited(ok, set("schema", "1.0")),
         R"(cannot decode number 1.0 into lighting snapshot field "schema" of type int64)"},
        {edited(ok, set("revision", "-1")),
         R"(cannot decode number -1 into lighting snapshot field "revision" of type uint64)"},
        // A long literal is cut at 40 bytes, without a mark.
        {edited(ok, set("revision", long45)), R"(cannot decode number )" + long45.substr(0, 40) +
                                                  R"( into lighting snapshot field "revision" of type uint64)"},
        {edited(ok, set("deviceId", "[]")),
         R"(cannot decode array into lighting snapshot field "deviceId" of type string)"},
        {edited(ok, set("outputEnabled", "{}")),
         R"(cannot decode object into lighting snapshot field "outputEnabled" of type bool)"},
    };
    for (const auto& [text, want] : cases) {
        lightingSnapshot s;
        EXPECT_EQ(message(decodeLightingSnapshot(text, s)), want);
    }
}

TEST(LightingSnapshot, PatchValidatesFromTheSnapshotParse) {
    // A full show, the same show with master set to 2, and a fixtures-only patch. The comparison
    // must hold whether each one validates or fails.
    for (const auto& patch : {kShow, edited(kShow, set("master", "2")), std::string(R"({"fixtures":[]})")}) {
        lightingSnapshot s;
        json::Document parsed;
        const std::string text = envelope(patch);  // the parse refers to the text
        ASSERT_FALSE(decodeLightingSnapshot(text, s, parsed));
        // One side validates the "patch" member of the envelope parse, and the other reparses the
        // stored patch text. Equal messages let a caller reuse the decoding parse instead of
        // parsing twice.
        EXPECT_EQ(message(validateParsedLightingPatch(parsed.root().get("patch"))),
                  message(validateLightingPatch(s.Patch)));
    }
}

}  // namespace
