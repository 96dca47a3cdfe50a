// The owner gateway as the real process, over real TLS: openssl s_client for
// the protocol versions and the served certificate, curl with a cookie jar
// for claim, login, lock-out, sessions and every request rule, and a
// recording upstream on the loopback interface for the forwarded desk.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "platform/random.hpp"
#include "support/child.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace http = lumivar::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kHost = "lumitest";
// The setup code; SetUp stores only its SHA-256 hex as setupHash in owner.json, and claim must
// send it verbatim.
constexpr const char* kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Used for claim and later login; the claim refusal text shows the gateway wants at least 15
// characters, which this password meets.
constexpr const char* kPassword = "correct horse battery staple";
// 64 'c' characters written to runtime/control-key; the signed-in test expects desktop-connection
// to return it and the forwarded request to carry it as "Bearer <key>".
const std::string kControlKey(64, 'c');

// Reads a whole file as bytes; if the file cannot be opened the iterator range is empty and the
// result is "".
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line, such as a handshake, reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The final response curl saw; status stays 0 when curl itself failed.
struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// Answers each path as a desk service might and records what arrives.
class Upstream {
public:
    Upstream() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }, {}) {
        auto l = http::listenTCP("127.0.0.1:0");
        port_ = l->port();
        // The thread owns the listener; serve returns once the destructor calls shutdown, and its
        // result is ignored.
        thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.serve(std::move(l)); });
    }
    // Shutdown gets two seconds to finish open exchanges, then the join waits for serve to return.
    ~Upstream() {
        (void)server_.shutdown(std::chrono::seconds(2));
        thread_.join();
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, so the test reads a snapshot while the server thread
    // may still be writing.
    http::Request last() {
        std::lock_guard<std::mutex> l(mu_);
        return last_;
    }

private:
    // Every answer carries an upstream Set-Cookie and a permissive Content-Security-Policy, so the
    // tests can check that the gateway drops the cookie and puts its own policy in place.
    void serve(http::ResponseWriter& w, http::Request& r) {
        {
            std::lock_guard<std::mutex> l(mu_);
            // The stored copy keeps method, host and headers for the tests; its body is dropped,
            // and the live request r still serves readBody below.
            last_ = r;
            last_.body.reset();
        }
        auto& h = w.header();
        h.set("Set-Cookie", "upstream=1");
        h.set("Content-Security-Policy", "default-src *");
        // A redirect to another site; the signed-in test expects the gateway to answer 503 instead
        // of passing it on.
        if (r.path == "/api/redirect") {
            h.set("Location", "https://elsewhere.example/");
            w.writeHeader(302);
        } else if (r.path == "/api/refused") {
            // A 401 from the desk; the test expects the gateway to keep status and text and label
            // it text/plain.
            http::error(w, "Lighting key required", 401);
        } else if (r.path == "/api/display-capture") {
            // Query "jpeg" gives the label image/jpeg while the body stays "PNG"; the test expects
            // the PNG label to pass and the JPEG one to become 503.
            h.set("Content-Type", r.rawQuery == "jpeg" ? "image/jpeg" : "image/png");
            http::writeBody(w, "PNG");
        } else if (r.path == "/api/echo-size") {
            // The body's size each way: what arrived, and that many bytes back.
            auto body = r.readBody(8 << 20);
            h.set("Content-Type", "application/json");
            http::writeBody(w, std::string(body ? body->size() : 0, ' '));
        } else if (r.path == "/brand/logo") {
            h.set("Content-Type", "text/html");
            http::writeBody(w, "<script>");
        } else {
            // JSON text labelled text/html; the "desk GET labelled JSON" case expects the gateway
            // to relabel it application/json.
            h.set("Content-Type", "text/html");
            http::writeBody(w, "{\"ok\":true}\n");
        }
    }

    // Built first, so its handler exists before the constructor body starts the thread.
    http::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards last_ between the server thread writing and last() reading.
    std::mutex mu_;
    http::Request last_;
};

