// The remote connector as a process: start-up refusals, the owner control
// socket through curl, the exchange with an HTTPS stand-in of the central
// service signed by a test certificate authority, and the maintenance tunnel
// through a loopback SSH gateway.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using lumivar::files::readFile;
namespace json = lumivar::json;

// Directory holding the Python helper scripts that Helper starts.
const std::string kSource = LUMIVAR_SOURCE_DIR "/tests/connector/";
// 64-character values built only from hex digits, for fields that take 64 hex characters.
const std::string kGeneration(64, 'a');
const std::string kEpoch(64, 'e');
const std::string kNonce(64, 'c');

// The explicit chmod sets the exact mode whatever the umask or the file's earlier permissions. A
// failed ASSERT here only returns from put.
void put(const std::string& path, const std::string& text, unsigned mode = 0600) {
    ASSERT_FALSE(lumivar::files::writeFileTruncate(path, text, mode)) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Reads at most 1 << 22 bytes (4 MiB). Any read failure gives "", which callers treat like a file
// not yet written.
std::string slurp(const std::string& path) {
    auto t = readFile(path, 1 << 22);
    return t.ok() ? *t : std::string();
}

// Polls cond every 20 ms until it holds or limit passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// A test certificate authority and server certificates it signed.
struct Certificates {
    support::TempDir dir;
    std::string ca() const { return dir.file("ca.pem"); }
    std::string cert(const std::string& name) const { return dir.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir.file(name + ".key"); }
    Certificates() {
        const std::string d = dir.path();
        EXPECT_FALSE(
            support::runShell("cd " + d +
                              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                              " -subj /CN=Test-CA -keyout ca.key -out ca.pem 2>/dev/null"));
        issue("loopback", "IP:127.0.0.1");
        issue("localhost", "DNS:localhost");
        issue("othername", "DNS:central.example");
    }
    // Each step runs only if the previous one succeeded. It makes a key and request, writes the
    // subjectAltName to an extension file, then signs with the authority. -CAcreateserial creates
    // the serial file on the first issue.
    void issue(const std::string& name, const std::string& san) {
        const std::string d = dir.path();
        EXPECT_FALSE(support::runShell(
            "cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
            " -keyout " + name + ".key -out " + name + ".csr 2>/dev/null && printf 'subjectAltName=" + san + "\\n' > " +
            name + ".ext && openssl x509 -req -in " + name +
            ".csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -days 2 -extfile " +
            name + ".ext -out " + name + ".pem 2>/dev/null"));
    }
};

// A helper process that writes its port to a file once it listens.
struct Helper {
    std::unique_ptr<support::Child> child;
    int port = 0;
    // The script path and port file go in front of the caller's arguments. If the port file stays
    // empty for 10 s the failure shows the child's stderr, and atoi of "" leaves port at 0.
    Helper(const std::string& script, std::vector<std::string> args, const std::string& portFile) {
        args.insert(args.begin(), {kSource + script, portFile});
        child = std::make_unique<support::Child>("/usr/bin/python3", args);
        EXPECT_TRUE(waitUntil([&] { return !slurp(portFile).empty(); })) << child->err();
        port = std::atoi(slurp(portFile).c_str());
    }
};

struct CurlResult {
    int status = 0;
    std::string body;
};

// Each test gets a fresh temporary tree. The owner socket lives inside run, so the runtime
// directory checks apply to it.
struct ConnectorTest : ::testing::Test {
    support::TempDir tmp;
    std::string state = tmp.file("state"), run = tmp.file("run"), socket = tmp.file("run/owner.sock");
    std::string defaults = tmp.file("defaults.json"), generation = tmp.file("generation");
    std::string hostKey = tmp.file("host"), authorized = tmp.file("authorized"), update = tmp.file("update");

    void SetUp() override {
        // State is private (0700) and run is 0750. The refusal cases show that 0755 state and 0751
        // run are rejected.
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(run.c_str(), 0750), 0);
        ASSERT_EQ(::mkdir(update.c_str(), 0755), 0);
        put(defaults, "{}");
        put(generation, kGeneration + "\n");
        // Creates an Ed25519 key pair; the connector is given only the .pub half as its host key.
        ASSERT_FALSE(support::runShell("ssh-keygen -q -t ed25519 -N '' -f " + hostKey));
    }
    // The full connector command line pointing at this fixture's paths. Extra flags go after the
    // defaults.
    std::vector<std::string> args(std::vector<std::string> extra = {}) {
        std::vector<std::string> a{"--remote-connector",
                                   "--remote-dir=" + state,
                                   "--remote-socket=" + socket,
                                   "--remote-defaults=" + defaults,
                                   "--remote-generation=" + generation,
                                   "--remote-host-key=" + hostKey + ".pub",
                                   "--remote-authorized-keys=" + authorized,
                                   "--update-dir=" + update};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The connector counts as up once GET /status over its socket answers 200. The child is
    // returned even after a 10 s timeout, with its stderr in the failure.
    std::unique_ptr<support::Child> startConnector(std::vector<std::string> extra = {}) {
        auto c = std::make_unique<support::Child>(LUMIVAR_BINARY, args(extra));
        EXPECT_TRUE(waitUntil([&] { return curl("GET").status == 200; })) << c->err();
        return c;
    }
    CurlResult curl(const std::string& method, const std::string& body = "", const std::string& path = "/status",
                    const std::string& type = "application/json") {
        // -w appends a newline and the HTTP status after the body, so the last line can be split
        // off as the status.
        std::vector<std::string> a{"-s", "--unix-socket", socket, "-X", method, "-w", "\n%{http_code}"};
        if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: " + type, "--data-binary", body});
        a.push_back("http://connector" + path);
        auto r = support::runProcess("/usr/bin/curl", a, {}, 10s);
        CurlResult out;
        size_t nl = r.out.rfind('\n');
        // With no newline in the output, curl produced nothing usable and status stays 0.
        if (nl == std::string::npos) return out;
        out.status = std::atoi(r.out.c_str() + nl + 1);
        out.body = r.out.substr(0, nl);
        return out;
    }
    // If the body does not parse, the failure is recorded and an empty Document is returned.
    json::Document status() {
        auto d = json::parse(curl("GET").body);
        EXPECT_TRUE(d.ok());
        return d.ok() ? std::move(*d) : json::Document();
    }
    std::string statusField(const std::string& key) {
        auto d = status();
        auto v = d.root().get(key);
        // Non-string values come back as raw JSON text, so booleans compare as "true" or "false".
        return v.isString() ? v.str() : std::string(v.raw());
    }
    // extra is spliced in as raw JSON members after the action name, for example
    // "\"nonce\":\"...\"".
    CurlResult action(const std::string& name, const std::string& extra = "") {
        return curl("POST", "{\"action\":\"" + name + "\"" + (extra.empty() ? "" : "," + extra) + "}");
    }
};

// Each case breaks one input. The connector must exit 1 and print the generic line, followed by
// exactly that case's cause.
TEST_F(ConnectorTest, StartRefusalsNameTheirCause) {
    const std::string generic = "Remote connector unavailable; inspect its local settings and runtime\n";
    struct Case {
        std::function<void(ConnectorTest&)> setup;
        std::vector<std::string> extra;
        std::string cause;
    } cases[] = {
        {[](ConnectorTest& t) { ::chmod(t.state.c_str(), 0755); }, {}, "Remote state must be a private directory"},
        // Another user's directory (only root can make one here).
        {[](ConnectorTest& t) {
             // chown to 65534 works only with root rights. Otherwise 0705 also leaves the
             // directory non-private, so the same cause is expected either way.
             if (::chown(t.state.c_str(), 65534, 65534) != 0) ::chmod(t.state.c_str(), 0705);
         },
         {},
         "Remote state must be a private directory"},
        {[](ConnectorTest& t) { put(t.defaults, "{\"origin\":\"\",\"extra\":true}"); },
         {},
         "Invalid image remote defaults"},
        {[](ConnectorTest& t) { put(t.defaults, "{}\n{}"); }, {}, "Invalid image remote defaults"},
        {[](ConnectorTest& t) { put(t.defaults, "{\"origin\":\"https://c.example:0\"}"); },
         {},
         "Invalid image remote defaults"},
        {[](ConnectorTest& t) { ::unlink(t.generation.c_str()); }, {}, "Owner generation unavailable"},
        {[](ConnectorTest&) {},
         {"--remote-test-ssh-port=2222"},
         "Alternate SSH targets require explicit loopback development"},
        {[](ConnectorTest& t) { ::chmod(t.run.c_str(), 0751); }, {}, "Invalid remote runtime directory"},
        {[](ConnectorTest& t) { put(t.socket, "not a socket"); }, {}, "Refusing to replace a non-socket"},
    };
    // Every case starts from the same valid state, so one case's damage cannot produce the next
    // case's refusal.
    for (auto& c : cases) {
        ::chmod(state.c_str(), 0700);
        (void)!::chown(state.c_str(), ::geteuid(), ::getegid());
        ::chmod(run.c_str(), 0750);
        ::unlink(socket.c_str());
        put(defaults, "{}");
        put(generation, kGeneration);
        c.setup(*this);
        auto r = support::runProcess(LUMIVAR_BINARY, args(c.extra), {}, 10s);
        EXPECT_EQ(r.exitStatus, 1) << c.cause;
        EXPECT_EQ(r.err, generic + c.cause + "\n");
    }
    // A conflicting mode flag is refused with status 2 and only the exclusivity message, without
    // the generic line.
    auto exclusive = support::runProcess(LUMIVAR_BINARY, args({"--web"}), {}, 10s);
    EXPECT_EQ(exclusive.exitStatus, 2);
    EXPECT_EQ(exclusive.err, "Remote connector mode must be exclusive\n");
}

// Checks that one state directory allows a single connector, and covers the socket's permissions
// and HTTP handling.
TEST_F(ConnectorTest, OneConnectorPerStateDirectoryAndTheSocket) {
    auto first = startConnector();
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket is group-accessible (0660), while identity.json is owner-only (0600).
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat((state + "/identity.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second connector on the same state directory is refused even with a different socket path.
    auto second = support::runProcess(LUMIVAR_BINARY, args({"--remote-socket=" + tmp.file("run/other.sock")}), {}, 10s);
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_NE(second.err.find("Remote connector is already running"), std::string::npos) << second.err;

    // The owner's requests through curl.
    auto s = curl("GET");
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.body.find("\"message\":\"Remote access is off. Local control stays available.\""), std::string::npos);
    // An unknown path gives 404, an unsupported method 405, and a non-JSON content type 415.
    EXPECT_EQ(curl("GET", "", "/nothing").status, 404);
    EXPECT_EQ(curl("DELETE").status, 405);
    EXPECT_EQ(curl("POST", "{}", "/status", "text/plain").status, 415);
    // A central server address without HTTPS is refused with 409 and a plain-text reason.
    auto bad = action("configure", "\"endpoint\":{\"origin\":\"http://central.example\"}");
    EXPECT_EQ(bad.status, 409);
    EXPECT_EQ(bad.body, "The central server requires HTTPS\n");
    auto retry = action("retry");
    EXPECT_EQ(retry.status, 409);
    EXPECT_EQ(retry.body, "Set a central server address first\n");
    EXPECT_EQ(action("disable").status, 200);

    // Stopped by SIGTERM, then a fresh start replaces the stale socket.
    first->signal(SIGTERM);
    // Returns an empty optional if the child has not ended within 10 s.
    auto code = first->wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    // After a clean stop and a killed run, a third start must still come up, so a leftover socket
    // file does not block it.
    auto crashed = startConnector();
    crashed->kill();
    crashed->wait();
    auto again = startConnector();
    EXPECT_EQ(curl("GET").status, 200);
}

// The certificates are built once in SetUpTestSuite and deleted in TearDownTestSuite, so every
// exchange test shares one authority.
struct ExchangeTest : ConnectorTest {
    static inline Certificates* certs = nullptr;
    static void SetUpTestSuite() { certs = new Certificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    // The helper reads script to choose its answers and appends one JSON line per request to log.
    // Rewriting script changes later answers without a restart.
    std::string script = tmp.file("script.json"), log = tmp.file("central.log");
    std::unique_ptr<Helper> central;

    void startCentral(const std::string& certName, const std::string& scriptText) {
        put(script, scriptText);
        central = std::make_unique<Helper>(
            "central_standin.py", std::vector<std::string>{certs->cert(certName), certs->key(certName), script, log},
            tmp.file("central.port"));
    }
    // Lines that fail to parse (parseOwned returns an error) are skipped. An empty op keeps every
    // request.
    std::vector<json::Document> requests(const std::string& op = "") {
        std::vector<json::Document> out;
        std::istringstream in(slurp(log));
        for (std::string line; std::getline(in, line);) {
            json::Document d;
            if (json::Document::parseOwned(line, {}, d)) continue;
            if (op.empty() || d.root().get("op").str() == op) out.push_back(std::move(d));
        }
        return out;
    }
    // Every request from the first one on, until the limit.
    bool seen(const std::string& op, size_t count = 1, std::chrono::milliseconds limit = 10s) {
        return waitUntil([&] { return requests(op).size() >= count; }, limit);
    }
};

TEST_F(ExchangeTest, LinksApprovesAndBacksOffAgainstTheHttpsStandIn) {
    ::setenv("SSL_CERT_FILE", certs->ca().c_str(), 1);
    startCentral("loopback", "{\"epoch\":\"" + kEpoch + "\"}");
    put(defaults, "{\"origin\":\"https://127.0.0.1:" + std::to_string(central->port) + "\"}");
    auto connector = startConnector({"--remote-development"});

    ASSERT_TRUE(seen("heartbeat")) << slurp(log) << connector->err();
    auto reg = requests("register");
    ASSERT_EQ(reg.size(), 1u);
    auto rb = reg[0].root().get("body");
    // Registration carries no authorization. Later heartbeats send "Bearer" plus the credential
    // that registration returned, and the same device id.
    EXPECT_EQ(reg[0].root().get("auth").str(), "");
    EXPECT_EQ(rb.get("schema").raw(), "1");
    auto beats0 = requests("heartbeat");
    auto hb = beats0[0].root();
    EXPECT_EQ(hb.get("auth").str(), "Bearer " + rb.get("credential").str());
    EXPECT_EQ(hb.get("body").get("id").str(), rb.get("id").str());
    // Maintenance consent is off until the owner turns it on.
    EXPECT_EQ(hb.get("body").get("maintenanceConsent").raw(), "false");
    EXPECT_EQ(hb.get("body").get("software").get("state").str(), "");
    // The claim from registration becomes visible in the owner's status.
    ASSERT_TRUE(waitUntil([&] { return statusField("claim") == rb.get("claim").str(); })) << curl("GET").body;
    EXPECT_EQ(statusField("deviceID"), rb.get("id").str());

    // The candidate, confirmed by the owner, becomes the link.
    put(script, "{\"epoch\":\"" + kEpoch + "\",\"candidate\":{\"person\":\"Ann\",\"group\":\"Venue\",\"nonce\":\"" +
                    kNonce + "\"}}");
    ASSERT_TRUE(waitUntil([&] { return curl("GET").body.find(kNonce) != std::string::npos; }));
    // Confirming with a nonce other than the offered one is refused with 409. Only the offered
    // nonce is accepted.
    EXPECT_EQ(action("confirm", "\"nonce\":\"" + std::string(64, 'd') + "\"").status, 409);
    EXPECT_EQ(action("confirm", "\"nonce\":\"" + kNonce + "\"").status, 200);
    ASSERT_TRUE(waitUntil([&] { return statusField("linked") == "true"; })) << curl("GET").body;
    EXPECT_EQ(statusField("message"), "Connected to your central account.");
    EXPECT_EQ(statusField("person"), "Ann");
    // After linking, the epoch is saved in identity.json.
    EXPECT_NE(slurp(state + "/identity.json").find("\"epoch\":\"" + kEpoch + "\""), std::string::npos);

    // An update request, approved by the owner.
    const std::string job(64, '1'), release(64, '2');
    // The update request expires 900 s from now.
    int64_t expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        900;
    put(script, "{\"epoch\":\"" + kEpoch + "\",\"pendingUpdate\":{\"id\":\"" + job + "\",\"release\":\"" + release +
                    "\",\"version\":\"2.0.1\",\"expires\":" + std::to_string(expires) + ",\"state\":\"requested\"}}");
    ASSERT_TRUE(waitUntil([&] { return curl("GET").body.find("\"state\":\"requested\"") != std::string::npos; }));
    // Approval answers at once with the approved state, and exactly one update-approval request
    // reaches the central side.
    auto approved = action("approve-update", "\"jobId\":\"" + job + "\",\"release\":\"" + release + "\"");
    EXPECT_EQ(approved.status, 200) << approved.body;
    EXPECT_NE(approved.body.find("\"state\":\"approved\""), std::string::npos) << approved.body;
    auto decisions = requests("update-approval");
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].root().get("body").get("approved").raw(), "true");
    EXPECT_EQ(decisions[0].root().get("body").get("jobId").str(), job);

    // Revoked credentials: the message, then retries after about 1, 2, 4 s.
    put(script, "{\"epoch\":\"" + kEpoch + "\",\"status\":{\"heartbeat\":401}}");
    // Four more heartbeats give three gaps after the first failing one.
    size_t before = requests("heartbeat").size();
    ASSERT_TRUE(seen("heartbeat", before + 4, 15s));
    EXPECT_EQ(statusField("message"), "Device credentials were revoked. Use Repair enrollment.");
    auto beats = requests("heartbeat");
    std::vector<double> gaps;
    // Gap i is the difference between the "at" stamps of beats i and i-1. Each gap must fall
    // between want-0.05 and want+0.8, matching a doubling 1, 2, 4 s backoff.
    for (size_t i = before + 1; i < before + 4; ++i)
        gaps.push_back(beats[i].root().get("at").asDouble().value() - beats[i - 1].root().get("at").asDouble().value());
    const double want[] = {1, 2, 4};
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], want[i] - 0.05) << i;
        EXPECT_LE(gaps[i], want[i] + 0.8) << i;
    }
    // Recovery returns to the 2 s rhythm.
    put(script, "{\"epoch\":\"" + kEpoch + "\"}");
    ASSERT_TRUE(waitUntil([&] { return statusField("message") == "Connected to your central account."; }, 20s));
    size_t ok = requests("heartbeat").size();
    ASSERT_TRUE(seen("heartbeat", ok + 2, 8s));
    beats = requests("heartbeat");
    // The gap between two normal heartbeats must be 2.1 s within 0.3 s.
    double gap = beats[ok + 1].root().get("at").asDouble().value() - beats[ok].root().get("at").asDouble().value();
    EXPECT_NEAR(gap, 2.1, 0.3);
}

