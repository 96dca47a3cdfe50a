// The console client against an HTTPS stand-in bound on private addresses
// inside a network namespace: dialling, certificate pinning and verification,
// the camera list and snapshot routes, and the stream address lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "camera/console.hpp"
#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "support/child.hpp"
#include "support/http_recorder.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::camera;
using support::runInNetns;
using support::runShell;
using support::TestNetns;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";
const std::string kGIF = "GIF89a-not-allowed";
const std::string kList = R"([{"id":"cam1","name":"Door","state":"CONNECTED"},{"id":"cam2","name":"Stage"}])";
const std::string kPath = "/proxy/protect/integration/v1/cameras";

std::string route(int status, const std::string& body) {
    return R"({"status":)" + std::to_string(status) + R"(,"body":")" + base64Encode(body) + "\"}";
}

std::string bigList() {
    std::string s = "[";
    for (int i = 0; i < 513; ++i)
        s += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","name":"n"})";
    return s + "]";
}

class ConsoleNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string pid = std::to_string(::getpid());
        auto a = TestNetns::create("lvcA" + pid);
        if (!a) {
            skipReason = "network namespaces are not available: " + a.error().message();
            return;
        }
        auto b = TestNetns::create("lvcB" + pid);
        if (!b) {
            skipReason = "network namespaces are not available: " + b.error().message();
            return;
        }
        desk = std::move(*a);
        console = std::move(*b);
        if (Err e = linkNetns(*desk, "lvcA" + pid, {"10.77.19.1/24"}, *console, "lvcB" + pid,
                              {"10.77.19.2/24", "10.77.19.3/24", "10.77.19.4/24"})) {
            setupError = e->message();
            return;
        }
        tmp = std::make_unique<support::TempDir>();
        cert = tmp->file("cert.pem");
        const std::string key = tmp->file("key.pem");
        if (Err e = runShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                             " -subj /CN=console.lan -keyout " +
                             key + " -out " + cert +
                             " -addext subjectAltName=DNS:console.lan,IP:10.77.19.2,IP:10.77.19.3,IP:10.77.19.4"
                             " && openssl x509 -in " +
                             cert + " -outform DER | sha256sum | cut -c1-64 > " + tmp->file("pin"))) {
            setupError = e->message();
            return;
        }
        pin = files::readFile(tmp->file("pin"), 100).value().substr(0, 64);
        std::ofstream(tmp->file("routes.json"))
            << R"({"10.77.19.2":{")" << kPath << R"(":)" << route(200, kList) << R"(,")" << kPath
            << R"(/cam1/snapshot":)" << route(200, kPNG) << R"(,")" << kPath << R"(/gif/snapshot":)" << route(200, kGIF)
            << R"(,")" << kPath << R"(/moved/snapshot":)" << route(302, "") << R"(,")" << kPath
            << R"(/cam1/rtsps-stream":)"
            << route(
                   200,
                   R"({"medium":"rtsps://10.77.19.9:7441/x","low":"rtsps://10.77.19.2:7441/abc?enableSrtp","high":null})")
            << R"(},"10.77.19.3":{")" << kPath << R"(":)" << route(200, bigList()) << R"(},"10.77.19.4":{")" << kPath
            << R"(":)" << route(200, "null") << "}}";
        server = std::make_unique<support::Child>(
            "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", console->name(), "/usr/bin/python3",
                                                     LUMIVAR_SOURCE_DIR "/tests/camera/console_standin.py", cert, key,
                                                     "0.0.0.0", "443", tmp->file("routes.json")});
        if (!server->waitForLine("ready")) setupError = "stand-in did not start: " + server->err();
    }
    static void TearDownTestSuite() {
        server.reset();
        console.reset();
        desk.reset();
        tmp.reset();
    }
    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_TRUE(setupError.empty()) << setupError;
        dataDir = dir.file("data");
        ASSERT_FALSE(files::mkdirAll(dataDir + "/lighting", 0700));
    }

    void configure(const std::string& consoleURL, const std::string& fingerprint) {
        std::ofstream(dataDir + "/lighting/protect.json")
            << encodeSettingsFile(protectSettings{consoleURL, fingerprint, "api-key-1"});
    }
    // A camera route served from inside the desk's namespace.
    support::RecordingResponseWriter get(const std::string& target, const consoleDialer& d = {}) {
        support::RecordingResponseWriter w;
        EXPECT_FALSE(runInNetns(desk->name(), [&] {
            auto r = support::makeRequest("GET", target, {});
            serveCamera(w, r, dataDir, d);
        }));
        return w;
    }

    static inline std::string skipReason, setupError, cert, pin;
    static inline std::unique_ptr<TestNetns> desk, console;
    static inline std::unique_ptr<support::TempDir> tmp;
    static inline std::unique_ptr<support::Child> server;
    support::TempDir dir;
    std::string dataDir;
};

