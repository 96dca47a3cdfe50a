// The real executable in web preview mode, talked to with curl: the printed
// address, the host check, the rehearsal's refusals, edits that stay in
// memory, and a clean end on a stop signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Parsed result of one curl call. status stays 0 and the other fields stay empty when curl fails
// or prints no header block.
struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// One request with curl to the address; Host is the address unless given.
Answer curl(const std::string& method, const std::string& address, const std::string& path, Fields headers = {},
            const std::string& body = "") {
    // -i puts the response head in the output so it can be split here, and -sS hides progress but
    // keeps errors. --max-time bounds a single request below the 30 s limit on the whole process.
    std::vector<std::string> args = {"-sS", "-i", "--max-time", "20", "-X", method};
    // A Host header given here replaces the one curl takes from the URL; this is how tests name
    // the same socket differently.
    for (const auto& [k, v] : headers) args.insert(args.end(), {"-H", k + ": " + v});
    // --data-binary @- reads the body unchanged from standard input. An empty body sends none.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", "@-"});
    args.push_back("http://" + address + path);
    auto run = support::runProcess("/usr/bin/curl", args, body, std::chrono::seconds(30));
    Answer a;
    if (run.exitStatus != 0) {
        ADD_FAILURE() << "curl " << method << " " << path << " exited " << run.exitStatus << ": " << run.err;
        return a;
    }
    // The head ends at the first blank line, and everything after it is the body verbatim.
    const size_t end = run.out.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no header in " << run.out;
        return a;
    }
    const std::string head = run.out.substr(0, end);
    a.body = run.out.substr(end + 4);
    // The status is the three digits after the first space of the status line, so "HTTP/1.1 403
    // Forbidden" gives 403.
    a.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    // Header lines begin after the status line. Each pass takes the text up to the next CRLF, or
    // to the end of the head for the last line.
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
        const size_t next = head.find("\r\n", line + 2);
        const std::string field =
            head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        if (size_t colon = field.find(':'); colon != std::string::npos) {
            std::string value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            a.headers.add(field.substr(0, colon), value);
        }
        line = next;
    }
    return a;
}

const Fields kKey = {{"Authorization", "Bearer sandboxer"}};
const Fields kJSONKey = {{"Authorization", "Bearer sandboxer"}, {"Content-Type", "application/json"}};

// Every regular file below a folder.
std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory()) found.push_back(it->path().string());
    }
    return found;
}

