// The gateway's pipeline in process, for what the process tests cannot set
// up: owner routes added by the caller sit behind the session and the CSRF
// check, and answer only their exact paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "owner/gateway.hpp"
#include "owner/replies.hpp"
#include "platform/random.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace owner = lumivar::owner;
namespace http = lumivar::http;

// Serves each case through the gateway's full pipeline, with one route added by the caller, and
// checks both the status and the exact body. The `calls` counter shows whether a request ever
// reached the added handler.
TEST(OwnerGatewayRoutes, AddedRoutesNeedSessionAndCsrf) {
    support::TempDir dir;
    // Both files go in the directory that `config.directory` points at, and they are written
    // before `Gateway::create` reads them.
    std::ofstream(dir.file("owner.json")) << R"({"schema":1,"localClaim":true})";
    std::ofstream(dir.file("hostname")) << "lumi\n";
    owner::Config config;
    config.directory = dir.path();
    config.runtimeDirectory = dir.path();
    // Only the "read" and "write" cases get past the session, CSRF and method checks, so this
    // counter ends at 2.
    int calls = 0;
    // The route is named "network" and matches only this exact path. It accepts GET and PUT; any
    // other method is refused with "GET or PUT required", which the case table expects as a 405.
    std::vector<http::Route> extra{
        {"network", "/api/owner/network", http::only({"GET", "PUT"}, "GET or PUT required"),
         [&](http::ResponseWriter& w, http::Request&) {
             ++calls;
             owner::jsonResponse(w, 202, "{}");
         }},
    };
    owner::StoreOptions so;
    so.iterations = 1000;
    auto g = owner::Gateway::create(config, extra, so);
    ASSERT_TRUE(g.ok()) << g.error().message();
    // `authenticate` returns a session token and a CSRF value. The token goes into the
    // `__Host-lumivar-owner` cookie, and the CSRF value goes into the `X-Owner-CSRF` header for
    // writes.
    auto tokens = (*g)->store().authenticate("admin", "fifteen chars ok", "", true);
    ASSERT_TRUE(tokens.ok());
    // An unrelated cookie comes first, so the gateway has to pick its own cookie out of several.
    const std::string cookie = "other=1; __Host-lumivar-owner=" + tokens->token;

    // An empty `cookie` or `csrf` means that header is left out of the request entirely.
    struct Case {
        const char* name;
        std::string method, path, cookie, csrf;
        int status;
        std::string body;
    } cases[] = {
        {"no session", "GET", "/api/owner/network", "", "", 401, "Administrator login required\n"},
        {"read", "GET", "/api/owner/network", cookie, "", 202, "{}\n"},
        {"write without token", "PUT", "/api/owner/network", cookie, "", 403, "Session token required\n"},
        {"write with another token", "PUT", "/api/owner/network", cookie, std::string(64, 'a'), 403,
         "Session token required\n"},
        {"write", "PUT", "/api/owner/network", cookie, tokens->csrf, 202, "{}\n"},
        {"method refused by the route", "POST", "/api/owner/network", cookie, tokens->csrf, 405,
         "GET or PUT required\n"},
        {"below the path", "GET", "/api/owner/network/x", cookie, "", 404, "404 page not found\n"},
        {"not added", "GET", "/api/owner/ssh", cookie, "", 404, "404 page not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> headers{{"Host", "lumi.local:8443"}};
        // Only non-GET requests carry an Origin, and it matches the Host value and the https
        // scheme.
        if (c.method != "GET") headers.emplace_back("Origin", "https://lumi.local:8443");
        if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
        if (!c.csrf.empty()) headers.emplace_back("X-Owner-CSRF", c.csrf);
        auto r = support::makeRequest(c.method, c.path, headers);
        // Marks the request as arriving over TLS. The request after the loop shows that without
        // this mark the gateway answers 403.
        r.tls = true;
        support::RecordingResponseWriter w;
        (*g)->serve(w, r);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
    }
    EXPECT_EQ(calls, 2);

    // The same request without TLS is refused before anything else.
    auto plain = support::makeRequest("GET", "/api/owner/network", {{"Host", "lumi:8443"}, {"Cookie", cookie}});
    support::RecordingResponseWriter w;
    (*g)->serve(w, plain);
    EXPECT_EQ(w.status(), 403);
    // The counter is unchanged, so the plain-HTTP request never reached the added handler.
    EXPECT_EQ(calls, 2);
}

// With a valid session, a lighting request goes to the upstream. An unreachable upstream gives 503
// with a fixed text, and the answer still carries the Content-Security-Policy header.
TEST(OwnerGatewayRoutes, AnUnreachableDeskServiceIs503) {
    support::TempDir dir;
    std::ofstream(dir.file("owner.json")) << R"({"schema":1,"localClaim":true})";
    std::ofstream(dir.file("hostname")) << "lumi\n";
    owner::Config config;
    config.directory = dir.path();
    config.runtimeDirectory = dir.path();
    config.upstream = "http://127.0.0.1:1";  // nothing listens on port 1
    owner::StoreOptions so;
    so.iterations = 1000;
    auto g = owner::Gateway::create(config, {}, so);
    ASSERT_TRUE(g.ok());
    auto tokens = (*g)->store().authenticate("admin", "fifteen chars ok", "", true);
    ASSERT_TRUE(tokens.ok());
    auto r = support::makeRequest("GET", "/api/lighting",
                                  {{"Host", "lumi"}, {"Cookie", "__Host-lumivar-owner=" + tokens->token}});
    r.tls = true;
    support::RecordingResponseWriter w;
    (*g)->serve(w, r);
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "Lighting service unavailable\n");
    // `rfind` with position 0 matches only at the start, so this checks that the policy begins
    // with `default-src 'self';`.
    EXPECT_EQ(w.headers().get("Content-Security-Policy").rfind("default-src 'self';", 0), 0u);
}

}  // namespace
