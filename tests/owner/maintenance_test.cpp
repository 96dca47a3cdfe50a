// The owner's maintenance routes driven through a router: request files for
// the helpers (answered by a stand-in), their status files, the update
// request with its approval by the connector, and the relay to a stand-in
// connector on a Unix socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "owner/maintenance.hpp"
#include "platform/files.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace http = lumivar::http;
namespace files = lumivar::files;
namespace owner = lumivar::owner;
using namespace std::chrono_literals;

// Each constant is 64 lowercase hex characters. The three differ from one another, so a release, a
// job id or a generation put in the wrong field shows up in the expected texts.
const std::string kHex(64, 'a');
const std::string kRelease = std::string(63, 'b') + "c";
const std::string kJob = std::string(63, 'd') + "e";

// Writes the text byte for byte, with no newline added, replacing any earlier content.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads at most 1 << 20 bytes. A missing or unreadable file yields an empty string, so callers
// cannot tell "absent" from "empty".
std::string readText(const std::string& path) {
    auto r = files::readFile(path, 1 << 20);
    return r ? *r : std::string();
}

// `access` follows symbolic links, so a dangling link counts as not existing here.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A stand-in for the connector's control socket: answers "/status" with
// whatever the test sets, records what it was sent, and can hold an answer
// back until it is destroyed.
class FakeConnector {
public:
    // One request as it arrived: method, target, Host header, Content-Type header and body.
    struct Seen {
        std::string method, target, host, contentType, body;
    };

    // If listening fails, the failure is recorded as a test failure and the object is left without
    // a server or thread. The destructor then skips the shutdown and the join.
    explicit FakeConnector(std::string path) : path_(std::move(path)) {
        auto l = http::listenUnix(path_);
        EXPECT_TRUE(l.ok()) << l.error().message();
        if (!l) return;
        server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
                                                 http::ServerOptions{});
        // Serving ends with the shutdown in the destructor; how it ends is not
        // what these tests look at.
        thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
    }
    // Held answers are released before the shutdown. Otherwise a handler blocked in `cv_.wait`
    // would keep the shutdown waiting for its full 2 s.
    ~FakeConnector() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
        if (server_) (void)server_->shutdown(2s);  // see the constructor
        if (thread_.joinable()) thread_.join();
    }

    // Sets the reply used by every later request. Until this is called, replies are 200 with "{}"
    // as `application/json`.
    void answer(int status, std::string body, std::string contentType = "application/json") {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = status;
        body_ = std::move(body);
        contentType_ = std::move(contentType);
    }
    // From now on, every request waits in `serve` until the destructor sets `released_`; there is
    // no way to undo this.
    void holdAnswers() {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = true;
    }
    // Returns a copy taken under the lock, so the caller can read it while the handlers keep
    // running.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

private:
    // The body is read before the lock is taken, with a 1 << 16 byte limit; a body that cannot be
    // read is recorded as "<unreadable>". The request is recorded before the wait, so a held
    // request still shows in `seen()`. The reply fields are read after the wait, so they reflect
    // the latest `answer()`.
    void serve(http::ResponseWriter& w, http::Request& r) {
        auto body = r.readBody(1 << 16);
        std::unique_lock<std::mutex> lock(mu_);
        seen_.push_back({r.method, r.target, r.host(), r.headers.get("Content-Type"), body ? *body : "<unreadable>"});
        cv_.wait(lock, [this] { return !hold_ || released_; });
        w.header().set("Content-Type", contentType_);
        w.writeHeader(status_);
        http::writeBody(w, body_);
    }

    std::string path_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    // `hold_` and `released_` are guarded by `mu_` and are read in the wait predicate in `serve`.
    bool hold_ = false, released_ = false;
    int status_ = 200;
    std::string body_ = "{}", contentType_ = "application/json";
    std::vector<Seen> seen_;
};

// Builds a connector status whose `pendingUpdate` carries `kJob` and `kRelease` in the given
// state. Any `extra` text lands inside the outer object after `"enabled":true`; for example, state
// "approved" ends in `"state":"approved"},"enabled":true}`.
std::string statusWithUpdate(const std::string& state, const std::string& extra = "") {
    return R"({"pendingUpdate":{"id":")" + kJob + R"(","release":")" + kRelease +
           R"(","version":"1.2.3","expires":1767229200,"state":")" + state + R"("},"enabled":true)" + extra + "}";
}

// Each test gets fresh owner, run and update directories, a generation file, and a router. Tests
// that change `config` must call `build()` again before the change takes effect.
class Maintenance : public ::testing::Test {
protected:
    support::TempDir dir;
    // The clock handed to `Maintenance`; no test here advances it.
    std::shared_ptr<lumivar::ManualClock> clock = std::make_shared<lumivar::ManualClock>();
    owner::MaintenanceConfig config;
    std::shared_ptr<owner::Maintenance> maintenance;
    std::unique_ptr<http::Router> router;