// Lists entries directly inside tmp whose name starts with the preview folder prefix; rfind at
// position 0 only tests the start of the name.
std::vector<std::string> previewDirectories(const std::string& tmp) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(tmp)) {
        if (e.path().filename().string().rfind("lumivar-web-preview-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

// The preview with its own temporary folder (TMPDIR), so a test can look at
// what it creates there.
class Preview {
public:
    // Starts the binary through env with TMPDIR set to this object's own folder, waits for the
    // last banner line, then takes the address and port from the first line. Any failure records a
    // test failure and leaves ready false, which every test asserts on.
    Preview() {
        child = std::make_unique<support::Child>(
            "/usr/bin/env", std::vector<std::string>{"TMPDIR=" + tmp.path(), LUMIVAR_BINARY, "--web-preview"});
        auto line = child->waitForLine("Press Control-C to close.");
        if (!line) {
            ADD_FAILURE() << "preview did not start: " << child->out() << child->err();
            return;
        }
        std::smatch m;
        const std::string out = child->out();
        // The banner must begin the output and name a loopback host with a port. Group 1 is
        // host:port, group 2 the port alone.
        if (!std::regex_search(out, m, std::regex("^Web rehearsal: http://(127\\.0\\.0\\.1:([0-9]+))/desk\n"))) {
            ADD_FAILURE() << "unexpected banner: " << out;
            return;
        }
        address = m[1];
        port = m[2];
        ready = true;
    }

    // Reads the current device ID from the lighting state; returns empty if the request or the
    // parse fails.
    std::string deviceId() {
        Answer a = curl("GET", address, "/api/lighting", kKey);
        auto doc = json::parse(a.body);
        return doc.ok() ? doc->root().get("deviceId").str() : std::string();
    }

    // Declared before child, so the folder exists before the process starts, and since members are
    // destroyed in reverse order it outlives the process.
    support::TempDir tmp;
    std::unique_ptr<support::Child> child;
    std::string address;
    std::string port;
    bool ready = false;
};

TEST(WebPreview, PrintsItsAddressAndAnswersOnlyToIt) {
    Preview p;
    ASSERT_TRUE(p.ready);
    // All of standard output must be exactly these two banner lines, with nothing else printed.
    EXPECT_EQ(p.child->out(),
              "Web rehearsal: http://" + p.address + "/desk\nChanges are in memory. Press Control-C to close.\n");

    Answer desk = curl("GET", p.address, "/desk");
    EXPECT_EQ(desk.status, 200);
    EXPECT_NE(desk.headers.get("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(desk.body.find("<script"), std::string::npos);
    EXPECT_EQ(desk.headers.get("Cache-Control"), "no-store");

    // The same socket, named another way.
    for (const std::string& host : std::vector<std::string>{"localhost:" + p.port, "LOCALHOST:" + p.port, "127.0.0.1",
                                                            "[::1]:" + p.port, "127.0.0.1:" + p.port + "."}) {
        SCOPED_TRACE(host);
        Answer refused = curl("GET", p.address, "/desk", {{"Host", host}});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, "Open the printed loopback address\n");
    }

    // Status needs no key and reports the rehearsal engine mode, the development preview flag and
    // a writable configuration.
    Answer status = curl("GET", p.address, "/api/status");
    ASSERT_EQ(status.status, 200);
    auto doc = json::parse(status.body);
    ASSERT_TRUE(doc.ok()) << status.body;
    EXPECT_EQ(doc->root().get("engineMode").str(), "rehearsal");
    EXPECT_EQ(doc->root().get("displayName").str(), "Lumivar · Rehearsal");
    EXPECT_TRUE(doc->root().get("developmentPreview").asBool());
    EXPECT_FALSE(doc->root().get("configurationReadOnly").asBool());

    Answer sample = curl("GET", p.address, "/venue-library.json");
    EXPECT_EQ(sample.status, 200);
    Answer state = curl("GET", p.address, "/api/lighting", kKey);
    ASSERT_EQ(state.status, 200);
    auto snapshot = json::parse(state.body);
    auto library = json::parse(sample.body);
    ASSERT_TRUE(snapshot.ok() && library.ok());
    EXPECT_EQ(snapshot->root().get("revision").asUint64(), 0u);
    // The served sample file and the desk's first patch are the same document, compared raw.
    EXPECT_EQ(snapshot->root().get("patch").raw(), library->root().raw());
}

TEST(WebPreview, RefusesWhatARehearsalMustNotReach) {
    Preview p;
    ASSERT_TRUE(p.ready);
    const std::string id = p.deviceId();
    ASSERT_EQ(id.size(), 32u);
    struct Case {
        std::string method, path, body;
        int status;
        std::string text;
    };
    // Each class of blocked route has its own refusal text, so the case table checks which rule
    // answered.
    const std::string unavailable = "Unavailable in the disposable rehearsal\n";
    const std::string camera = "Camera access is disabled in rehearsal mode\n";
    const std::string discovery = "Network discovery is unavailable in rehearsal mode\n";
    const Case cases[] = {
        {"POST", "/api/system/reboot", R"({"deviceId":")" + id + R"("})", 403, unavailable},
        {"GET", "/api/desk/brand", "", 403, unavailable},
        {"PUT", "/api/desk/brand", "{}", 403, unavailable},
        {"POST", "/api/output", R"({"deviceId":")" + id + R"(","action":"arm"})", 403, unavailable},
        {"POST", "/api/output", R"({"deviceId":")" + id + R"(","action":"blackout"})", 403, unavailable},
        {"GET", "/api/protect/cameras", "", 403, camera},
        {"GET", "/api/protect/settings", "", 403, camera},
        {"GET", "/api/protect/snapshot", "", 403, camera},
        {"GET", "/api/protect/live", "", 403, camera},
        {"GET", "/api/discovery", "", 403, discovery},
        {"POST", "/api/discovery", "{}", 403, discovery},
        {"GET", "/api/discovery/engines", "", 403, discovery},
        // The display routes look for a control key in the throw-away data
        // directory, which has none.
        {"GET", "/api/display", "", 503, "Engine control unavailable\n"},
        {"GET", "/api/output/pump", "", 404, "404 page not found\n"},
        {"GET", "/api/simulation", "", 404, "404 page not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Every case sends the key and a JSON type, so the refusals come from the rehearsal rules
        // and not from missing credentials.
        Answer a = curl(c.method, p.address, c.path, kJSONKey, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.text);
    }

    // Routes can be set and read, never armed.
    const std::string routes =
        R"({"deviceId":")" + id +
        R"(","action":"routes","routes":[{"id":"stage","universe":1,"destination":"192.168.1.40","portAddress":0}]})";
    // The routes command is accepted and stored, but the status still shows output inhibited and
    // unarmed.
    Answer set = curl("POST", p.address, "/api/output", kJSONKey, routes);
    ASSERT_EQ(set.status, 200) << set.body;
    Answer output = curl("GET", p.address, "/api/output", kKey);
    ASSERT_EQ(output.status, 200);
    auto doc = json::parse(output.body);
    ASSERT_TRUE(doc.ok()) << output.body;
    EXPECT_EQ(doc->root().get("inhibited").str(), "Rehearsal · physical output disabled");
    EXPECT_FALSE(doc->root().get("armed").asBool());
    EXPECT_EQ(doc->root().get("routes").size(), 1u);
    Answer arm = curl("POST", p.address, "/api/output", kJSONKey, R"({"deviceId":")" + id + R"(","action":"arm"})");
    EXPECT_EQ(arm.status, 403);
}

// An edit raises the revision; nothing of the show reaches the disk, and the
// temporary directory goes away with the process.
TEST(WebPreview, EditsStayInMemoryAndTheFolderGoesAwayOnStop) {
    Preview p;
    ASSERT_TRUE(p.ready);
    // Exactly one preview folder exists under the private TMPDIR while the process runs.
    auto dirs = previewDirectories(p.tmp.path());
    ASSERT_EQ(dirs.size(), 1u);

    Answer before = curl("GET", p.address, "/api/lighting", kKey);
    ASSERT_EQ(before.status, 200);
    auto snap = json::parse(before.body);
    ASSERT_TRUE(snap.ok());
    const std::string id = snap->root().get("deviceId").str();
    const std::string patch = R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
    const std::string body =
        R"({"schema":1,"deviceId":")" + id + R"(","revision":0,"patch":)" + patch + R"(,"outputEnabled":false})";
    Answer put = curl("PUT", p.address, "/api/lighting", kJSONKey, body);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.headers.get("X-Lighting-Revision"), "1");
    Answer after = curl("GET", p.address, "/api/lighting", kKey);
    // Reading back gives the written document byte for byte, with the revision raised to 1.
    EXPECT_EQ(after.body, R"({"schema":1,"deviceId":")" + id + R"(","revision":1,"patch":)" + patch +
                              R"(,"outputEnabled":false})" + "\n");
    Answer routes = curl("POST", p.address, "/api/output", kJSONKey,
                         R"({"deviceId":")" + id + R"(","action":"routes","routes":[]})");
    EXPECT_EQ(routes.status, 200);

    // After an edit and a routes command the folder tree holds no regular file, so the state lives
    // only in memory.
    EXPECT_EQ(filesBelow(p.tmp.path()), std::vector<std::string>{}) << "nothing may be written anywhere";

    // SIGTERM must end the process with status 0 and no standard-error text, and its preview
    // folder must be gone.
    p.child->signal(SIGTERM);
    auto status = p.child->wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << p.child->err();
    EXPECT_EQ(p.child->err(), "");
    EXPECT_EQ(previewDirectories(p.tmp.path()), std::vector<std::string>{});
}

TEST(WebPreview, TwoPreviewsAreSeparateEngines) {
    Preview a;
    Preview b;
    ASSERT_TRUE(a.ready && b.ready);
    // The two previews get different ports, so each must be found from its own banner.
    EXPECT_NE(a.port, b.port);
    const std::string idA = a.deviceId();
    const std::string idB = b.deviceId();
    EXPECT_TRUE(std::regex_match(idA, std::regex("[0-9a-f]{32}"))) << idA;
    EXPECT_TRUE(std::regex_match(idB, std::regex("[0-9a-f]{32}"))) << idB;
    EXPECT_NE(idA, idB);

    // Each one answers only to its own address.
    Answer crossed = curl("GET", a.address, "/desk", {{"Host", b.address}});
    EXPECT_EQ(crossed.status, 403);

    // Control-C ends a preview as cleanly as SIGTERM.
    a.child->signal(SIGINT);
    auto status = a.child->wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(previewDirectories(a.tmp.path()), std::vector<std::string>{});
    // b still answers with the same ID after a has stopped, so the two share no state.
    EXPECT_EQ(b.deviceId(), idB) << "the other preview keeps running";
}

// A preview that cannot start says why on standard error, prints no address
// and ends with status 1.
TEST(WebPreview, StartFailureIsReportedWithStatusOne) {
    // TMPDIR is set first to a missing path and then to a regular file; either one stops the
    // preview's temporary folder from being created.
    support::TempDir tmp;
    const std::string file = tmp.file("not-a-folder");
    { std::ofstream(file) << "x"; }
    for (const std::string& dir : {tmp.file("missing"), file}) {
        SCOPED_TRACE(dir);
        auto run = support::runProcess("/usr/bin/env", {"TMPDIR=" + dir, LUMIVAR_BINARY, "--web-preview"}, "",
                                       std::chrono::seconds(20));
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        // The error text begins with one of two prefixes, depending on which step failed, and ends
        // with a newline.
        EXPECT_TRUE(run.err.rfind("temporary directory: ", 0) == 0 || run.err.rfind("mkdtemp ", 0) == 0) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
    }
}

}  // namespace
}  // namespace lumivar::server
