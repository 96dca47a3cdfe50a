// The lighting state service as a user meets it: the real binary on a data
// directory, its files, its log lines, its control socket and its signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;

namespace {

// Reads at most 4 MiB (1 << 22 bytes). Any failure returns "<unreadable>" instead of an empty
// string, so an absent file cannot pass a check that expects empty content.
std::string readAll(const std::string& path) {
    auto r = files::readFile(path, 1 << 22);
    return r.ok() ? *r : std::string("<unreadable>");
}

// Truncates and replaces the file without checking for errors, so a failed write would only show
// up later as a content mismatch.
void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// Returns only the permission bits, masked with 0777. lstat does not follow symbolic links. 0xFFFF
// lies outside that range and marks a path that does not exist or cannot be examined; the tests
// use it to assert that a file is absent.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 0777;
}

struct Service {
    explicit Service(const std::string& dir) : child(LUMIVAR_BINARY, {"--data-dir", dir}) {}
    // True only once the "bootstrap.ready" log line has appeared.
    bool ready() { return child.waitForLine("\"bootstrap.ready\"").has_value(); }
    support::Child child;
};

// The message of the "bootstrap.failed" line, or "" when there is none.
std::string failure(support::Child& c) {
    // No failure line gives "", so a check against an expected message shows which message was
    // missing.
    auto line = c.waitForLine("\"bootstrap.failed\"");
    if (!line) return "";
    auto d = json::parse(*line);
    if (!d.ok()) return "<bad log line>";
    return d->root().get("error").str();
}

// Collects the "msg" of every stdout line, in order, for whole-sequence comparisons. A line that
// is not JSON fails the test and is left out of the list.
std::vector<std::string> events(const support::Child& c) {
    std::vector<std::string> out;
    for (const auto& line : c.outLines()) {
        auto d = json::parse(line);
        EXPECT_TRUE(d.ok()) << "not a JSON line: " << line;
        if (d.ok()) out.push_back(d->root().get("msg").str());
    }
    return out;
}

TEST(LightingService, FirstStartCreatesIdentityStatusAndSocket) {
    support::TempDir tmp;
    const std::string dir = tmp.file("data");
    Service s(dir);
    ASSERT_TRUE(s.ready()) << s.child.out() << s.child.err();

    std::string id = readAll(dir + "/device-id");
    // Exactly 32 characters, all lower-case hexadecimal; a trailing line end would fail the size
    // check.
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(modeOf(dir + "/device-id"), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir + "/lighting"), 0700u);
    // Compared byte for byte, including the two-space indent and the absence of a final newline.
    EXPECT_EQ(readAll(dir + "/status.json"),
              "{\n  \"deviceId\": \"" + id + "\",\n  \"outputEnabled\": false,\n  \"stage\": \"bootstrap\"\n}");
    EXPECT_EQ(modeOf(dir + "/lighting/control.sock"), 0600u);
    EXPECT_EQ(modeOf(dir + "/lighting/control-key"), 0600u);
    EXPECT_EQ(readAll(dir + "/lighting/control-key").size(), 64u);

    // Log lines in order, each one JSON object with time, level and msg first.
    auto lines = s.child.outLines();
    ASSERT_GE(lines.size(), 4u);
    // Only the start of the first line is anchored, since the time value changes from run to run;
    // the rest is matched as a substring.
    EXPECT_EQ(lines[0].rfind("{\"time\":\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(
                  "\"level\":\"INFO\",\"msg\":\"bootstrap.start\",\"outputEnabled\":false,\"networkListeners\":false}"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(events(s.child), (std::vector<std::string>{"bootstrap.start", "identity.created", "lighting.state_ready",
                                                         "bootstrap.ready"}));
    // The fourth line, bootstrap.ready, must carry deviceId directly followed by stage.
    EXPECT_NE(lines[3].find("\"deviceId\":\"" + id + "\",\"stage\":\"bootstrap\""), std::string::npos);

    // A clean stop on SIGTERM within 5 s; the socket file goes away.
    auto t0 = std::chrono::steady_clock::now();
    s.child.signal(SIGTERM);
    // The wait allows 6 s so that a slow stop is caught by the 5 s check below instead of showing
    // up as a missing exit status.
    auto status = s.child.wait(std::chrono::seconds(6));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(events(s.child).back(), "bootstrap.stopped");
    // 0xFFFF means the socket file no longer exists after a clean stop.
    EXPECT_EQ(modeOf(dir + "/lighting/control.sock"), 0xFFFFu);

    // The second start reuses the identity and logs no creation.
    Service again(dir);
    ASSERT_TRUE(again.ready());
    EXPECT_EQ(readAll(dir + "/device-id"), id);
    auto ev = events(again.child);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "identity.created"), 0);
    again.child.signal(SIGINT);
    EXPECT_EQ(again.child.wait(), 0);
}