    std::string ownerDir() const { return dir.file("owner"); }
    std::string runtimeDir() const { return dir.file("run"); }
    std::string updateDir() const { return dir.file("update"); }
    std::string socketPath() const { return dir.file("remote.sock"); }

    void SetUp() override {
        // The directories are created with mode 0700. A failing ASSERT here aborts the test before
        // `build()` runs.
        for (const auto& d : {ownerDir(), runtimeDir(), updateDir()}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
        // The file holds the hex surrounded by spaces and a newline. `UpdateRequests` still
        // expects the bare `kHex` in the saved request.
        writeText(dir.file("generation"), "  " + kHex + "\n");
        config.directory = ownerDir();
        config.runtimeDirectory = runtimeDir();
        config.updateDirectory = updateDir();
        config.generation = dir.file("generation");
        config.remoteSocket = socketPath();
        config.clock = clock;
        // This bounds each exchange with the connector. The held-answer case in `RemoteRelay`
        // relies on it to return a 503 instead of hanging.
        config.exchangeTimeout = 500ms;
        build();
    }

    // The catch-all route has an empty name and path and accepts any method. It answers 404 for
    // every path that no maintenance route claims.
    void build() {
        maintenance = owner::Maintenance::create(config);
        router = std::make_unique<http::Router>(
            maintenance->routes(), http::Route{"", "", http::anyMethod(), [](http::ResponseWriter& w, http::Request&) {
                                                   http::error(w, "404 page not found", 404);
                                               }});
    }

    // Requests go straight to the router with no Host, cookie or TLS, so the gateway's session
    // checks play no part here. A Content-Type header is added only when a body is given.
    support::RecordingResponseWriter call(const std::string& method, const std::string& path,
                                          std::optional<std::string> body = std::nullopt) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (body) headers.emplace_back("Content-Type", "application/json");
        auto r = support::makeRequest(method, path, headers, body);
        support::RecordingResponseWriter w;
        router->serve(w, r);
        return w;
    }

    // The JSON document of an answer, with its content type checked.
    lumivar::json::Document answerJSON(const support::RecordingResponseWriter& w) {
        EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
        EXPECT_EQ(w.body().back(), '\n');
        lumivar::json::Document doc;
        // `parseOwned` returns a falsy value on success, so EXPECT_FALSE asserts that the body
        // parsed. The body is printed when it fails.
        EXPECT_FALSE(lumivar::json::Document::parseOwned(w.body(), {}, doc)) << w.body();
        return doc;
    }

    // Reads a file from the owner directory; a missing file gives "".
    std::string requestFile(const std::string& name) const { return readText(files::joinPath(ownerDir(), name)); }
};

