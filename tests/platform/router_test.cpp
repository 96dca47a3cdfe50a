// The shared route matching: which entry answers a path, and the order of
// guard, method check and handler.
#include <gtest/gtest.h>

#include "platform/router.hpp"
#include "support/http_recorder.hpp"

namespace lumivar::http {
namespace {

using support::makeRequest;
using support::RecordingResponseWriter;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A handler that answers its own name, so a test sees which entry ran.
Handler named(std::string name) {
    return [name](ResponseWriter& w, Request&) { error(w, name, 200); };
}

Router fixtureRouter() {
    Methods pollOnly = only({"GET"}, "Method not allowed");
    pollOnly.announce = false;
    const Guard keyed = [](ResponseWriter& w, Request& r) {
        if (r.headers.get("Authorization") == "key") return true;
        error(w, "Control key required", 401);
        return false;
    };
    return Router(
        {
            {"state", "/api/lighting", only({"GET", "PUT"}, "Method not allowed"), named("state"), keyed},
            {"frames", "/api/lighting/frames", only({"GET"}, "Frames are read-only"), named("frames")},
            {"shadowed", "/api/lighting/frames", anyMethod(), named("shadowed")},
            {"poll", "/internal/output", pollOnly, named("poll")},
            {"brand", "/brand/", anyMethod(), named("brand"), nullptr, true},
            {"brand-logo", "/brand/logo/", anyMethod(), named("brand-logo"), nullptr, true},
        },
        {"other", "", only({"GET", "HEAD"}, "Read-only"), named("other")});
}

TEST(Router, MatchesExactPathsThenTheLongestPrefixThenTheFallback) {
    const Router router = fixtureRouter();
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"/api/lighting", "state"},
        {"/api/lighting/", "other"},         // a trailing slash is another path
        {"/API/LIGHTING", "other"},          // and so is another letter case
        {"/api/lighting/frames", "frames"},  // the first of two equal paths
        {"/brand/icon.png", "brand"},
        {"/brand/logo/big.png", "brand-logo"},  // the longer prefix wins, whatever the order
        {"/brand", "other"},
        {"", "other"},
    };
    for (const Case& c : cases) EXPECT_EQ(router.match(c.path).name, c.name) << c.path;
}

TEST(Router, GuardThenMethodThenHandler) {
    const Router router = fixtureRouter();
    struct Case {
        const char* method;
        const char* path;
        Fields headers;
        int status;
        const char* body;
        const char* allow;
    };
    const Case cases[] = {
        // The guard answers before the method is looked at.
        {"POST", "/api/lighting", {}, 401, "Control key required\n", ""},
        {"POST", "/api/lighting", {{"Authorization", "key"}}, 405, "Method not allowed\n", "GET, PUT"},
        {"PUT", "/api/lighting", {{"Authorization", "key"}}, 200, "state\n", ""},
        {"PUT", "/api/lighting/frames", {}, 405, "Frames are read-only\n", "GET"},
        {"POST", "/internal/output", {}, 405, "Method not allowed\n", ""},  // refused without "Allow"
        {"GET", "/internal/output", {}, 200, "poll\n", ""},
        {"DELETE", "/brand/x", {}, 200, "brand\n", ""},  // every method
        {"POST", "/nowhere", {}, 405, "Read-only\n", "GET, HEAD"},
        {"HEAD", "/nowhere", {}, 200, "other\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Request r = makeRequest(c.method, c.path, c.headers);
        RecordingResponseWriter w;
        router.serve(w, r);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        EXPECT_EQ(w.headers().get("Allow"), c.allow);
    }
}

}  // namespace
}  // namespace lumivar::http