TEST(LightingService, RefusesSecondInstanceAndReplacesStaleSocket) {
    support::TempDir tmp;
    const std::string dir = tmp.file("data");
    {
        Service first(dir);
        ASSERT_TRUE(first.ready());
        Service second(dir);
        // A second process on the same data directory must refuse and exit 1 while the first is
        // still running.
        EXPECT_EQ(failure(second.child), "lighting state service already running");
        EXPECT_EQ(second.child.wait(), 1);
        // A crash leaves the socket file behind.
        first.child.signal(SIGKILL);
        first.child.wait();
    }
    // SIGKILL leaves the socket file in place with mode 0600. The restart must replace it, unlike
    // the second instance above, which met a live service.
    ASSERT_EQ(modeOf(dir + "/lighting/control.sock"), 0600u);
    Service restarted(dir);
    EXPECT_TRUE(restarted.ready()) << restarted.child.out();
}

TEST(LightingService, RefusesBadIdentityAndForeignFiles) {
    // An empty deviceID or controlKey means no file is written before start, and an empty error
    // means the service must start. Upper-case hexadecimal is accepted; an identity with a line
    // end, one too short, or one over 4096 bytes is refused without being replaced.
    struct Case {
        const char* name;
        std::string deviceID;  // written before start ("" = none)
        bool fileAtSocket;
        std::string error;            // "" = starts
        std::string controlKey = "";  // written before start ("" = none)
    } cases[] = {
        {"line end after identity", std::string(32, 'a') + "\n", false,
         "invalid device identity; refusing to replace it"},
        {"short identity", std::string(31, 'a'), false, "invalid device identity; refusing to replace it"},
        {"identity over 4096 bytes", std::string(5000, 'a'), false, "invalid device identity; refusing to replace it"},
        {"not hexadecimal", std::string(31, 'a') + "g", false,
         "invalid device identity: invalid hexadecimal byte: U+0067 'g'"},
        {"upper-case identity", std::string(32, 'A'), false, ""},
        {"regular file at socket path", "", true, "unexpected file at control socket path"},
        {"control key over 4096 bytes", "", false, "invalid control key; refusing replacement", std::string(5000, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir tmp;
        const std::string dir = tmp.file("data");
        // The directories are created with mode 0700 first so that the planted files exist before
        // the service ever runs.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/lighting").c_str(), 0700), 0);
        if (!c.deviceID.empty()) writeAll(dir + "/device-id", c.deviceID);
        if (c.fileAtSocket) writeAll(dir + "/lighting/control.sock", "x");
        if (!c.controlKey.empty()) writeAll(dir + "/lighting/control-key", c.controlKey);
        Service s(dir);
        if (c.error.empty()) {
            EXPECT_TRUE(s.ready()) << s.child.out();
        } else {
            EXPECT_EQ(failure(s.child), c.error);
            EXPECT_EQ(s.child.wait(), 1);
        }
        // Whether the service starts or refuses, the planted files must remain exactly as written.
        if (!c.deviceID.empty()) EXPECT_EQ(readAll(dir + "/device-id"), c.deviceID);
        if (!c.controlKey.empty()) EXPECT_EQ(readAll(dir + "/lighting/control-key"), c.controlKey);
    }
}

// --- The state API over the control socket.

struct Api {
    // The key is read once here, so the service must already be ready.
    explicit Api(const std::string& dir) : key(readAll(dir + "/lighting/control-key")) {
        http::ClientOptions o;
        o.unixSocketPath = dir + "/lighting/control.sock";
        client = std::make_shared<http::Client>(o);
    }
    // Adds Host, and the bearer key unless withKey is false. A JSON Content-Type is added only for
    // a non-empty body when the caller gave no type, which lets the charset case send its own. A
    // transport failure fails the test and returns a default ClientResponse, so the checks that
    // follow fail instead of reading an error.
    http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                              std::vector<std::pair<std::string, std::string>> headers = {}, bool withKey = true) {
        http::ClientRequest r;
        r.method = method;
        r.target = target;
        r.headers.set("Host", "localhost");
        if (withKey) r.headers.set("Authorization", "Bearer " + key);
        bool typed = false;
        for (auto& [k, v] : headers) {
            if (k == "Content-Type") typed = true;
            r.headers.set(k, v);
        }
        if (!body.empty() && !typed) r.headers.set("Content-Type", "application/json");
        r.body = body;
        auto resp = client->roundTrip(r);
        EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
        return resp.ok() ? *resp : http::ClientResponse{};
    }
    std::string key;
    std::shared_ptr<http::Client> client;
};

// The empty patch: five empty arrays, 66 bytes long, as checked below.
constexpr const char* kDefaultPatch = R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";

// Builds the five-member document in the exact member order and spacing the service produces, so
// answers and the saved file can be compared as plain strings.
std::string snapshot(const std::string& id, uint64_t revision, const std::string& patch = kDefaultPatch) {
    return R"({"schema":1,"deviceId":")" + id + R"(","revision":)" + std::to_string(revision) + R"(,"patch":)" + patch +
           R"(,"outputEnabled":false})";
}

TEST(LightingService, StateApiAnswers) {
    support::TempDir tmp;
    const std::string dir = tmp.file("data");
    Service s(dir);
    ASSERT_TRUE(s.ready());
    const std::string id = readAll(dir + "/device-id");
    Api api(dir);

    auto got = api.call("GET", "/api/lighting");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, snapshot(id, 0) + "\n");
    EXPECT_EQ(std::string(kDefaultPatch).size(), 66u);
    EXPECT_EQ(got.headers.get("X-Lighting-Revision"), "0");
    EXPECT_EQ(got.headers.get("X-Device-ID"), id);
    EXPECT_EQ(got.headers.get("X-Cue-Fade-Remaining-Ms"), "0");
    EXPECT_EQ(got.headers.get("Content-Type"), "application/json");
    // Reading the state does not create state.json; the file appears only with the first accepted
    // write.
    EXPECT_EQ(modeOf(dir + "/lighting/state.json"), 0xFFFFu);

    // A PUT names the revision it was based on, and the answer and the saved file carry that
    // revision plus one, here 0 to 1. The answer ends with a newline, while the saved file does
    // not.
    auto put = api.call("PUT", "/api/lighting", snapshot(id, 0));
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body, snapshot(id, 1) + "\n");
    EXPECT_EQ(put.headers.get("X-Lighting-Revision"), "1");
    EXPECT_EQ(readAll(dir + "/lighting/state.json"), snapshot(id, 1));
    EXPECT_EQ(modeOf(dir + "/lighting/state.json"), 0600u);

    // text is the expected plain body without its newline, and allow the expected Allow header, ""
    // when there is none. Revision 0 after the write above is stale, giving 409. A Content-Type
    // with a charset parameter is refused with 415. A body of 2097153 bytes, one past 2 MiB, gives
    // 413.
    struct Case {
        const char* name;
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool withKey;
        int status;
        std::string text;
        std::string allow;
    } cases[] = {
        {"stale revision",
         "PUT",
         "/api/lighting",
         snapshot(id, 0),
         {},
         true,
         409,
         "Revision changed; reload before editing",
         ""},
        {"charset parameter",
         "PUT",
         "/api/lighting",
         snapshot(id, 1),
         {{"Content-Type", "application/json; charset=utf-8"}},
         true,
         415,
         "JSON required",
         ""},
        {"no key", "GET", "/api/lighting", "", {}, false, 401, "Control key required", ""},
        {"wrong key",
         "GET",
         "/api/lighting",
         "",
         {{"Authorization", "Bearer " + std::string(64, '0')}},
         false,
         401,
         "Control key required",
         ""},
        {"foreign origin",
         "GET",
         "/api/lighting",
         "",
         {{"Origin", "http://elsewhere.example"}},
         true,
         403,
         "Same-origin control only",
         ""},
        {"origin with path",
         "GET",
         "/api/lighting",
         "",
         {{"Origin", "http://localhost/"}},
         true,
         403,
         "Same-origin control only",
         ""},
        {"case-aliased key",
         "PUT",
         "/api/lighting",
         snapshot(id, 1, R"({"fixtures":[],"cues":[],"Cues":[],"groups":[],"presets":[],"pilotPages":[]})"),
         {},
         true,
         400,
         "Invalid lighting document",
         ""},
        {"two documents",
         "PUT",
         "/api/lighting",
         snapshot(id, 1) + snapshot(id, 1),
         {},
         true,
         400,
         "Invalid lighting document",
         ""},
        {"another device",
         "PUT",
         "/api/lighting",
         snapshot(std::string(32, 'f'), 1),
         {},
         true,
         409,
         "Wrong device identity",
         ""},
        {"invalid patch", "PUT", "/api/lighting", snapshot(id, 1, "{}"), {}, true, 400, "invalid fixtures array", ""},
        {"post state", "POST", "/api/lighting", "", {}, true, 405, "Method not allowed", "GET, PUT"},
        {"put frames", "PUT", "/api/lighting/frames", "", {}, true, 405, "Frames are read-only", "GET"},
        {"get import", "GET", "/api/lighting/import", "", {}, true, 405, "Use PUT to import a patch", "PUT"},
        {"too large",
         "PUT",
         "/api/lighting",
         std::string(2097153, ' '),
         {},
         true,
         413,
         "Lighting document too large",
         ""},
    };
    // Every refusal answers in plain text followed by a newline.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = api.call(c.method, c.target, c.body, c.headers, c.withKey);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.text + "\n");
        EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers.get("Allow"), c.allow);
    }
    // Nothing refused was written.
    EXPECT_EQ(readAll(dir + "/lighting/state.json"), snapshot(id, 1));

    // Same-origin requests pass; the import path replaces the state too.
    auto imported = api.call("PUT", "/api/lighting/import", snapshot(id, 1), {{"Origin", "http://localhost"}});
    EXPECT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.headers.get("X-Lighting-Revision"), "2");
}