// Two refusal texts appear in the cases. Out-of-range lengths, an unknown mode, the "localhost" or
// upper-case host names, and a browser-chosen `id` get `details`, while bad Wi-Fi values get
// `wifi`. For example, 64 'x' characters get `wifi`, but 65 bytes get `details`.
TEST_F(Maintenance, NetworkRequests) {
    const std::string ok = "";
    const std::string details = "Choose Ethernet or supply valid Wi-Fi details\n";
    const std::string wifi =
        "Use a network name of 1\u201332 UTF-8 bytes, an 8\u201363 character ASCII password (or 64 hex digits), and a "
        "two-letter country code\n";
    const std::string unexpected = "Unexpected Wi-Fi or hostname settings\n";
    const std::string hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {"wifi with a hex key", R"({"mode":"wifi","ssid":"Stage","password":")" + hex64 + R"(","country":"DE"})", 202,
         ok},
        {"country in lower case", R"({"mode":"wifi","ssid":"Stage","password":")" + hex64 + R"(","country":"de"})", 400,
         wifi},
        {"63 printable characters",
         R"({"mode":"wifi","ssid":"Stage","password":")" + std::string(63, '~') + R"(","country":"GB"})", 202, ok},
        {"64 characters, not hex",
         R"({"mode":"wifi","ssid":"Stage","password":")" + std::string(64, 'x') + R"(","country":"GB"})", 400, wifi},
        {"65-byte password",
         R"({"mode":"wifi","ssid":"Stage","password":")" + std::string(65, 'a') + R"(","country":"GB"})", 400, details},
        {"7-byte password", R"({"mode":"wifi","ssid":"Stage","password":"1234567","country":"GB"})", 400, wifi},
        {"control character in the name", R"({"mode":"wifi","ssid":"St\u0007ge","password":"12345678","country":"GB"})",
         400, wifi},
        {"DEL in the name", R"({"mode":"wifi","ssid":"St\u007fge","password":"12345678","country":"GB"})", 400, wifi},
        {"empty network name", R"({"mode":"wifi","ssid":"","password":"12345678","country":"GB"})", 400, wifi},
        {"32-byte UTF-8 name",
         R"({"mode":"wifi","ssid":")" + std::string(16, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" +
             R"(","password":"12345678","country":"GB"})",
         202, ok},
        {"33-byte name",
         R"({"mode":"wifi","ssid":")" + std::string(33, 'a') + R"(","password":"12345678","country":"GB"})", 400,
         details},
        {"non-ASCII password", R"({"mode":"wifi","ssid":"Stage","password":"p\u00e4ssword","country":"GB"})", 400,
         wifi},
        {"hotspot with a host name", R"({"mode":"hotspot-on","hostname":"stage-left"})", 400, unexpected},
        {"ethernet with a host name", R"({"mode":"ethernet","hostname":"stage-left"})", 202, ok},
        {"hotspot off", R"({"mode":"hotspot-off"})", 202, ok},
        {"ethernet with a password", R"({"mode":"ethernet","password":"12345678"})", 400, unexpected},
        {"hidden ethernet", R"({"mode":"ethernet","hidden":true})", 400, unexpected},
        {"localhost", R"({"mode":"ethernet","hostname":"localhost"})", 400, details},
        {"upper-case host name", R"({"mode":"ethernet","hostname":"Stage"})", 400, details},
        {"unknown mode", R"({"mode":"cellular"})", 400, details},
        {"id chosen by the browser", R"({"mode":"ethernet","id":"x"})", 400, details},
        {"unknown member", R"({"mode":"ethernet","dns":"1.1.1.1"})", 400, "Invalid request\n"},
        {"wrong type", R"({"mode":"ethernet","hidden":"no"})", 400, "Invalid request\n"},
    };
    for (const auto& c : cases) {
        ::unlink(files::joinPath(ownerDir(), "network-request.json").c_str());
        auto w = call("PUT", "/api/owner/network", c.body);
        EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
        if (c.status != 202) {
            EXPECT_EQ(w.body(), c.message) << c.name;
            EXPECT_FALSE(exists(files::joinPath(ownerDir(), "network-request.json"))) << c.name;
            continue;
        }
        auto doc = answerJSON(w);
        std::string id = doc.root().get("id").str();
        EXPECT_EQ(doc.root().get("state").str(), "pending");
        EXPECT_EQ(id.size(), 64u);
        std::string file = requestFile("network-request.json");
        auto saved = lumivar::json::parse(file);
        ASSERT_TRUE(saved) << c.name;
        std::string keys;
        for (auto m : saved->root().members()) keys += m.key.str() + ",";
        // Every member is saved in a fixed order even when the request left it out; an ethernet
        // request still has `ssid`, `password`, `country` and `hidden`.
        EXPECT_EQ(keys, "hostname,id,mode,ssid,password,country,hidden,") << c.name;
        EXPECT_EQ(saved->root().get("id").str(), id);
        EXPECT_EQ(doc.root().get("hostname").str(), saved->root().get("hostname").str());
        struct stat st {};
        ASSERT_EQ(::stat(files::joinPath(ownerDir(), "network-request.json").c_str(), &st), 0);
        // The request file has to be readable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// For each route there are three checks: no status file, a truncated file, and a valid file. The
// Wi-Fi scan route alone answers a missing file with 200 and an empty list, while the others
// answer 503.
TEST_F(Maintenance, StatusFilesArePassedOnOrRefused) {
    struct Case {
        const char* path;
        const char* file;
        std::string missing;  // answer without the file
        std::string invalid;
    } cases[] = {
        {"/api/owner/network", "network-status.json", "503 Network setup service is starting\n",
         "503 Network status unavailable\n"},
        {"/api/owner/wifi-scan", "wifi-scan-status.json", "200 {\"id\":\"\",\"networks\":[]}\n",
         "503 Wi-Fi discovery unavailable\n"},
        {"/api/owner/ssh", "ssh-status.json", "503 SSH maintenance helper unavailable\n", "503 Invalid SSH status\n"},
    };
    for (const auto& c : cases) {
        std::string path = files::joinPath(runtimeDir(), c.file);
        auto missing = call("GET", c.path);
        // Status and body are joined with a space so that one string comparison covers both.
        EXPECT_EQ(std::to_string(missing.status()) + " " + missing.body(), c.missing) << c.path;
        writeText(path, "{\"id\": \"x\",");
        auto invalid = call("GET", c.path);
        EXPECT_EQ(std::to_string(invalid.status()) + " " + invalid.body(), c.invalid) << c.path;
        // Any JSON is passed on compact, members and numbers as written.
        writeText(
            path,
            "{ \"id\" : \"abc\", \"networks\": [ {\"ssid\":\"Stage\u00e9\", \"signal\": 1.50} ], \"z\": null }\n");
        auto ok = call("GET", c.path);
        EXPECT_EQ(ok.status(), 200);
        // Whitespace is dropped, but the number keeps its written form "1.50" instead of being
        // re-formatted, and one newline ends the answer.
        EXPECT_EQ(ok.body(), "{\"id\":\"abc\",\"networks\":[{\"ssid\":\"Stage\u00e9\",\"signal\":1.50}],\"z\":null}\n");
        EXPECT_EQ(ok.headers().get("Content-Type"), "application/json");
    }
}

TEST_F(Maintenance, WiFiScanAndSSHRequests) {
    auto scan = call("POST", "/api/owner/wifi-scan", "{}");
    ASSERT_EQ(scan.status(), 202) << scan.body();
    auto scanDoc = answerJSON(scan);
    // The scan request file holds only the id that was returned to the caller.
    EXPECT_EQ(requestFile("wifi-scan-request.json"), R"({"id":")" + scanDoc.root().get("id").str() + "\"}");
    // Any member in the scan body is refused.
    EXPECT_EQ(call("POST", "/api/owner/wifi-scan", R"({"band":"5GHz"})").status(), 400);

    const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGmaU0 owner@laptop";
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string answer;  // the refusal text
    } cases[] = {
        {"one key", R"({"enabled":true,"keys":[")" + ed + R"("]})", 202, ""},
        {"disabled without keys", R"({"enabled":false})", 202, ""},
        {"enabled without keys", R"({"enabled":true,"keys":[]})", 400,
         "Supply 1\u201316 plain Ed25519 public keys to enable SSH\n"},
        {"RSA key", R"({"enabled":true,"keys":["ssh-rsa AAAAB3NzaC1yc2E owner"]})", 400,
         "Plain Ed25519 public keys required\n"},
        {"no space after the type", R"({"enabled":true,"keys":["ssh-ed25519"]})", 400,
         "Plain Ed25519 public keys required\n"},
        {"line feed inside", R"({"enabled":true,"keys":[")" + ed + R"(\nssh-ed25519 B"]})", 400,
         "Plain Ed25519 public keys required\n"},
        {"513 bytes", R"({"enabled":true,"keys":["ssh-ed25519 )" + std::string(501, 'A') + R"("]})", 400,
         "Plain Ed25519 public keys required\n"},
        {"512 bytes", R"({"enabled":true,"keys":["ssh-ed25519 )" + std::string(500, 'A') + R"("]})", 202, ""},
        {"unknown member", R"({"enabled":false,"user":"root"})", 400, "Invalid request\n"},
    };
    for (const auto& c : cases) {
        auto w = call("PUT", "/api/owner/ssh", c.body);
        EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
        if (c.status != 202) {
            EXPECT_EQ(w.body(), c.answer) << c.name;
            continue;
        }
        auto doc = answerJSON(w);
        EXPECT_EQ(doc.root().get("state").str(), "pending");
        std::string file = requestFile("ssh-request.json");
        // Every saved SSH request starts with the returned id followed by `enabled`.
        EXPECT_EQ(file.rfind(R"({"id":")" + doc.root().get("id").str() + R"(","enabled":)", 0), 0u) << file;
        if (std::string(c.name) == "disabled without keys") {
            // With no keys given, the saved request ends with `"keys":null`.
            EXPECT_EQ(file.substr(file.size() - 12), R"("keys":null})");
        }
    }
    std::string seventeen = R"({"enabled":true,"keys":[)";
    // The first key has no leading comma, so the result is a list of 17 keys, one more than the
    // 1–16 the refusal text allows.
    for (int i = 0; i < 17; ++i) seventeen += (i ? ",\"" : "\"") + ed + "\"";
    auto tooMany = call("PUT", "/api/owner/ssh", seventeen + "]}");
    EXPECT_EQ(tooMany.status(), 400);
    EXPECT_EQ(tooMany.body(), "Supply 1\u201316 plain Ed25519 public keys to enable SSH\n");
}

