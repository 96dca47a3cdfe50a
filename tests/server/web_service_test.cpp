// The real pair of processes, as a new user runs them: the lighting state
// service on a fresh data directory and the web service on a loopback port,
// talked to with curl.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The result of one curl call; status stays 0 when curl fails or the header cannot be found, and
// took covers the whole run of the curl process.
struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
    Clock::duration took{};
};

// One request with curl; the answer's status line, header and body.
Answer curl(const std::string& method, const std::string& url, const Fields& headers = {},
            const std::string& body = "") {
    // -i puts the status line and header in the output so they can be parsed; --max-time 20 keeps
    // curl below the 30 s process limit given to runProcess.
    std::vector<std::string> args = {"-sS", "-i", "--max-time", "20"};
    if (method == "HEAD") {
        // HEAD uses -I instead of -X HEAD, so curl expects no body after the header.
        args.push_back("-I");
    } else {
        args.insert(args.end(), {"-X", method});
    }
    for (const auto& [k, v] : headers) args.insert(args.end(), {"-H", k + ": " + v});
    // "@-" makes curl read the body from its standard input, which runProcess fills with body;
    // --data-binary sends it as it is, newlines included.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", "@-"});
    args.push_back(url);
    auto started = Clock::now();
    auto run = support::runProcess("/usr/bin/curl", args, body, std::chrono::seconds(30));
    Answer a;
    a.took = Clock::now() - started;
    if (run.exitStatus != 0) {
        ADD_FAILURE() << "curl " << method << " " << url << " exited " << run.exitStatus << ": " << run.err;
        return a;
    }
    const std::string& out = run.out;
    // The header ends at the first blank line; everything after those four bytes is the body.
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no header in " << out;
        return a;
    }
    std::string head = out.substr(0, end);
    a.body = out.substr(end + 4);
    size_t line = head.find("\r\n");
    // The status is the three characters after the first space, e.g. "HTTP/1.1 404 Not Found"
    // gives 404.
    a.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    // line always points at the CRLF before the next header field, so the status line itself is
    // never parsed as a field.
    while (line != std::string::npos) {
        size_t next = head.find("\r\n", line + 2);
        std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        size_t colon = field.find(':');
        if (colon != std::string::npos) {
            std::string value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            a.headers.add(field.substr(0, colon), value);
        }
        line = next;
    }
    return a;
}

// The value of a member of a JSON log line.
std::string member(const std::string& line, const std::string& key) {
    // A line that is not JSON, or lacks the key, gives an empty string; non-string values come
    // back as their raw JSON text, e.g. a number 200 as "200".
    auto doc = json::parse(line);
    if (!doc || !doc->root().get(key).exists()) return "";
    json::Value v = doc->root().get(key);
    return v.isString() ? v.str() : std::string(v.raw());
}

// Both services on a temporary data directory.
class Appliance {
public:
    // The web service starts only after the lighting state service is ready; ready is reset in
    // between so it ends true only when both have started.
    Appliance() {
        startLighting();
        if (!ready) return;
        ready = false;
        startWeb();
    }

    // Callable again after the process has stopped; it starts a new process on the same data
    // directory and reads its key anew.
    void startLighting() {
        ready = false;
        lighting = std::make_unique<support::Child>(LUMIVAR_BINARY, std::vector<std::string>{"--data-dir", data});
        // Polls the output every 20 ms for up to 10 s; a "bootstrap.failed" line ends the wait at
        // once with a failure.
        for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && !ready;) {
            for (const std::string& line : lighting->outLines()) {
                if (line.find("\"msg\":\"bootstrap.failed\"") != std::string::npos) {
                    ADD_FAILURE() << "lighting state service failed: " << line;
                    return;
                }
                ready = ready || line.find("\"msg\":\"bootstrap.ready\"") != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ready) {
            ADD_FAILURE() << "lighting state service not ready: " << lighting->out() << lighting->err();
            return;
        }
        // The control key is read only after "bootstrap.ready" has been seen, and is expected to
        // be 64 characters long.
        key = readAll(data + "/lighting/control-key");
        EXPECT_EQ(key.size(), 64u);
    }