// Each test gets a fresh temporary directory with an owner directory, a runtime directory holding
// the control key, a self-signed certificate and a running upstream, and then starts the gateway
// binary against them.
class OwnerGateway : public ::testing::Test {
protected:
    // Every file is written before start(), since the gateway checks provisioning when it starts,
    // as RefusesBadProvisioning shows.
    void SetUp() override {
        owner = dir.file("owner");
        runtime = dir.file("runtime");
        std::filesystem::create_directories(owner);
        std::filesystem::create_directories(runtime);
        // owner_all leaves only the owner's read, write and execute bits (0700) on the owner
        // directory.
        std::filesystem::permissions(owner, std::filesystem::perms::owner_all);
        // Unclaimed state: schema 1, the hash of kCode, zero failed attempts and retryAfter at the
        // earliest timestamp, so no lock-out applies at first.
        writeFile(owner + "/owner.json", std::string(R"({"schema":1,"setupHash":")") + lumivar::sha256Hex(kCode) +
                                             R"(","attempts":0,"retryAfter":"0001-01-01T00:00:00Z"})");
        writeFile(owner + "/hostname", std::string(kHost) + "\n");
        writeFile(runtime + "/control-key", kControlKey + "\n");
        makeCertificate(owner + "/certificate.pem", owner + "/private-key.pem");
        start();
    }

    // A self-signed P-256 certificate valid for two days with an unencrypted key (-nodes); the SAN
    // lists both "<host>.local" and the bare name, and the TLS test calls it again to replace the
    // pair.
    static void makeCertificate(const std::string& cert, const std::string& key) {
        auto r = support::runProcess(
            "/usr/bin/openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
             std::string("/CN=") + kHost + ".local", "-addext",
             std::string("subjectAltName=DNS:") + kHost + ".local,DNS:" + kHost, "-keyout", key, "-out", cert});
        // ASSERT_EQ in a void helper ends only this helper; the caller keeps running, with gtest
        // marking the test failed.
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }

    // A new port is picked on each call, so after stop() and start() the origin and curl target
    // follow the new port.
    void start() {
        port = support::freeLoopbackPort();
        gateway = std::make_unique<support::Child>(
            LUMIVAR_BINARY,
            std::vector<std::string>{"--owner-web", "--owner-dir", owner, "--owner-runtime", runtime, "--owner-listen",
                                     "127.0.0.1:" + std::to_string(port), "--owner-upstream",
                                     "http://127.0.0.1:" + std::to_string(upstream.port())});
        // Polls up to 500 times at 10 ms, about five seconds, for the gateway to accept; the
        // assertion then shows the gateway's stderr.
        for (int i = 0; i < 500 && !support::acceptsOnLoopback(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(support::acceptsOnLoopback(port)) << gateway->err();
    }

    // SIGTERM must lead to a clean exit with status 0.
    void stop() {
        gateway->signal(SIGTERM);
        EXPECT_EQ(gateway->wait(), 0);
    }

    std::string origin() const { return std::string("https://") + kHost + ":" + std::to_string(port); }

    // One request through curl, verifying the device's certificate, with
    // the cookie jar of this test.
    Answer curl(const std::string& method, const std::string& path, Fields headers = {}, const std::string& body = "",
                const std::string& host = kHost) {
        // -i puts the header block in the output for parsing; --path-as-is sends paths such as
        // "/api//lighting" unchanged; --http1.1 fixes the status line format parsed below; -b and
        // -c share one jar, so the session cookie carries across calls.
        std::vector<std::string> args = {"-sS",          "-i",
                                         "--path-as-is", "--http1.1",
                                         "--max-time",   "20",
                                         "--cacert",     owner + "/certificate.pem",
                                         "--resolve",    std::string(kHost) + ":" + std::to_string(port) + ":127.0.0.1",
                                         "-b",           jar,
                                         "-c",           jar};
        // Another name is sent in the Host header over a verified connection.
        if (host != kHost) headers.emplace_back("Host", host + ":" + std::to_string(port));
        if (method == "HEAD") {
            // -I makes curl send HEAD and expect no body; "-X HEAD" would leave curl waiting for
            // one.
            args.push_back("-I");
        } else {
            args.insert(args.end(), {"-X", method});
        }
        for (const auto& [k, v] : headers) args.insert(args.end(), {"-H", k + ": " + v});
        // The body goes through stdin, so the 3 MiB upload never sits on the command line; an
        // empty body sends no data at all.
        if (!body.empty()) args.insert(args.end(), {"--data-binary", "@-"});
        args.push_back("https://" + std::string(kHost) + ":" + std::to_string(port) + path);
        // The process limit of 30 seconds is above curl's own 20-second --max-time, so curl's
        // timeout is reported first.
        auto run = support::runProcess("/usr/bin/curl", args, body, std::chrono::seconds(30));
        Answer a;
        // Records a non-fatal failure and returns status 0, so the caller's status check fails as
        // well.
        if (run.exitStatus != 0) {
            ADD_FAILURE() << "curl " << method << " " << path << ": " << run.err;
            return a;
        }
        // For "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n..." the loop below cuts the first
        // block and leaves the 200 head.
        std::string out = run.out;
        // Interim answers ("100 Continue") come first; the final one counts.
        while (out.rfind("HTTP/1.1 1", 0) == 0 && out.find("\r\n\r\n") != std::string::npos)
            out = out.substr(out.find("\r\n\r\n") + 4);
        // Splits at the first blank line; with none, the body is "". The status is the three
        // characters after the first space: "HTTP/1.1 200 OK" gives 200.
        size_t end = out.find("\r\n\r\n");
        std::string head = out.substr(0, end);
        a.body = end == std::string::npos ? "" : out.substr(end + 4);
        a.status = std::stoi(head.substr(head.find(' ') + 1, 3));
        // Walks the lines after the status line; the value starts two characters after the colon,
        // assuming one space, lines without a colon are skipped, and repeated fields are added
        // rather than replaced.
        size_t line = head.find("\r\n");
        while (line != std::string::npos) {
            size_t next = head.find("\r\n", line + 2);
            std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
            size_t colon = field.find(':');
            if (colon != std::string::npos) a.headers.add(field.substr(0, colon), field.substr(colon + 2));
            line = next;
        }
        return a;
    }

    Answer post(const std::string& path, const std::string& body, Fields extra = {}) {
        // Origin and exact application/json come first because the gateway refuses mutating calls
        // without a same-origin Origin (403) and with a charset suffix (415); extra fields follow.
        extra.insert(extra.begin(), {{"Origin", origin()}, {"Content-Type", "application/json"}});
        return curl("POST", path, extra, body);
    }

    // Claims the device and returns the CSRF token.
    std::string claim() {
        // Claim with user admin, kPassword and the setup code; the cookie lands in the jar.
        Answer a = post("/api/owner/claim", std::string(R"({"username":"admin","password":")") + kPassword +
                                                R"(","code":")" + kCode + R"("})");
        EXPECT_EQ(a.status, 200) << a.body;
        // 8 is the length of "csrf":" including its quotes; the next 64 characters are taken as
        // the token, or "" if the key is absent.
        size_t at = a.body.find("\"csrf\":\"");
        return at == std::string::npos ? "" : a.body.substr(at + 8, 64);
    }

    support::TempDir dir;
    std::string owner, runtime;
    // Declared after dir, so dir exists when this initializer runs.
    std::string jar = dir.file("cookies");
    // Starts in the fixture's constructor, before SetUp, so start() can pass its port; members are
    // destroyed in reverse order, gateway before upstream and dir.
    Upstream upstream;
    int port = 0;
    std::unique_ptr<support::Child> gateway;
};