TEST(LightingService, RefusesDamagedSavedStateAndLeavesItUntouched) {
    support::TempDir tmp;
    const std::string dir = tmp.file("data");
    std::string id;
    {
        // One clean start and stop creates the identity, so the damaged states below can name the
        // real device.
        Service s(dir);
        ASSERT_TRUE(s.ready());
        id = readAll(dir + "/device-id");
        s.child.signal(SIGTERM);
        ASSERT_EQ(s.child.wait(), 0);
    }
    const std::string patch = kDefaultPatch;
    // Each damaged state must be refused with the same generic message. The "revision 2^53" case
    // uses 9007199254740992, which equals 2^53.
    struct Case {
        const char* name;
        std::string state;
    } cases[] = {
        {"sixth member", R"({"schema":1,"deviceId":")" + id + R"(","revision":3,"patch":)" + patch +
                             R"(,"outputEnabled":false,"extra":1})"},
        {"misspelt member",
         R"({"schema":1,"DeviceID":")" + id + R"(","revision":3,"patch":)" + patch + R"(,"outputEnabled":false})"},
        {"null patch", R"({"schema":1,"deviceId":")" + id + R"(","revision":3,"patch":null,"outputEnabled":false})"},
        {"revision 2^53", snapshot(id, 9007199254740992ull)},
        {"output enabled",
         R"({"schema":1,"deviceId":")" + id + R"(","revision":3,"patch":)" + patch + R"(,"outputEnabled":true})"},
        {"another device", snapshot(std::string(32, 'b'), 3)},
        {"not JSON", "{\"schema\":1,"},
        {"3 MB", snapshot(id, 3) + std::string(3000000, ' ')},
    };
    // Every case reuses the same data directory and overwrites state.json before starting. The
    // file must afterwards still hold exactly the damaged bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(dir + "/lighting/state.json", c.state);
        Service s(dir);
        EXPECT_EQ(failure(s.child), "invalid saved lighting state; refusing replacement");
        EXPECT_EQ(s.child.wait(), 1);
        EXPECT_EQ(readAll(dir + "/lighting/state.json"), c.state);
    }
    // A saved show that fails validation stops the service with its message.
    writeAll(dir + "/lighting/state.json", snapshot(id, 3, "{}"));
    Service s(dir);
    EXPECT_EQ(failure(s.child), "invalid fixtures array");
}

}  // namespace