TEST_F(Maintenance, MethodRefusalsAndMissingServices) {
    struct Case {
        const char* method;
        const char* path;
        const char* text;
    } cases[] = {
        {"POST", "/api/owner/network", "GET or PUT required\n"},
        {"DELETE", "/api/owner/ssh", "GET or PUT required\n"},
        {"PUT", "/api/owner/wifi-scan", "GET or POST required\n"},
        {"PUT", "/api/owner/remote", "GET or POST required\n"},
        {"DELETE", "/api/owner/update", "GET or POST required\n"},
    };
    for (const auto& c : cases) {
        auto w = call(c.method, c.path);
        EXPECT_EQ(w.status(), 405) << c.path;
        EXPECT_EQ(w.body(), c.text) << c.path;
        // Every 405 names the allowed methods in an Allow header.
        EXPECT_FALSE(w.headers().get("Allow").empty()) << c.path;
    }

    // With no update directory and no remote socket, the routes that need them report the missing
    // service.
    config.updateDirectory.clear();
    config.remoteSocket.clear();
    build();
    // The update route answers 503 even to DELETE, which was 405 above, so the missing service is
    // reported before the method is checked.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        auto w = call(method, "/api/owner/update", std::string(R"({"action":"check"})"));
        EXPECT_EQ(w.status(), 503) << method;
        EXPECT_EQ(w.body(), "This image needs the software-update service\n");
    }
    auto remote = call("GET", "/api/owner/remote");
    EXPECT_EQ(remote.status(), 503);
    EXPECT_EQ(remote.body(), "Remote connector is not installed in this image\n");
    // The remote route still checks the method first: DELETE stays 405 while GET gets 503.
    EXPECT_EQ(call("DELETE", "/api/owner/remote").status(), 405);
}