TEST_F(ConsoleNetns, PinnedConsoleAnswersListsAndSnapshots) {
    configure("https://10.77.19.2", pin);
    auto list = get("/api/protect/cameras");
    EXPECT_EQ(list.status(), 200) << list.body();
    EXPECT_EQ(list.body(), R"([{"id":"cam1","name":"Door"},{"id":"cam2","name":"Stage"}])"
                           "\n");
    EXPECT_TRUE(server->waitForLine("GET " + kPath + " api-key-1"));

    struct Case {
        std::string target;
        int status;
        std::string body, type;
    };
    const std::string unreachable = "Cannot reach or verify the Protect console. Check the address and certificate.\n";
    const Case cases[] = {
        {"/api/protect/snapshot?id=cam1", 200, kPNG, "image/png"},
        {"/api/protect/snapshot?id=gif", 502, "Protect did not return a camera image\n"},
        {"/api/protect/snapshot?id=missing", 502, "Protect returned HTTP 404\n"},
        {"/api/protect/snapshot?id=moved", 502, "Protect returned HTTP 302\n"},
        {"/api/protect/snapshot?id=bad%21id", 400, "Invalid camera identity\n"},
        {"/api/protect/snapshot", 400, "Invalid camera identity\n"},
    };
    for (const auto& c : cases) {
        auto w = get(c.target);
        EXPECT_EQ(w.status(), c.status) << c.target;
        EXPECT_EQ(w.body(), c.body) << c.target;
        if (!c.type.empty()) EXPECT_EQ(w.headers().get("Content-Type"), c.type);
    }

    support::RecordingResponseWriter post;
    auto r = support::makeRequest("POST", "/api/protect/cameras", {});
    serveCamera(post, r, dataDir, {});
    EXPECT_EQ(post.status(), 405);
    EXPECT_EQ(post.headers().get("Allow"), "GET");
}

TEST_F(ConsoleNetns, RefusedConsolesAndCertificates) {
    const std::string unreachable = "Cannot reach or verify the Protect console. Check the address and certificate.\n";
    struct Case {
        std::string name, console, fingerprint, caFile;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"wrong pin", "https://10.77.19.2", std::string(64, '0'), "", 502, unreachable},
        {"no pin, not in the system trust store", "https://10.77.19.2", "", "", 502, unreachable},
        {"no pin, chain and address verified", "https://10.77.19.2", "", "<cert>", 200, ""},
        {"list of 513", "https://10.77.19.3", "<pin>", "", 502, "Invalid camera list\n"},
        {"list null", "https://10.77.19.4", "<pin>", "", 502, "Invalid camera list\n"},
        {"name resolving to loopback only", "https://localhost", "<pin>", "", 502, unreachable},
        {"loopback address", "https://127.0.0.1", "<pin>", "", 409,
         "Configure the Protect console in Room cameras first\n"},
        {"no console", "", "", "", 409, "Configure the Protect console in Room cameras first\n"},
    };
    for (const auto& c : cases) {
        configure(c.console, c.fingerprint == "<pin>" ? pin : c.fingerprint);
        auto w = get("/api/protect/cameras", consoleDialer{c.caFile == "<cert>" ? cert : ""});
        EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
        if (!c.body.empty()) EXPECT_EQ(w.body(), c.body) << c.name;
    }
}

TEST_F(ConsoleNetns, VerificationChecksTheServerName) {
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        for (auto [name, ok] :
             {std::pair{"console.lan", true}, {"other.lan", false}, {"10.77.19.2", true}, {"10.77.19.9", false}}) {
            auto s = tls::ClientStream::dial("10.77.19.2", 443, {name, "", cert}, std::chrono::seconds(5));
            EXPECT_EQ(s.ok(), ok) << name << (s.ok() ? "" : ": " + s.error().message());
        }
    }));
}

TEST_F(ConsoleNetns, StreamLookupTakesTheFirstAddressOnTheConsole) {
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        const protectSettings s{"https://10.77.19.2", pin, "api-key-1"};
        auto url = lookupProtectStream(s, "cam1", {});
        ASSERT_TRUE(url.ok()) << url.error().message();
        EXPECT_EQ(*url, "rtsps://10.77.19.2:7441/abc");
        auto none = lookupProtectStream(s, "missing", {});
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().message(), kErrCameraVideo);
    }));
}

}  // namespace