// Runs s_client with one protocol version (and cipher list); the served
// certificate in PEM, or "" when the handshake failed, and the tool's output.
std::pair<std::string, std::string> handshakeWith(int port, const std::string& version, const std::string& ciphers) {
    // -servername sends kHost as SNI; stdin is empty, so s_client ends after the handshake. Alerts
    // go to stderr, hence both streams are joined for searching.
    auto r = support::runProcess("/usr/bin/openssl",
                                 {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", kHost,
                                  version, "-cipher", ciphers},
                                 "", std::chrono::seconds(20));
    std::string all = r.out + r.err;
    size_t begin = r.out.find("-----BEGIN CERTIFICATE-----");
    // A non-zero exit or no PEM block counts as a failed handshake.
    if (r.exitStatus != 0 || begin == std::string::npos) return {"", all};
    size_t end = r.out.find("-----END CERTIFICATE-----", begin);
    // 25 is the length of "-----END CERTIFICATE-----", so the cut includes the end marker; the
    // newline makes the text a complete PEM for openssl x509.
    return {r.out.substr(begin, end + 25 - begin) + "\n", all};
}

std::string handshake(int port, const std::string& version) {
    // The lowest security level with default suites, so only the protocol version decides the
    // outcome.
    return handshakeWith(port, version, "DEFAULT:@SECLEVEL=0").first;
}