TEST_F(Maintenance, RandomSourceAndWriteFailures) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* noRandom;
        const char* noWrite;
    } cases[] = {
        {"PUT", "/api/owner/network", R"({"mode":"ethernet"})", "Request unavailable\n",
         "Cannot save network request\n"},
        {"POST", "/api/owner/wifi-scan", "{}", "Request unavailable\n", "Cannot request Wi-Fi discovery\n"},
        {"PUT", "/api/owner/ssh", R"({"enabled":false})", "Request unavailable\n", "Cannot save SSH request\n"},
        {"POST", "/api/owner/update", R"({"action":"check"})", "Cannot create update request\n",
         "Cannot save update request\n"},
    };
    // Every request id comes from `randomHex`. When it fails, each route answers 503, and the
    // update route uses its own text for this.
    config.randomHex = []() -> lumivar::Result<std::string> { return lumivar::Error("no entropy"); };
    build();
    for (const auto& c : cases) {
        auto w = call(c.method, c.path, std::string(c.body));
        EXPECT_EQ(w.status(), 503) << c.path;
        EXPECT_EQ(w.body(), c.noRandom) << c.path;
    }
    config.randomHex = nullptr;
    // `randomHex` is reset to null before this line, so only the write fails in this round.
    config.writeFile = [](const std::string&, std::string_view) -> lumivar::Err { return lumivar::Error("disk full"); };
    build();
    for (const auto& c : cases) {
        auto w = call(c.method, c.path, std::string(c.body));
        EXPECT_EQ(w.status(), 503) << c.path;
        EXPECT_EQ(w.body(), c.noWrite) << c.path;
    }
    // `rmdir` succeeds only on an empty directory, which shows that neither round left a file
    // behind.
    EXPECT_EQ(::rmdir(ownerDir().c_str()), 0) << "nothing was written";
}

TEST_F(Maintenance, UpdateRequests) {
    const std::string refused = "Choose and confirm an exact release\n";
    struct Case {
        const char* name;
        std::string body;
    } invalid[] = {
        {"install unconfirmed", R"({"action":"install","release":")" + kRelease + R"("})"},
        {"install short release", R"({"action":"install","confirmed":true,"release":"abc"})"},
        {"install upper-case release",
         R"({"action":"install","confirmed":true,"release":")" + std::string(64, 'A') + R"("})"},
        {"check with a job", R"({"action":"check","jobId":")" + kJob + R"("})"},
        {"install with a bad job",
         R"({"action":"install","confirmed":true,"release":")" + kRelease + R"(","jobId":"1"})"},
        {"unknown action", R"({"action":"rollback"})"},
    };
    // Every malformed update request gets the same 422 text, whatever the specific reason.
    for (const auto& c : invalid) {
        auto w = call("POST", "/api/owner/update", c.body);
        EXPECT_EQ(w.status(), 422) << c.name;
        EXPECT_EQ(w.body(), refused) << c.name;
    }

    // A "check" accepts a `release` member but saves `release` as "", while "check with a job"
    // above is refused.
    auto first = call("POST", "/api/owner/update", std::string(R"({"action":"check","release":"anything"})"));
    ASSERT_EQ(first.status(), 202) << first.body();
    auto doc = answerJSON(first);
    EXPECT_EQ(doc.root().get("state").str(), "queued");
    EXPECT_EQ(doc.root().get("message").str(), "Request saved. Waiting for the update service.");
    auto saved = lumivar::json::parse(requestFile("update-request.json"));
    std::string savedText = requestFile("update-request.json");
    // The saved request has a fixed member order: id, action, release, jobId, generation,
    // createdAt. The generation is `kHex` without the spaces and newline it has in the file.
    EXPECT_EQ(savedText, R"({"id":")" + doc.root().get("id").str() +
                             R"(","action":"check","release":"","jobId":"","generation":")" + kHex +
                             R"(","createdAt":1767225600})");

    // The first request file is still present, so a new request is refused with 409.
    auto second = call("POST", "/api/owner/update", std::string(R"({"action":"check"})"));
    EXPECT_EQ(second.status(), 409);
    EXPECT_EQ(second.body(), "An update operation is already in progress\n");

    // The helper's working file, even a dangling link of that name, blocks too.
    ASSERT_EQ(::unlink(files::joinPath(ownerDir(), "update-request.json").c_str()), 0);
    // `update-working.json` blocks new requests by its name alone: even a link pointing nowhere
    // counts.
    ASSERT_EQ(::symlink("nowhere", files::joinPath(ownerDir(), "update-working.json").c_str()), 0);
    EXPECT_EQ(call("POST", "/api/owner/update", std::string(R"({"action":"check"})")).status(), 409);
    ASSERT_EQ(::unlink(files::joinPath(ownerDir(), "update-working.json").c_str()), 0);

    // An empty file, non-hex text and short upper-case hex are all refused with 503.
    for (const char* generation : {"", "not hex\n", "AAAA"}) {
        writeText(dir.file("generation"), generation);
        auto w = call("POST", "/api/owner/update", std::string(R"({"action":"check"})"));
        EXPECT_EQ(w.status(), 503);
        EXPECT_EQ(w.body(), "Owner identity unavailable\n");
    }
    // A missing generation file gives the same refusal text.
    ASSERT_EQ(::unlink(dir.file("generation").c_str()), 0);
    EXPECT_EQ(call("POST", "/api/owner/update", std::string(R"({"action":"check"})")).body(),
              "Owner identity unavailable\n");
}

