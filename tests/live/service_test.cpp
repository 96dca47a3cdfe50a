// The live routes of the real lighting state service over its control
// socket, in real time: a gesture left alone saves itself after 2 s, and the
// OSC route answers without the control key.
#include <signal.h>

#include <thread>

#include "live_fixture.hpp"
#include "platform/http_client.hpp"
#include "support/child.hpp"

namespace {

using namespace livetest;

// Runs the service binary on its own data folder. ready() must succeed before call(), since
// ready() is what sets key and client.
struct Service {
    explicit Service(const std::string& dir) : child(LUMIVAR_BINARY, {"--data-dir", dir}), dir(dir) {}
    bool ready() {
        // The control key and socket are read from dir/lighting only after the ready line has
        // appeared on the child's output.
        if (!child.waitForLine("\"bootstrap.ready\"")) return false;
        key = readAll(dir + "/lighting/control-key");
        http::ClientOptions o;
        o.unixSocketPath = dir + "/lighting/control.sock";
        client = std::make_shared<http::Client>(o);
        return true;
    }
    // A transport failure is recorded as a test failure and returns a default-constructed
    // response, so later status checks fail instead of dereferencing an error. withKey false
    // leaves out Authorization.
    http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                              bool withKey = true) {
        http::ClientRequest r;
        r.method = method;
        r.target = target;
        r.headers.set("Host", "localhost");
        if (withKey) r.headers.set("Authorization", "Bearer " + key);
        if (!body.empty()) r.headers.set("Content-Type", "application/json");
        r.body = body;
        r.timeout = std::chrono::seconds(5);
        auto resp = client->roundTrip(r);
        EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
        return resp.ok() ? *resp : http::ClientResponse{};
    }
    support::Child child;
    std::string dir;
    std::string key;
    std::shared_ptr<http::Client> client;
};

TEST(LiveService, GestureLeftAloneSavesItselfAfterTwoSeconds) {
    support::TempDir tmp;
    const std::string dir = tmp.file("data");
    Service s(dir);
    ASSERT_TRUE(s.ready()) << s.child.out() << s.child.err();
    const std::string id = readAll(dir + "/device-id");
    const std::string statePath = dir + "/lighting/state.json";
    // The saved show lands at revision 1, which begin must name and the frames header reports.
    auto put = s.call(
        "PUT", "/api/lighting",
        R"({"schema":1,"deviceId":")" + id + R"(","revision":0,"patch":)" + twoHeads() + R"(,"outputEnabled":false})");
    ASSERT_EQ(put.status, 200) << put.body;

    auto begun =
        s.call("POST", "/api/lighting/performance", R"({"deviceId":")" + id + R"(","action":"begin","revision":1})");
    ASSERT_EQ(begun.status, 200) << begun.body;
    std::string token = member(begun.body, "token");
    // member returns the JSON string with its quotes, and the substr strips them.
    token = token.substr(1, token.size() - 2);
    auto moved =
        s.call("POST", "/api/lighting/performance",
               R"({"deviceId":")" + id + R"(","action":"move","token":")" + token +
                   R"(","sequence":1,"values":[{"fixtureID":")" + kFix1 + R"(","attribute":"dimmer","value":128}]})");
    ASSERT_EQ(moved.status, 200) << moved.body;
    // The 2 s lease is measured from this instant.
    const auto movedAt = std::chrono::steady_clock::now();
    auto frames = s.call("GET", "/api/lighting/frames");
    EXPECT_EQ(frames.headers.get("X-Performance-State"), "live");
    EXPECT_EQ(frames.headers.get("X-Lighting-Revision"), "1");
    // The moved level of 128 is already in the frames while the state file's fixtures contain no
    // 128 yet.
    EXPECT_NE(frames.body.find("[128,"), std::string::npos);
    EXPECT_EQ(member(member(readAll(statePath), "patch"), "fixtures").find("128"), std::string::npos);

    // No request until well after the lease: only the session's own timer
    // can have saved the look.
    std::this_thread::sleep_until(movedAt + std::chrono::milliseconds(2600));
    const std::string saved = readAll(statePath);
    // The self-save raised the revision from 1 to 2.
    EXPECT_EQ(member(saved, "revision"), "2");
    EXPECT_EQ(level(member(saved, "patch"), kFix1), 128);
    auto after = s.call("GET", "/api/lighting");
    EXPECT_EQ(after.headers.get("X-Lighting-Revision"), "2");
    EXPECT_FALSE(after.headers.has("X-Performance-State"));
    auto late = s.call("POST", "/api/lighting/performance",
                       R"({"deviceId":")" + id + R"(","action":"end","token":")" + token + R"(","sequence":2})");
    // After the session has saved itself, ending it with the old token gets 409.
    EXPECT_EQ(late.status, 409);

    // The OSC route needs no control key; the store routes do.
    auto osc = s.call("POST", "/internal/osc", R"({"action":"master","value":0.5,"cueID":""})", false);
    EXPECT_EQ(osc.status, 200) << osc.body;
    // The OSC master change raises the revision to 3.
    EXPECT_EQ(osc.body, R"({"master":0.5,"blackout":false,"armed":false,"revision":3,"cues":[]})"
                        "\n");
    // The same read that succeeds with the key is refused with 401 without it.
    EXPECT_EQ(s.call("GET", "/api/lighting", "", false).status, 401);

    s.child.signal(SIGTERM);
    // The child must exit with status 0 within 6 s of SIGTERM.
    EXPECT_EQ(s.child.wait(std::chrono::seconds(6)), 0);
}

}  // namespace