std::string fingerprint(const std::string& pem) {
    // Compares SHA-256 fingerprints rather than PEM text, so only the certificate itself counts.
    auto r = support::runProcess("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256"}, pem);
    return r.out;
}

TEST_F(OwnerGateway, TlsVersionsAndTheCertificateReadAtEachHandshake) {
    // The client offers old versions and weak suites at its lowest security
    // level, so a refusal comes from the server (its alert).
    struct Case {
        // The s_client version flag, such as "-tls1_2".
        const char* flag;
        const char* ciphers;
        const char* alert;  // nullptr: accepted
    } cases[] = {
        {"-tls1", "DEFAULT:@SECLEVEL=0", "alert protocol version"},
        {"-tls1_1", "DEFAULT:@SECLEVEL=0", "alert protocol version"},
        {"-tls1_2", "AES128-SHA:@SECLEVEL=0", "alert handshake failure"},
        {"-tls1_2", "DEFAULT:@SECLEVEL=0", nullptr},
        {"-tls1_3", "DEFAULT:@SECLEVEL=0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.ciphers);
        auto [pem, output] = handshakeWith(port, c.flag, c.ciphers);
        // A PEM comes back exactly when no alert is expected.
        EXPECT_EQ(pem.empty(), c.alert != nullptr);
        if (c.alert) {
            EXPECT_NE(output.find(c.alert), std::string::npos) << output;
        }
        if (!pem.empty()) {
            // An accepted handshake must serve the certificate now on disk.
            EXPECT_EQ(fingerprint(pem), fingerprint(readAll(owner + "/certificate.pem")));
        }
    }
    // A replaced pair is served from the next connection on; a broken one
    // fails the handshake without ending the service.
    makeCertificate(owner + "/certificate.pem", owner + "/private-key.pem");
    // The pair was regenerated without a restart, so the new fingerprint shows the files are read
    // again per handshake.
    EXPECT_EQ(fingerprint(handshake(port, "-tls1_3")), fingerprint(readAll(owner + "/certificate.pem")));
    // Only the key is broken; the certificate stays, so the failure comes from the unusable pair.
    writeFile(owner + "/private-key.pem", "broken");
    EXPECT_EQ(handshake(port, "-tls1_3"), "");
    // The listener still accepts after the failed handshake, so the process kept running.
    EXPECT_TRUE(support::acceptsOnLoopback(port));
}

TEST_F(OwnerGateway, ClaimLoginSessionAndLogout) {
    // Before any claim the session answer is 200, with claimed and authenticated false and the
    // code required.
    Answer s = curl("GET", "/api/owner/session");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "{\"claimed\":false,\"authenticated\":false,\"requiresCode\":true}\n");
    EXPECT_EQ(s.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(s.headers.get("Referrer-Policy"), "no-referrer");

    // A wrong code is refused; the right one claims and sets the cookie.
    Answer bad = post("/api/owner/claim",
                      std::string(R"({"username":"admin","password":")") + kPassword + R"(","code":"nope"})");
    // A wrong code gets one generic message that does not say which field failed.
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.body,
              "Credentials rejected. Claim requires a valid code, a username, and a password of at least 15 "
              "characters.\n");
    Answer ok = post("/api/owner/claim", std::string(R"({"username":"admin","password":")") + kPassword +
                                             R"(","code":")" + kCode + R"("})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    std::string cookie = ok.headers.get("Set-Cookie");
    // The "__Host-" prefix requires Secure, Path=/ and no Domain, and the checks below confirm all
    // three.
    EXPECT_EQ(cookie.rfind("__Host-lumivar-owner=", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
    // 604799 is seven days (604800 seconds) minus one second; the one-day setting below gives
    // 86400 − 1 = 86399 the same way.
    EXPECT_NE(cookie.find("; Max-Age=604799; HttpOnly; Secure; SameSite=Strict"), std::string::npos) << cookie;
    std::string csrf = ok.body.substr(ok.body.find("\"csrf\":\"") + 8, 64);
    EXPECT_EQ(ok.body, "{\"authenticated\":true,\"csrf\":\"" + csrf + "\"}\n");

    // Once claimed, any claim gets 409, whatever it sends.
    EXPECT_EQ(post("/api/owner/claim", "{\"username\":\"x\",\"password\":\"y\",\"code\":\"z\"}").status, 409);
    s = curl("GET", "/api/owner/session");
    // The session answer now carries the same CSRF token and the default of seven days.
    EXPECT_NE(s.body.find("\"authenticated\":true,\"requiresCode\":false,\"csrf\":\"" + csrf + "\",\"sessionDays\":7"),
              std::string::npos)
        << s.body;

    // Session settings and logout need the CSRF header.
    Answer days =
        curl("PUT", "/api/owner/session-settings",
             {{"Origin", origin()}, {"Content-Type", "application/json"}, {"X-Owner-CSRF", csrf}}, "{\"days\":1}");
    EXPECT_EQ(days.status, 200) << days.body;
    EXPECT_NE(days.body.find("{\"sessionDays\":1,\"expiresAt\":\""), std::string::npos);
    EXPECT_NE(days.headers.get("Set-Cookie").find("Max-Age=86399;"), std::string::npos)
        << days.headers.get("Set-Cookie");
    // 91 is outside 1 to 90 and is refused with this text.
    EXPECT_EQ(
        curl("PUT", "/api/owner/session-settings",
             {{"Origin", origin()}, {"Content-Type", "application/json"}, {"X-Owner-CSRF", csrf}}, "{\"days\":91}")
            .body,
        "Choose a whole number from 1 to 90 days\n");
    // Logout without X-Owner-CSRF is refused with 403 even with a valid cookie.
    EXPECT_EQ(post("/api/owner/logout", "{}").status, 403);
    Answer out = post("/api/owner/logout", "{}", {{"X-Owner-CSRF", csrf}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"authenticated\":false}\n");
    // The cookie is cleared with an empty value and Max-Age=0, keeping the attributes the
    // "__Host-" prefix needs.
    EXPECT_EQ(out.headers.get("Set-Cookie"),
              "__Host-lumivar-owner=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    // After logout the desk API wants a login again.
    EXPECT_EQ(curl("GET", "/api/status").status, 401);

    // Login with the new credentials.
    EXPECT_EQ(
        post("/api/owner/login", std::string(R"({"username":"admin","password":")") + kPassword + R"(","code":""})")
            .status,
        200);
    // Login wrote the new cookie into the jar, so the desk API opens again.
    EXPECT_EQ(curl("GET", "/api/status").status, 200);
}

TEST_F(OwnerGateway, FifthFailureLocksOutAcrossARestart) {
    claim();
    std::string wrong = R"({"username":"admin","password":"wrong password here","code":""})";
    // Failures one to four each return 401; the fifth is still 401, and only the next attempt is
    // locked out.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(post("/api/owner/login", wrong).status, 401) << i;
    Answer fifth = post("/api/owner/login", wrong);
    EXPECT_EQ(fifth.status, 401);
    // The correct password after five failures still gets 429.
    Answer limited =
        post("/api/owner/login", std::string(R"({"username":"admin","password":")") + kPassword + R"(","code":""})");
    EXPECT_EQ(limited.status, 429);
    // 300 seconds is the five minutes named in the body.
    EXPECT_EQ(limited.headers.get("Retry-After"), "300");
    EXPECT_EQ(limited.body, "too many attempts; wait five minutes\n");

    stop();
    // A new process on a new port still refuses, so the failure count and lock-out outlive the
    // restart.
    start();
    Answer again =
        post("/api/owner/login", std::string(R"({"username":"admin","password":")") + kPassword + R"(","code":""})");
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.headers.get("Retry-After"), "300");
}

TEST_F(OwnerGateway, HostOriginAndFetchRules) {
    // The port stays fixed for this test, so the Origin values built from it stay valid.
    std::string hostPort = std::string(kHost) + ":" + std::to_string(port);
    struct Case {
        const char* name;
        std::string method, path;
        Fields headers;
        std::string host;
        int status;
        std::string body;
    } cases[] = {
        {"another name", "GET", "/owner", {}, "other", 403, "Use this device's local HTTPS setup address\n"},
        {"the .local name", "GET", "/owner-connect.js", {}, std::string(kHost) + ".local", 200, ""},
        {"the setup address", "GET", "/owner-connect.js", {}, "192.168.77.1", 200, ""},
        {"origin without port",
         "GET",
         "/api/owner/session",
         {{"Origin", std::string("https://") + kHost}},
         kHost,
         403,
         "Same-origin request required\n"},
        {"mutating without origin",
         "POST",
         "/api/owner/login",
         {{"Content-Type", "application/json"}},
         kHost,
         403,
         "Same-origin request required\n"},
        {"cross-site fetch of /owner",
         "GET",
         "/owner",
         {{"Sec-Fetch-Site", "cross-site"}},
         kHost,
         403,
         "Same-origin request required\n"},
        {"cross-site navigation to /owner",
         "GET",
         "/owner",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
         kHost,
         404,
         "404 page not found\n"},
        {"public file", "GET", "/owner-connect.js", {}, kHost, 200, ""},
        {"public file mutated",
         "POST",
         "/owner-connect.js",
         {{"Origin", "https://" + hostPort}},
         kHost,
         405,
         "Read only\n"},
        {"claim by GET", "GET", "/api/owner/claim", {}, kHost, 405, "POST required\n"},
        {"session by POST",
         "POST",
         "/api/owner/session",
         {{"Origin", "https://" + hostPort}},
         kHost,
         405,
         "GET required\n"},
        {"desk page without session", "GET", "/desk", {}, kHost, 303, ""},
        {"owner.html needs a session", "GET", "/owner.html", {}, kHost, 303, ""},
        {"desk API without session", "GET", "/api/status", {}, kHost, 401, "Administrator login required\n"},
        {"dot segments", "GET", "/api/%2e%2e/internal/output", {}, kHost, 404, "404 page not found\n"},
        {"encoded slashes", "GET", "/api/lighting%2f..%2f..%2finternal", {}, kHost, 404, "404 page not found\n"},
        {"empty segment", "GET", "/api//lighting", {}, kHost, 404, "404 page not found\n"},
        {"json with charset",
         "POST",
         "/api/owner/login",
         {{"Origin", "https://" + hostPort}, {"Content-Type", "application/json; charset=utf-8"}},
         kHost,
         415,
         "JSON required\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // POST cases carry "{}" so a body exists; the other methods send none.
        Answer a = curl(c.method, c.path, c.headers, c.method == "POST" ? "{}" : "", c.host);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
        }
        if (c.status == 303) {
            // Pages needing a session send the browser to /owner.
            EXPECT_EQ(a.headers.get("Location"), "/owner");
        }
        // Every answer, errors included, must carry nosniff.
        EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    }
    // Plain HTTP on the TLS port gets nothing.
    auto plain = support::runProcess("/usr/bin/curl",
                                     {"-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/owner"});
    // Plain HTTP on the TLS port gets no HTTP answer, so curl exits non-zero.
    EXPECT_NE(plain.exitStatus, 0);
}

TEST_F(OwnerGateway, SignedInRoutesAndTheForwardedDesk) {
    // The claim leaves a session cookie in the jar; the returned token goes into the JSON header
    // set below.
    std::string csrf = claim();
    // Origin, exact JSON type and the CSRF token, the set mutating owner calls need.
    Fields json = {{"Origin", origin()}, {"Content-Type", "application/json"}, {"X-Owner-CSRF", csrf}};
    struct Case {
        const char* name;
        std::string method, path;
        Fields headers;
        int status;
        std::string body;
        std::string type;
    } cases[] = {
        {"desk page", "GET", "/desk", {}, 200, "", "text/html; charset=utf-8"},
        {"sub-folder page", "GET", "/x/index.html", {}, 404, "404 page not found\n", ""},
        {"mutating desk page", "POST", "/desk", json, 405, "Read only\n", ""},
        {"unknown owner route", "GET", "/api/owner/unknown", {}, 404, "404 page not found\n", ""},
        {"internal", "GET", "/internal/output", {}, 404, "404 page not found\n", ""},
        {"owner call without csrf",
         "POST",
         "/api/owner/desktop-connection",
         {{"Origin", origin()}},
         403,
         "Session token required\n",
         ""},
        {"desktop connection", "POST", "/api/owner/desktop-connection", json, 200,
         "{\"address\":\"http://lumitest.local:8080\",\"key\":\"" + kControlKey + "\"}\n", "application/json"},
        {"desk put with charset",
         "PUT",
         "/api/lighting",
         {{"Origin", origin()}, {"Content-Type", "application/json; charset=utf-8"}},
         415,
         "JSON required\n",
         ""},
        {"desk GET labelled JSON", "GET", "/api/lighting", {}, 200, "{\"ok\":true}\n", "application/json"},
        {"upstream redirect", "GET", "/api/redirect", {}, 503, "Lighting service unavailable\n", ""},
        {"upstream refusal kept",
         "GET",
         "/api/refused",
         {},
         401,
         "Lighting key required\n",
         "text/plain; charset=utf-8"},
        {"capture as PNG", "GET", "/api/display-capture", {}, 200, "PNG", "image/png"},
        {"capture as JPEG", "GET", "/api/display-capture?jpeg", {}, 503, "Lighting service unavailable\n", ""},
        {"brand image as HTML", "GET", "/brand/logo", {}, 503, "Lighting service unavailable\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Non-GET cases send "{}" as body.
        Answer a = curl(c.method, c.path, c.headers, c.method == "GET" ? "" : "{}");
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body);
        }
        if (!c.type.empty()) {
            EXPECT_EQ(a.headers.get("Content-Type"), c.type);
        }
        // The upstream's cookie must never reach the browser.
        EXPECT_FALSE(a.headers.has("Set-Cookie") && a.headers.get("Set-Cookie").find("upstream") != std::string::npos);
        // Every signed-in answer must carry no-store.
        EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    }
    // A session does not open the device's other addresses.
    Answer byAddress = curl("GET", "/api/lighting", {}, "", "127.0.0.1");
    EXPECT_EQ(byAddress.status, 403);
    EXPECT_EQ(byAddress.body, "Use this device's local HTTPS setup address\n");

    // Large bodies stream both ways through TLS and the relay.
    Answer big = curl("PUT", "/api/echo-size", {{"Origin", origin()}, {"Content-Type", "application/json"}},
                      std::string(3 << 20, 'x'));
    // On failure only the first 600 characters of the body are shown.
    EXPECT_EQ(big.status, 200) << big.body.substr(0, 600);
    // The echo returns exactly 3 << 20 = 3,145,728 bytes, so the full upload crossed TLS and the
    // relay.
    EXPECT_EQ(big.body.size(), size_t(3) << 20);

    // What the upstream saw of the forwarded request.
    Answer put = curl("PUT", "/api/lighting",
                      {{"Origin", origin()},
                       {"Content-Type", "application/json"},
                       {"Referer", origin() + "/desk"},
                       {"Authorization", "Bearer browser"}},
                      "{\"a\":1}");
    EXPECT_EQ(put.status, 200);
    // The gateway sets its own policy starting "default-src 'self';" in place of the upstream's
    // "default-src *".
    EXPECT_EQ(put.headers.get("Content-Security-Policy").rfind("default-src 'self';", 0), 0u);
    // The last request the upstream recorded is the PUT just made.
    http::Request seen = upstream.last();
    EXPECT_EQ(seen.method, "PUT");
    // Host is rewritten to the upstream's loopback address and port.
    EXPECT_EQ(seen.host(), "127.0.0.1:" + std::to_string(upstream.port()));
    // The browser's Authorization is replaced by the control key from the runtime directory.
    EXPECT_EQ(seen.headers.get("Authorization"), "Bearer " + kControlKey);
    // Origin is rewritten to the upstream's own http origin.
    EXPECT_EQ(seen.headers.get("Origin"), "http://127.0.0.1:" + std::to_string(upstream.port()));
    // The session cookie is not passed on; Referer is dropped, and no X-Forwarded-For is added.
    EXPECT_FALSE(seen.headers.has("Cookie"));
    EXPECT_FALSE(seen.headers.has("Referer"));
    EXPECT_FALSE(seen.headers.has("X-Forwarded-For"));
}

// Runs the binary directly with no fixture; each case writes one hostname and passes one upstream
// URL.
TEST(OwnerGatewayStart, RefusesBadProvisioning) {
    support::TempDir dir;
    std::filesystem::create_directories(dir.file("owner"));
    // owner.json here has only schema and setupHash, without attempts or retryAfter.
    writeFile(dir.file("owner/owner.json"), R"({"schema":1,"setupHash":")" + lumivar::sha256Hex(kCode) + "\"}");
    struct Case {
        const char* name;
        std::string hostname;
        std::string upstream;
    } cases[] = {
        {"localhost", "localhost", "http://127.0.0.1:8080"},
        {"upper case", "Lumi", "http://127.0.0.1:8080"},
        {"upstream not loopback", "lumi", "http://192.168.1.2:8080"},
        {"upstream with a path", "lumi", "http://127.0.0.1:8080/"},
        {"upstream over https", "lumi", "https://127.0.0.1:8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hostname is written without a trailing newline, unlike in SetUp.
        writeFile(dir.file("owner/hostname"), c.hostname);
        auto r = support::runProcess(LUMIVAR_BINARY, {"--owner-web", "--owner-dir", dir.file("owner"), "--owner-listen",
                                                      "127.0.0.1:0", "--owner-upstream", c.upstream});
        // Each case must exit 1 with the same single line, which does not say which check failed.
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err, "Owner gateway cannot start; inspect provisioning locally\n");
    }
}

}  // namespace