TEST_F(Maintenance, SoftwareStatusAsTheUpdateServiceLeftIt) {
    // This is the answer for no status file or a refused one; it includes the trailing newline.
    const std::string idle =
        R"({"id":"","jobId":"","state":"idle","release":"","version":"","sourceCommit":"","message":"Check for a signed software release.","observedAt":0})"
        "\n";
    const std::string good = R"({"id":"j1","jobId":")" + kJob + R"(","state":"installing","release":")" + kRelease +
                             R"(","version":"1.2.3","sourceCommit":"","message":"Installing","observedAt":1767225000})";
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        // `accepted` means the answer differs from `idle`. Among the refusals are a state outside
        // the accepted set (including "idle" itself), a non-hex release, a message over 300 bytes,
        // a version over 80 bytes, a file over 4096 bytes, and a non-integer `observedAt`.
        bool accepted;
    } cases[] = {
        {"no file", "", false},
        {"valid", good, true},
        {"extra members", R"({"state":"ready","extra":[1,2]})", true},
        {"unknown state", R"({"state":"paused"})", false},
        {"idle is not a file state", R"({"state":"idle"})", false},
        {"release not hex", R"({"state":"ready","release":"ABC"})", false},
        {"message over 300 bytes", R"({"state":"ready","message":")" + std::string(301, 'm') + R"("})", false},
        {"version over 80 bytes", R"({"state":"ready","version":")" + std::string(81, '1') + R"("})", false},
        {"over 4096 bytes", R"({"state":"ready","sourceCommit":")" + std::string(4100, 'c') + R"("})", false},
        {"observedAt not an integer", R"({"state":"ready","observedAt":1.5})", false},
        {"not JSON", "{", false},
    };
    const std::string path = files::joinPath(updateDir(), "status.json");
    for (const auto& c : cases) {
        ::unlink(path.c_str());
        if (!c.file.empty()) writeText(path, c.file);
        auto w = call("GET", "/api/owner/update");
        EXPECT_EQ(w.status(), 200) << c.name;
        if (c.accepted)
            EXPECT_NE(w.body(), idle) << c.name;
        else
            EXPECT_EQ(w.body(), idle) << c.name;
    }
    writeText(path, good);
    // A valid file is passed on exactly as written, with a newline appended.
    EXPECT_EQ(call("GET", "/api/owner/update").body(), good + "\n");
    // A link is not followed, even to a good status.
    writeText(dir.file("elsewhere.json"), good);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("elsewhere.json").c_str(), path.c_str()), 0);
    EXPECT_EQ(call("GET", "/api/owner/update").body(), idle);
}