TEST_F(ExchangeTest, ResponseSizeLimit) {
    ::setenv("SSL_CERT_FILE", certs->ca().c_str(), 1);
    // A 65536-byte answer is accepted and 65537 is refused, which puts the response limit exactly
    // at 65536 bytes.
    startCentral("loopback", "{\"epoch\":\"" + kEpoch + "\",\"answerBytes\":65536}");
    put(defaults, "{\"origin\":\"https://127.0.0.1:" + std::to_string(central->port) + "\"}");
    auto connector = startConnector({"--remote-development"});
    ASSERT_TRUE(waitUntil([&] { return statusField("message").rfind("Waiting for account linking", 0) == 0; }))
        << curl("GET").body;
    put(script, "{\"epoch\":\"" + kEpoch + "\",\"answerBytes\":65537}");
    ASSERT_TRUE(waitUntil([&] { return statusField("message") == "Central response is too large or incomplete"; }))
        << curl("GET").body;
}

// The certificate must chain to a trusted root and name the host dialled.
TEST_F(ExchangeTest, RefusesUntrustedOrMisnamedServers) {
    const std::string unreachable =
        "Cannot reach the central server securely. Check Internet access, its address, certificate and the Pi clock.";
    struct Case {
        std::string cert;
        bool trustCA;
        std::string message;
    } cases[] = {
        {"othername", true, unreachable},
        {"localhost", false, unreachable},
        {"localhost", true, "Waiting for account linking. Enter the code in your central account."},
    };
    for (const auto& c : cases) {
        if (c.trustCA)
            ::setenv("SSL_CERT_FILE", certs->ca().c_str(), 1);
        else
            ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
        ::unlink(tmp.file("central.port").c_str());
        startCentral(c.cert, "{\"epoch\":\"" + kEpoch + "\"}");
        put(defaults, "{\"origin\":\"https://localhost:" + std::to_string(central->port) + "\"}");
        ::unlink((state + "/identity.json").c_str());
        auto connector = startConnector();
        EXPECT_TRUE(waitUntil([&] { return statusField("message") == c.message; })) << c.cert << curl("GET").body;
        connector->signal(SIGTERM);
        connector->wait();
        // Destroying the helper ends the previous central process before the next case starts.
        central.reset();
    }
}