    void startWeb() {
        // Port 0 lets the system choose a free port; the actual address is taken from the
        // "address" member of the "web.ready" line.
        web = std::make_unique<support::Child>(
            LUMIVAR_BINARY, std::vector<std::string>{"--web", "--listen", "127.0.0.1:0", "--data-dir", data,
                                                     "--branding", dir.file("branding.json")});
        auto line = web->waitForLine("\"msg\":\"web.ready\"");
        if (!line) {
            ADD_FAILURE() << "web service not ready: " << web->out() << web->err();
            return;
        }
        base = "http://" + member(*line, "address");
        ready = true;
    }

    // Takes the fields by value and appends the Bearer header with the control key read at
    // startup.
    Fields withKey(Fields more = {}) const {
        more.emplace_back("Authorization", "Bearer " + key);
        return more;
    }

    // Declared before data, which is built from it; the two children are declared after dir, so
    // they are destroyed before it.
    support::TempDir dir;
    std::string data = dir.file("data");
    bool ready = false;
    std::string key;
    std::string base;
    std::unique_ptr<support::Child> lighting;
    std::unique_ptr<support::Child> web;
};

void expectCommonHeaders(const Answer& a, const std::string& what) {
    SCOPED_TRACE(what);
    // The request ID must be exactly 32 lowercase hexadecimal characters.
    EXPECT_TRUE(std::regex_match(a.headers.get("X-Request-ID"), std::regex("[0-9a-f]{32}")))
        << a.headers.get("X-Request-ID");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.headers.get("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_NE(a.headers.get("Content-Security-Policy").find("frame-ancestors"), std::string::npos);
}

TEST(WebService, EveryAnswerCarriesARequestIDAndTheSecurityHeaders) {
    Appliance app;
    ASSERT_TRUE(app.ready);
    struct Case {
        const char* method;
        const char* path;
        bool key;
        int status;
        // The body is compared only when this string is not empty.
        const char* body;  // checked when not empty
    };
    const Case cases[] = {
        {"GET", "/", false, 200, ""},
        {"GET", "/desk", false, 200, ""},
        {"GET", "/app.js", false, 200, ""},
        {"GET", "/api/status", false, 200, ""},
        {"HEAD", "/api/status", false, 200, ""},
        {"GET", "/api/health", false, 200, ""},
        {"POST", "/api/status", false, 405, "Read-only dashboard\n"},
        {"GET", "/index.html", false, 404, "404 page not found\n"},
        {"GET", "/nowhere", false, 404, "404 page not found\n"},
        {"GET", "/api/lighting", false, 401, "Control key required\n"},
        {"GET", "/api/lighting", true, 200, ""},
        {"GET", "/api/display", false, 401, "Control key required\n"},
        {"GET", "/api/setup", false, 404, "404 page not found\n"},
    };
    // Collecting the IDs proves that every answer carried a different one: the set must reach the
    // number of cases.
    std::set<std::string> ids;
    for (const Case& c : cases) {
        const std::string what = std::string(c.method) + " " + c.path;
        Answer a = curl(c.method, app.base + c.path, c.key ? app.withKey() : Fields{});
        EXPECT_EQ(a.status, c.status) << what << ": " << a.body;
        if (*c.body) {
            EXPECT_EQ(a.body, c.body) << what;
        }
        expectCommonHeaders(a, what);
        ids.insert(a.headers.get("X-Request-ID"));
    }
    EXPECT_EQ(ids.size(), std::size(cases));

    // The 405 answer names the methods that are allowed.
    Answer post = curl("POST", app.base + "/api/status");
    EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
    Answer head = curl("HEAD", app.base + "/api/status");
    // HEAD sends no body but the same Content-Type that GET gives for this path.
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.get("Content-Type"), "application/json");
}

TEST(WebService, ServesThePagesCompiledIntoTheProgram) {
    Appliance app;
    ASSERT_TRUE(app.ready);
    const std::string index = readAll(std::string(LUMIVAR_SOURCE_DIR) + "/appliance/web/index.html");
    ASSERT_FALSE(index.empty());
    // All three paths answer with the same index.html, byte for byte.
    for (const char* path : {"/", "/desk", "/device"}) {
        Answer a = curl("GET", app.base + path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.body, index) << path;
        EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
    }
    // The inner request runs first and provides the ETag; sending it back as If-None-Match must
    // give 304.
    Answer again = curl("GET", app.base + "/", {{"If-None-Match", curl("GET", app.base + "/").headers.get("ETag")}});
    EXPECT_EQ(again.status, 304);
}