TEST_F(Maintenance, InstallOfACentralRequestNeedsTheConnectorsApproval) {
    const std::string install =
        R"({"action":"install","confirmed":true,"release":")" + kRelease + R"(","jobId":")" + kJob + R"("})";
    // No connector listening yet.
    auto offline = call("POST", "/api/owner/update", install);
    EXPECT_EQ(offline.status(), 409);
    EXPECT_EQ(offline.body(), "Cannot verify the central update request. Retry when connected\n");

    FakeConnector connector(socketPath());
    const std::string expired = "The request expired or changed. Refresh before approving\n";
    struct Case {
        const char* name;
        int status;
        std::string body;
    } refusals[] = {
        {"still requested", 200, statusWithUpdate("requested")},
        {"no pending update", 200, R"({"pendingUpdate":null})"},
        {"another job", 200, statusWithUpdate("approved") + " "},
        {"refused by the connector", 409, "Refresh the current update request before approving it\n"},
        {"not a status", 200, "[]"},
    };
    // "another job" differs in its id.
    refusals[2].body = statusWithUpdate("approved");
    // The first `refusals[2]` body carries a trailing space; it is replaced here by an "approved"
    // status whose job id is `kHex` instead of `kJob`.
    refusals[2].body.replace(refusals[2].body.find(kJob), kJob.size(), kHex);
    // Each refusal, including a 409 from the connector itself, becomes the same 409 "expired"
    // text, and no request file is saved.
    for (const auto& c : refusals) {
        connector.answer(c.status, c.body);
        auto w = call("POST", "/api/owner/update", install);
        EXPECT_EQ(w.status(), 409) << c.name;
        EXPECT_EQ(w.body(), expired) << c.name;
        EXPECT_FALSE(exists(files::joinPath(ownerDir(), "update-request.json"))) << c.name;
    }
    auto seen = connector.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, "/status");
    EXPECT_EQ(seen.back().host, "connector");
    EXPECT_EQ(seen.back().contentType, "application/json");
    // The approval check POSTs this fixed-order body to `/status` with Host "connector". It
    // carries the job and release with empty endpoint fields and an empty nonce.
    EXPECT_EQ(seen.back().body,
              R"({"jobId":")" + kJob + R"(","release":")" + kRelease +
                  R"(","action":"approve-update","endpoint":{"origin":"","gateway":"","gatewayKey":""},"nonce":""})");

    // Only an "approved" pending update whose job and release both match lets the install request
    // be saved.
    connector.answer(200, statusWithUpdate("approved"));
    auto ok = call("POST", "/api/owner/update", install);
    ASSERT_EQ(ok.status(), 202) << ok.body();
    auto saved = requestFile("update-request.json");
    EXPECT_NE(saved.find(R"("action":"install","release":")" + kRelease + R"(","jobId":")" + kJob + "\""),
              std::string::npos)
        << saved;
}

TEST_F(Maintenance, RemoteRelay) {
    // Before the connector exists, the socket cannot be reached and the answer is 503.
    auto offline = call("GET", "/api/owner/remote");
    EXPECT_EQ(offline.status(), 503);
    EXPECT_EQ(offline.body(), "Remote connector unavailable. Check that this image includes the remote service.\n");

    FakeConnector connector(socketPath());
    // Unknown members are dropped; the rest comes back in the record's order.
    connector.answer(
        200,
        R"({"message":"Connected","enabled":true,"future":1,"candidate":{"person":"Ann","group":"Crew","nonce":"n","x":2},"lastContact":"2026-01-01T00:00:00Z"})");
    auto status = call("GET", "/api/owner/remote");
    ASSERT_EQ(status.status(), 200) << status.body();
    // Missing members are filled with empty, false or null values, `future` and the candidate's
    // `x` are dropped, and the order is fixed whatever the connector sent.
    EXPECT_EQ(
        status.body(),
        R"({"pendingUpdate":null,"endpoint":{"origin":"","gateway":"","gatewayKey":""},"enabled":true,"deviceID":"","claim":"","linked":false,"person":"","group":"","candidate":{"person":"Ann","group":"Crew","nonce":"n"},"message":"Connected","lastContact":"2026-01-01T00:00:00Z","maintenanceUntil":"","tunnel":false,"needsRepair":false})"
        "\n");
    EXPECT_EQ(connector.seen().back().method, "GET");
    // A relayed GET carries no Content-Type header.
    EXPECT_EQ(connector.seen().back().contentType, "");

    // The member written as "Nonce" is forwarded as `nonce`, and the forwarded body has the same
    // fixed shape as the approval request.
    auto posted = call("POST", "/api/owner/remote", std::string(R"({"action":"enable","Nonce":"n1"})"));
    EXPECT_EQ(posted.status(), 200);
    EXPECT_EQ(
        connector.seen().back().body,
        R"({"jobId":"","release":"","action":"enable","endpoint":{"origin":"","gateway":"","gatewayKey":""},"nonce":"n1"})");
    size_t asked = connector.seen().size();
    // A body with an unknown member is refused with 400 before anything reaches the connector.
    EXPECT_EQ(call("POST", "/api/owner/remote", std::string(R"({"action":"enable","extra":1})")).status(), 400);
    EXPECT_EQ(connector.seen().size(), asked) << "a refused body is not sent on";

    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string answer;  // status, space, body
    } cases[] = {
        {"connector's refusal relayed", 409, "Remote access is off\n", "409 Remote access is off\n"},
        {"not a status", 200, R"({"enabled":"yes"})", "503 Invalid remote status\n"},
        {"exactly the cap", 200, "", ""},
        {"one byte over the cap", 200, "", "503 Remote status unavailable\n"},
    };
    const std::string head = R"({"message":")";
    // The 12-byte head plus the fill plus the closing 2 bytes makes exactly `kRemoteAnswerCap`
    // bytes. The next case uses one more fill byte, making cap + 1.
    cases[2].body = head + std::string(owner::kRemoteAnswerCap - head.size() - 2, 'm') + "\"}";
    cases[3].body = head + std::string(owner::kRemoteAnswerCap - head.size() - 1, 'm') + "\"}";
    for (const auto& c : cases) {
        // Non-200 answers come back as plain text, and the relay keeps both their status and their
        // text.
        connector.answer(c.status, c.body, c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
        auto w = call("GET", "/api/owner/remote");
        if (c.answer.empty()) {
            EXPECT_EQ(w.status(), 200) << c.name;
            EXPECT_EQ(c.body.size(), owner::kRemoteAnswerCap);
            continue;
        }
        EXPECT_EQ(std::to_string(w.status()) + " " + w.body(), c.answer) << c.name;
        // Every refusal from the remote route is answered as plain text.
        EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }

    // A connector that never answers costs one exchange limit, then 503.
    connector.holdAnswers();
    // The request returns after the exchange timeout with the same text as an absent connector;
    // the destructor later releases the held handler.
    auto stuck = call("GET", "/api/owner/remote");
    EXPECT_EQ(stuck.status(), 503);
    EXPECT_EQ(stuck.body(), "Remote connector unavailable. Check that this image includes the remote service.\n");
}