// A TCP server on the device's side of the tunnel that greets every
// connection, standing in for the local SSH server.
struct Greeter {
    int fd = -1;
    int port = 0;
    std::atomic<bool> done{false};
    std::thread thread;
    Greeter() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                // done is checked after accept, so once shutdown has begun the loop ends without
                // greeting.
                if (c < 0 || done) break;
                (void)!::write(c, "SSH-2.0-device\r\n", 16);
                ::close(c);
            }
        });
    }
    // shutdown wakes the thread blocked in accept so join can return.
    ~Greeter() {
        done = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

// What a connection to 127.0.0.1:port reads first, or "" when refused.
std::string greetingAt(int port) {
    // A refused connection or an empty read gives "". A read waits at most 2 s, and a single read
    // takes up to 64 bytes.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        timeval tv{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n > 0) got.assign(buf, size_t(n));
    }
    ::close(s);
    return got;
}

// A port in the grant range that nothing listens on now.
int freeGrantPort() {
    // Starting at 30000 plus pid modulo 900 spreads concurrent runs apart. A port counts only if
    // nothing answers there and binding it succeeds. 0 means none was found below 31000.
    for (int p = 30000 + int(::getpid() % 900); p < 31000; ++p)
        if (greetingAt(p).empty()) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(p));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (ok) return p;
        }
    return 0;
}