TEST(WebService, StatusReportsTheDataDirectorysBootstrap) {
    Appliance app;
    ASSERT_TRUE(app.ready);
    Answer a = curl("GET", app.base + "/api/status");
    ASSERT_EQ(a.status, 200);
    auto doc = json::parse(a.body);
    ASSERT_TRUE(doc) << a.body;
    json::Value s = doc->root();
    EXPECT_EQ(s.get("engineMode").str(), "pi");
    EXPECT_FALSE(s.get("configurationReadOnly").asBool());
    EXPECT_EQ(s.get("requestId").str(), a.headers.get("X-Request-ID"));
    EXPECT_TRUE(s.get("bootstrap").get("ready").asBool());
    // The device ID must equal the whole content of the device-id file, with nothing trimmed.
    EXPECT_EQ(s.get("bootstrap").get("deviceId").str(), readAll(app.data + "/device-id"));
}

TEST(WebService, ProxiesTheLightingStateWithTheControlKey) {
    Appliance app;
    ASSERT_TRUE(app.ready);
    const std::string deviceId = readAll(app.data + "/device-id");
    Answer got = curl("GET", app.base + "/api/lighting", app.withKey());
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.headers.get("X-Device-ID"), deviceId);
    // A fresh data directory starts at revision 0.
    EXPECT_EQ(got.headers.get("X-Lighting-Revision"), "0");
    auto doc = json::parse(got.body);
    ASSERT_TRUE(doc) << got.body;
    EXPECT_EQ(doc->root().get("deviceId").str(), deviceId);

    // The same snapshot written back becomes revision 1; the body travels
    // through the proxy and the answer's headers reach the request log.
    Answer put = curl("PUT", app.base + "/api/lighting",
                      app.withKey({{"Content-Type", "application/json"}, {"Origin", app.base}}), got.body);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.headers.get("X-Lighting-Revision"), "1");
    expectCommonHeaders(put, "PUT /api/lighting");

    // The log line is found by its revision, which is logged as the string "1".
    auto completed = app.web->waitForLine("\"revision\":\"1\"");
    ASSERT_TRUE(completed) << app.web->out();
    EXPECT_EQ(member(*completed, "msg"), "request.completed");
    EXPECT_EQ(member(*completed, "requestId"), put.headers.get("X-Request-ID"));
    EXPECT_EQ(member(*completed, "action"), "lighting.state");
    EXPECT_EQ(member(*completed, "status"), "200");
    EXPECT_EQ(member(*completed, "deviceId"), deviceId);
    bool started = false;
    // Scans the whole log for a "request.started" line that carries the same request ID as the
    // PUT.
    for (const std::string& line : app.web->outLines()) {
        started = started || (member(line, "msg") == "request.started" &&
                              member(line, "requestId") == put.headers.get("X-Request-ID"));
    }
    EXPECT_TRUE(started);

    // A foreign origin is refused by the lighting state service itself.
    Answer foreign =
        curl("PUT", app.base + "/api/lighting",
             app.withKey({{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}), got.body);
    EXPECT_EQ(foreign.status, 403);
}

TEST(WebService, AnswersUnavailableWhileTheLightingStateServiceIsDown) {
    Appliance app;
    ASSERT_TRUE(app.ready);
    ASSERT_EQ(curl("GET", app.base + "/api/lighting", app.withKey()).status, 200);  // a pooled connection exists

    // Stops the lighting state service and requires it to exit with status 0 before the web
    // service is asked again.
    app.lighting->signal(SIGTERM);
    ASSERT_EQ(app.lighting->wait(), std::optional<int>(0));
    // Checked twice: each answer must be a 503 that arrives in under 2.5 s.
    for (int i = 0; i < 2; ++i) {
        Answer down = curl("GET", app.base + "/api/lighting", app.withKey());
        EXPECT_EQ(down.status, 503);
        EXPECT_EQ(down.body, "Pi lighting state is unavailable\n");
        EXPECT_EQ(down.headers.get("Content-Type"), "text/plain; charset=utf-8");
        expectCommonHeaders(down, "lighting down");
        EXPECT_LT(down.took, std::chrono::milliseconds(2500));
    }
    // Pages and status do not need the lighting state service.
    EXPECT_EQ(curl("GET", app.base + "/api/status").status, 200);

    // Back again: the next request reaches the new process.
    app.startLighting();
    // The new process writes to the same data directory, so the key in app.key still applies.
    ASSERT_TRUE(app.ready);
    EXPECT_EQ(curl("GET", app.base + "/api/lighting", app.withKey()).status, 200);

    // A service that accepts but never answers: the answer's header limit (5 s).
    app.lighting->signal(SIGSTOP);
    Answer stuck = curl("GET", app.base + "/api/lighting", app.withKey());
    // Resumes the process right after the request, so it can be stopped normally when the test
    // ends.
    app.lighting->signal(SIGCONT);
    EXPECT_EQ(stuck.status, 503);
    EXPECT_EQ(stuck.body, "Pi lighting state is unavailable\n");
    EXPECT_GE(stuck.took, std::chrono::milliseconds(4500));
    EXPECT_LT(stuck.took, std::chrono::milliseconds(8000));
}