// A connector that listens but never accepts, with its queue full: the
// connection cannot be made, and the owner is told so instead of waiting.
TEST_F(Maintenance, ConnectorThatCannotBeReached) {
    // Uses the raw socket API so that nothing ever calls `accept`.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 keeps the queue as short as the kernel allows, so a few non-blocking connects
    // fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        queued.push_back(c);
        // The loop stops at the first failed connect, so `errno` still holds that failure for the
        // check below. If all 64 connects succeed, that check fails.
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    }
    ASSERT_EQ(errno, EAGAIN) << "the queue never filled";

    auto remote = call("GET", "/api/owner/remote");
    EXPECT_EQ(remote.status(), 503);
    EXPECT_EQ(remote.body(), "Remote connector unavailable. Check that this image includes the remote service.\n");
    auto install =
        call("POST", "/api/owner/update",
             R"({"action":"install","confirmed":true,"release":")" + kRelease + R"(","jobId":")" + kJob + R"("})");
    // A full queue gives the same 409 as no connector at all.
    EXPECT_EQ(install.status(), 409);
    EXPECT_EQ(install.body(), "Cannot verify the central update request. Retry when connected\n");
    for (int c : queued) ::close(c);
    ::close(listener);
}

// The round trip with the helpers' stand-in: each status echoes the id the
// gateway chose, and the update helper's working file keeps new updates out.
TEST_F(Maintenance, HelpersAnswerThroughStatusFiles) {
    // All four requests are made before the helper script runs, so one run finds all four request
    // files.
    auto network =
        answerJSON(call("PUT", "/api/owner/network", std::string(R"({"mode":"ethernet","hostname":"stage-left"})")));
    auto scan = answerJSON(call("POST", "/api/owner/wifi-scan", std::string("{}")));
    auto ssh = answerJSON(call("PUT", "/api/owner/ssh", std::string(R"({"enabled":false,"keys":[]})")));
    auto update = answerJSON(call("POST", "/api/owner/update", std::string(R"({"action":"check"})")));

    // The script is given the owner, runtime and update directories. It prints the name of each
    // request it answered, in the order checked below.
    auto helper = support::runProcess(
        "/usr/bin/python3", {std::string(LUMIVAR_SOURCE_DIR) + "/tests/owner/maintenance_helpers.py", ownerDir(),
                             runtimeDir(), updateDir()});
    ASSERT_EQ(helper.exitStatus, 0) << helper.err;
    EXPECT_EQ(helper.out, "network wifi-scan ssh update\n");

    struct Case {
        const char* path;
        std::string id;
    } cases[] = {{"/api/owner/network", network.root().get("id").str()},
                 {"/api/owner/wifi-scan", scan.root().get("id").str()},
                 {"/api/owner/ssh", ssh.root().get("id").str()},
                 {"/api/owner/update", update.root().get("id").str()}};
    for (const auto& c : cases) {
        auto w = call("GET", c.path);
        EXPECT_EQ(w.status(), 200) << c.path;
        auto doc = answerJSON(w);
        EXPECT_EQ(doc.root().get("id").str(), c.id) << c.path;
    }
    // The update helper's working file is still in place, so a new check is refused.
    EXPECT_EQ(call("POST", "/api/owner/update", std::string(R"({"action":"check"})")).status(), 409);
}

}  // namespace
