// Request bodies and answers of the owner gateway's routes.
#include <gtest/gtest.h>

#include <string>

#include "owner/replies.hpp"
#include "platform/json_decode.hpp"
#include "support/http_recorder.hpp"

namespace {

using lumivar::Err;
using lumivar::json::Value;
namespace owner = lumivar::owner;

// {"days": integer}, unknown members refused, as a route's decoder would.
struct daysBody {
    int64_t days = 0;
};
// Checks each member in turn: any key other than "days" stops at once with the unknown-field
// error, and getInt64 refuses a non-integer, so {"days":"9"} fails. A repeated "days" key passes,
// and the last value wins because each one overwrites out.days.
Err decodeDays(Value root, daysBody& out) {
    if (!root.isObject()) return lumivar::Error("not an object");
    for (auto m : root.members()) {
        if (m.key.strView() != "days") return lumivar::json::unknownField(m.key);
        if (Err e = lumivar::json::getInt64(m.value, "days", out.days)) return e;
    }
    return {};
}

TEST(OwnerReadJSON, RefusalsAndAcceptance) {
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        int status;  // 0: accepted
        const char* message;
    } cases[] = {
        {"accepted", "application/json", R"({"days": 9})", 0, ""},
        {"white space after", "application/json", "{\"days\":9} \n", 0, ""},
        {"type with parameters", "application/json; charset=utf-8", R"({"days": 9})", 415, "JSON required\n"},
        {"no type", "", R"({"days": 9})", 415, "JSON required\n"},
        {"unknown member", "application/json", R"({"days": 9, "x": 1})", 400, "Invalid request\n"},
        {"two values", "application/json", R"({"days": 9} {})", 400, "Invalid request\n"},
        {"wrong type", "application/json", R"({"days": "9"})", 400, "Invalid request\n"},
        {"not JSON", "application/json", "days=9", 400, "Invalid request\n"},
        {"over the cap", "application/json", "{\"days\": 9" + std::string(owner::kBodyCap, ' ') + "}", 400,
         "Invalid request\n"},
    };
    // Content-Type is added only when the case gives one, so the "no type" case sends no header at
    // all and must still get 415, the same as a type with parameters, which shows the media type
    // is compared exactly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
        auto r = support::makeRequest("PUT", "/api/owner/session-settings", headers, c.body);
        support::RecordingResponseWriter w;
        daysBody got;
        // readJSON returns true only when the body passed and the decoder returned no error. The
        // lambda fills got through its capture, so the accepted case can check the decoded value.
        bool ok = owner::readJSON(w, r, [&](Value root) { return decodeDays(root, got); });
        if (c.status == 0) {
            EXPECT_TRUE(ok);
            // On acceptance readJSON writes nothing, which leaves the status and body for the
            // route to choose.
            EXPECT_FALSE(w.wroteHeader());
            EXPECT_EQ(got.days, 9);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(w.status(), c.status);
            EXPECT_EQ(w.body(), c.message);
            // Every refusal, whether 400 or 415, is plain UTF-8 text with a trailing line feed.
            EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(OwnerReplies, JsonEndsWithLineFeed) {
    support::RecordingResponseWriter w;
    // jsonResponse appends a line feed to the given text, so the 10-byte object comes back as 11
    // bytes with the chosen status.
    owner::jsonResponse(w, 202, R"({"id":"x"})");
    EXPECT_EQ(w.status(), 202);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"id\":\"x\"}\n");
}

}  // namespace