TEST(WebService, StopsGracefullyOnSignals) {
    // Each signal gets its own data directory and its own process, with no lighting state service
    // running.
    for (int sig : {SIGTERM, SIGINT}) {
        support::TempDir dir;
        support::Child web(LUMIVAR_BINARY, {"--web", "--listen", "127.0.0.1:0", "--data-dir", dir.file("data")});
        auto ready = web.waitForLine("\"msg\":\"web.ready\"");
        ASSERT_TRUE(ready) << web.out() << web.err();
        // Health answers without the lighting state service, and proves the server is serving
        // before the signal is sent.
        ASSERT_EQ(curl("GET", "http://" + member(*ready, "address") + "/api/health").status, 200);
        auto started = Clock::now();
        web.signal(sig);
        EXPECT_EQ(web.wait(std::chrono::seconds(7)), std::optional<int>(0)) << sig;
        // The exit must come within 6 s, below the 7 s that wait allows.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
        auto lines = web.outLines();
        ASSERT_FALSE(lines.empty());
        // "web.stopped" must be the last line the process writes.
        EXPECT_EQ(member(lines.back(), "msg"), "web.stopped") << web.out();
    }
}

TEST(WebService, ListenFailureIsLoggedAndEndsWithStatusOne) {
    support::TempDir dir;
    support::Child first(LUMIVAR_BINARY, {"--web", "--listen", "127.0.0.1:0", "--data-dir", dir.file("data")});
    auto ready = first.waitForLine("\"msg\":\"web.ready\"");
    ASSERT_TRUE(ready) << first.out() << first.err();
    // The second process is given the address the first one already listens on.
    support::Child second(LUMIVAR_BINARY,
                          {"--web", "--listen", member(*ready, "address"), "--data-dir", dir.file("data")});
    EXPECT_EQ(second.wait(), std::optional<int>(1));
    // The process has already ended, so a short wait is enough to find the line.
    auto failed = second.waitForLine("\"msg\":\"web.failed\"", std::chrono::milliseconds(100));
    ASSERT_TRUE(failed) << second.out();
    EXPECT_EQ(member(*failed, "level"), "ERROR");
    EXPECT_FALSE(member(*failed, "error").empty());
    // The "web.failed" line is the only output line, so no "web.ready" came before it.
    EXPECT_EQ(second.outLines().size(), 1u);  // no "web.ready" before it
}

// Without the lighting state service every proxied request answers 503 at
// once: the control socket does not exist.
TEST(WebService, LightingRequestsWithoutTheLightingStateService) {
    support::TempDir dir;
    support::Child web(LUMIVAR_BINARY, {"--web", "--listen", "127.0.0.1:0", "--data-dir", dir.file("data")});
    auto ready = web.waitForLine("\"msg\":\"web.ready\"");
    ASSERT_TRUE(ready) << web.out() << web.err();
    const std::string base = "http://" + member(*ready, "address");
    // Each path is sent a POST with the body "{}"; each must answer 503 with the same text and
    // headers, in under 2.5 s.
    for (const char* path : {"/api/lighting", "/api/lighting/frames", "/api/output", "/api/system/reboot"}) {
        Answer a = curl("POST", base + path, {{"Content-Type", "application/json"}}, "{}");
        EXPECT_EQ(a.status, 503) << path;
        EXPECT_EQ(a.body, "Pi lighting state is unavailable\n") << path;
        expectCommonHeaders(a, path);
        EXPECT_LT(a.took, std::chrono::milliseconds(2500)) << path;
    }
}

}  // namespace
}  // namespace lumivar::server