TEST_F(ExchangeTest, TunnelFollowsTheGrant) {
    ::setenv("SSL_CERT_FILE", certs->ca().c_str(), 1);
    Greeter device;
    const std::string gwKey = tmp.file("gateway");
    ASSERT_FALSE(support::runShell("ssh-keygen -q -t ed25519 -N '' -f " + gwKey));
    const std::string gwLog = tmp.file("gateway.log");

    startCentral("loopback", "{\"epoch\":\"" + kEpoch +
                                 "\",\"candidate\":{\"person\":\"Ann\",\"group\":\"V\",\"nonce\":\"" + kNonce + "\"}}");
    // The gateway accepts only the device's tunnel key, known once the
    // device has registered.
    put(tmp.file("tunnel.pub"), "");
    // The gateway's public key and address go into the image defaults, so the connector can check
    // the gateway it dials.
    Helper gateway("ssh_gateway.py", {gwKey, tmp.file("tunnel.pub"), gwLog}, tmp.file("gateway.port"));
    const std::string gwPub(lumivar::text::trimSpace(slurp(gwKey + ".pub")));
    put(defaults, "{\"origin\":\"https://127.0.0.1:" + std::to_string(central->port) + "\",\"gateway\":\"127.0.0.1:" +
                      std::to_string(gateway.port) + "\",\"gatewayKey\":\"" + gwPub + "\"}");
    // Authorized keys receive the device's own Ed25519 host key.
    put(authorized, slurp(hostKey + ".pub"));  // the device's login policy holds an Ed25519 key
    // --remote-test-ssh-port sends tunnel traffic to the greeter instead of port 22. It is
    // accepted only with --remote-development.
    auto connector = startConnector({"--remote-development", "--remote-test-ssh-port=" + std::to_string(device.port)});
    ASSERT_TRUE(seen("heartbeat"));
    // The tunnel key is taken from the device's first register request and written where the
    // gateway reads its allowed key.
    put(tmp.file("tunnel.pub"), requests("register")[0].root().get("body").get("tunnelKey").str() + "\n");
    ASSERT_TRUE(waitUntil([&] { return curl("GET").body.find(kNonce) != std::string::npos; }));
    ASSERT_EQ(action("confirm", "\"nonce\":\"" + kNonce + "\"").status, 200);
    ASSERT_TRUE(waitUntil([&] { return statusField("linked") == "true"; }));
    // The owner's consent must be on before a grant can open the tunnel.
    auto on = action("maintenance-on");
    ASSERT_EQ(on.status, 200) << on.body;

    const int port = freeGrantPort();
    ASSERT_NE(port, 0);
    const std::string grantId(64, 'b');
    // The grant's epoch matches the link's epoch, with 120 s to expiry.
    put(script, "{\"epoch\":\"" + kEpoch + "\",\"grant\":{\"id\":\"" + grantId + "\",\"port\":" + std::to_string(port) +
                    ",\"expiresIn\":120,\"epoch\":\"" + kEpoch + "\"}}");
    const size_t beforeGrant = requests("heartbeat").size();
    // The forward works once connecting to the granted port reaches the greeter's line through the
    // gateway.
    ASSERT_TRUE(waitUntil([&] { return greetingAt(port) == "SSH-2.0-device\r\n"; }, 15s))
        << slurp(gwLog) << gateway.child->err();
    // From the heartbeat whose answer carried the grant (the stand-in stamps
    // requests with the same monotonic clock) to a working forward.
    const double working = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const double answered = requests("heartbeat")[beforeGrant].root().get("at").asDouble().value();
    // The timing is only printed, not asserted.
    std::printf("grant answer to working tunnel: %.0f ms\n", (working - answered) * 1000);
    // The gateway logs the login as device_ followed by the grant id.
    EXPECT_NE(slurp(gwLog).find("login device_" + grantId), std::string::npos);
    // The same grant in later heartbeats keeps the running child.
    const size_t seenBeats = requests("heartbeat").size();
    ASSERT_TRUE(seen("heartbeat", seenBeats + 2));
    const std::string gw = slurp(gwLog);
    size_t logins = 0;
    // Counting "login " in the gateway log shows that repeated grants did not start a second
    // session.
    for (size_t at = gw.find("login "); at != std::string::npos; at = gw.find("login ", at + 1)) ++logins;
    EXPECT_EQ(logins, 1u) << gw;
    EXPECT_EQ(statusField("tunnel"), "true");
    // Heartbeats now report maintenance consent as true.
    EXPECT_EQ(requests("heartbeat").back().root().get("body").get("maintenanceConsent").raw(), "true");

    // The grant stops arriving: the tunnel ends.
    put(script, "{\"epoch\":\"" + kEpoch + "\"}");
    // Without the grant, status shows the tunnel off, the granted port stops answering, and the
    // gateway logs the session as closed.
    ASSERT_TRUE(waitUntil([&] { return statusField("tunnel") == "false"; }));
    EXPECT_TRUE(waitUntil([&] { return greetingAt(port).empty(); }));
    EXPECT_TRUE(waitUntil([&] { return slurp(gwLog).find("closed") != std::string::npos; }));
}

}  // namespace
