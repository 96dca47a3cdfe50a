// The calls to "/internal/osc" through the HTTP client of the lighting proxy,
// against services on a Unix socket in a temporary folder.
#include <gtest/gtest.h>

#include <future>

#include "lighting_double.hpp"
#include "osc/server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace osctest;
using namespace lumivar::osc;

constexpr const char* kCue1 = "6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11";

// Gives each service its own client, bound to that service's socket path.
std::shared_ptr<http::Client> clientFor(const std::string& socketPath) {
    http::ClientOptions options;
    options.unixSocketPath = socketPath;
    return std::make_shared<http::Client>(options);
}

// Reduces a result to comparable text: the revision on success, otherwise the error message.
std::string outcome(const Result<oscLightingState>& r) {
    return r ? "(state, revision " + std::to_string(r->revision) + ")" : r.error().message();
}

TEST(OSCProxyBackend, RequestsAndAnswersOfTheLightingService) {
    support::TempDir dir;
    LightingDouble lighting(std::vector<LightingDouble::Cue>{{kCue1, "Intro"}});
    UnixService service(dir.file("control.sock"), lighting.handler());
    auto backend = oscProxyBackend(clientFor(service.path()));

    // With no command the backend only reads the state, which the service sees as a GET with an
    // empty body.
    auto state = backend({}, std::chrono::seconds(1), std::nullopt);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, (oscLightingState{1, false, true, 1, {{kCue1, "Intro", false}}}));

    // A cue command is sent as a POST, and the double's revision goes from 1 to 2.
    state = backend({}, std::chrono::seconds(1), oscCommand{"cue", 1, kCue1});
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->revision, 2u);
    EXPECT_TRUE(state->cues.at(0).matches);

    // Once the double is disarmed, its refusal text reaches the caller unchanged.
    lighting.setArmed(false);
    EXPECT_EQ(outcome(backend({}, std::chrono::seconds(1), oscCommand{"blackout", 1, ""})),
              "Output is disarmed; arm from Lumivar first");

    // Three requests are expected: the read, the cue and the blackout. Each one goes to
    // /internal/osc with Host localhost and a JSON content type, the GET included.
    auto seen = lighting.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, std::string(R"({"action":"cue","value":1,"cueID":")") + kCue1 + "\"}");
    for (const auto& s : seen) {
        EXPECT_EQ(s.target, "/internal/osc");
        EXPECT_EQ(s.host, "localhost");
        EXPECT_EQ(s.contentType, "application/json");
    }
}

TEST(OSCProxyBackend, FailuresBecomeControllerMessages) {
    support::TempDir dir;
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string want;
    };
    const std::string state = R"({"master":0.5,"blackout":false,"armed":true,"revision":3,"cues":[]})";
    // Text after the state is ignored even past 2 MiB, but a state that starts beyond 2 MiB is
    // invalid. A refusal is trimmed and cut at 256 bytes: 250 'a' plus the two-byte é plus 100 'b'
    // keeps four 'b'.
    const std::vector<Case> cases = {
        {"state", 200, state + "\n", "(state, revision 3)"},
        {"state followed by more than 2 MiB", 200, state + std::string(3u << 20, ' '), "(state, revision 3)"},
        {"not JSON", 200, "<html>", "Invalid Pi state; command was not retried"},
        {"wrong member type", 200, R"({"revision":"3"})", "Invalid Pi state; command was not retried"},
        {"state beyond 2 MiB", 200, std::string(2u << 20, ' ') + state, "Invalid Pi state; command was not retried"},
        {"refusal text", 409, "  Cue no longer exists; check the OSC mapping\r\n",
         "Cue no longer exists; check the OSC mapping"},
        {"long refusal", 500, std::string(250, 'a') + "é" + std::string(100, 'b'),
         std::string(250, 'a') + "é" + "bbbb"},
        // A cut in the middle of a character drops the partial character.
        {"cut character", 409, std::string(255, 'a') + "é", std::string(255, 'a')},
        {"empty refusal", 503, "", "Pi state request failed with status 503; command was not retried"},
    };
    // Each iteration's service is destroyed at the end of that iteration, so the next case binds
    // the same socket path anew.
    for (const auto& c : cases) {
        std::string path = dir.file("canned.sock");
        UnixService service(path, [&](http::ResponseWriter& w, http::Request& r) {
            (void)r.readBody(4096);
            w.writeHeader(c.status);
            (void)w.write(c.body);
        });
        auto backend = oscProxyBackend(clientFor(path));
        EXPECT_EQ(outcome(backend({}, std::chrono::seconds(1), oscCommand{"master", 0.5, ""})), c.want) << c.name;
    }

    // Nothing listening.
    auto backend = oscProxyBackend(clientFor(dir.file("missing.sock")));
    EXPECT_EQ(outcome(backend({}, std::chrono::seconds(1), std::nullopt)),
              "Pi state unavailable; command was not retried");
}

TEST(OSCProxyBackend, AStalledServiceIsGivenUpAfterTheTimeout) {
    support::TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // The handler holds its answer for up to 5 s unless it is released, which is far longer than
    // the 300 ms time-out.
    UnixService service(dir.file("slow.sock"), [&](http::ResponseWriter& w, http::Request&) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, std::chrono::seconds(5), [&] { return release; });
        http::writeJSON(w, 200, "{}\n");
    });
    auto backend = oscProxyBackend(clientFor(service.path()));
    auto start = std::chrono::steady_clock::now();
    auto r = backend({}, std::chrono::milliseconds(300), std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome(r), "Pi state unavailable; command was not retried");
    // The call must give up well before the handler's 5 s.
    EXPECT_LT(took, std::chrono::seconds(2));
    {
        std::lock_guard<std::mutex> l(mu);
        // Releases the handler so the service can stop without waiting out its 5 s.
        release = true;
    }
    cv.notify_all();
}

TEST(OSCProxyBackend, AStopEndsTheCallAtOnce) {
    support::TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    // Counts the requests that reach the handler.
    size_t arrived = 0;
    bool release = false;
    UnixService service(dir.file("held.sock"), [&](http::ResponseWriter& w, http::Request&) {
        std::unique_lock<std::mutex> l(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
        http::writeJSON(w, 200, "{}\n");
    });
    auto backend = oscProxyBackend(clientFor(service.path()));

    // Stopped while the service holds the answer back: the call ends long
    // before its time-out.
    std::stop_source stop;
    // The call runs on its own thread with a 30 s time-out, so only the stop can end it quickly.
    auto call = std::async(std::launch::async,
                           [&] { return backend(stop.get_token(), std::chrono::seconds(30), std::nullopt); });
    {
        std::unique_lock<std::mutex> l(mu);
        // Waits until the request is inside the handler, so the stop arrives in the middle of the
        // call.
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return arrived == 1; }));
    }
    stop.request_stop();
    // The call must finish within 3 s, far short of its 30 s time-out.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(outcome(call.get()), "Pi state unavailable; command was not retried");

    // Stopped before it starts: nothing is sent.
    std::stop_source early;
    // The stop is requested before the call begins.
    early.request_stop();
    EXPECT_EQ(outcome(backend(early.get_token(), std::chrono::seconds(30), oscCommand{"master", 1, ""})),
              "Pi state unavailable; command was not retried");
    {
        std::lock_guard<std::mutex> l(mu);
        // The count is still 1, so the early-stopped call never reached the service.
        EXPECT_EQ(arrived, 1u);
        release = true;
    }
    cv.notify_all();
}

}  // namespace
