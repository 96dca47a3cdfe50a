// The dashboard handler driven in memory with fake lighting backends, a fixture
// page tree, fixture helper files and a fixed host identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "output/pump.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "server/dashboard.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;
using support::makeRequest;
using support::RecordingResponseWriter;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Sixty-four hex characters used both as the control key file's content and after "Bearer "; the
// guard cases that trim it, add a line end or send a different key expect refusal.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Parent folders are created first, so nested targets such as setup/status.json can be written;
// binary mode keeps the content byte for byte, which the key-file-with-a-line-end case relies on.
void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The identity names the host Pi-Desk and lists four addresses: loopback, an IPv4 and a link-local
// IPv6 address on eth0, and a global IPv6 address on wlan0, the entry the host test describes as
// down.
hostIdentity fixtureIdentity() {
    return hostIdentity{[] { return std::string("Pi-Desk"); },
                        []() -> Result<std::vector<net::ConfiguredAddress>> {
                            return std::vector<net::ConfiguredAddress>{
                                {"lo", true, true, *net::parsePrefix("127.0.0.1/8")},
                                {"eth0", true, false, *net::parsePrefix("192.168.1.20/24")},
                                {"eth0", true, false, *net::parsePrefix("fe80::1234/64")},
                                {"wlan0", false, false, *net::parsePrefix("2001:db8::7/64")},
                            };
                        }};
}

TEST(DashboardHost, AcceptsOnlyNamesAndAddressesOfThisMachine) {
    const hostIdentity self = fixtureIdentity();
    struct Case {
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST.", true},
        {"LOCALHOST.:8080", true},
        {"localhost:8080", true},
        {"pi-desk", true},
        {"PI-DESK.local.", true},
        {"pi-desk.local:8080", true},
        {"127.0.0.9:8080", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"192.168.1.20", true},
        {"192.168.1.20:8080", true},
        {"[fe80::1234%eth0]:8080", true},
        {"[FE80::1234%25eth0]:80", true},
        {"[2001:db8::7]:8080", true},  // configured, even on an interface that is down
        {"[::ffff:127.0.0.1]:8080", true},
        {"other-host", false},
        {"other-host.local:8080", false},
        {"pi-desk.example.com", false},
        {"evil.localhost", false},
        {"localhost..", false},
        {"192.168.1.21:8080", false},
        {"[fe80::1235%eth0]:8080", false},
        {"0.0.0.0:8080", false},
        {"", false},
        {".local", false},
    };
    // Near misses are refused as well: a subdomain of localhost, two trailing dots, the
    // unspecified address, an empty host and a bare .local.
    for (const Case& c : cases) EXPECT_EQ(localDashboardHost(c.host, self), c.accepted) << c.host;

    // Without a readable host name only localhost and addresses count.
    hostIdentity nameless = self;
    // An empty host name must not let an empty Host or a bare ".local" through, and the fixture's
    // name stops matching, while listed addresses still pass.
    nameless.hostName = [] { return std::string(); };
    EXPECT_FALSE(localDashboardHost("", nameless));
    EXPECT_FALSE(localDashboardHost(".local", nameless));
    EXPECT_FALSE(localDashboardHost("pi-desk", nameless));
    EXPECT_TRUE(localDashboardHost("192.168.1.20:80", nameless));
}

TEST(DashboardHost, AnAddressEqualToTheConnectionsOwnAddressIsAccepted) {
    const hostIdentity self = fixtureIdentity();
    struct Case {
        const char* host;
        const char* local;
        bool accepted;
    };
    // A Host naming the connection's own local address is accepted even when that address is not
    // listed; port and zone may be left out of the Host, but a wildcard local address or a socket
    // path never matches, and an unknown name is still refused.
    const Case cases[] = {
        {"10.0.0.5:8080", "10.0.0.5:8080", true},
        {"10.0.0.5", "10.0.0.5:8080", true},
        {"10.0.0.5:8080", "10.0.0.6:8080", false},
        {"[fe80::99%wlan1]:8080", "[fe80::99%wlan1]:8080", true},
        {"[fe80::99]:8080", "[fe80::99%wlan1]:8080", true},
        {"10.0.0.5:8080", "0.0.0.0:8080", false},
        {"10.0.0.5:8080", "/run/socket", false},
        {"somebody:8080", "10.0.0.5:8080", false},
    };
    for (const Case& c : cases) {
        http::Request r = makeRequest("GET", "/", {{"Host", c.host}});
        r.localAddress = c.local;
        EXPECT_EQ(localDashboardRequest(r, self), c.accepted) << c.host << " on " << c.local;
    }
    http::Request r = makeRequest("GET", "/");
    r.localAddress = "[fe80::1%eth0]:8080";
    // The connection IP drops the port and the zone; the unspecified address [::] yields no value.
    EXPECT_EQ(dashboardConnectionIP(r)->str(), "fe80::1");
    r.localAddress = "[::]:8080";
    EXPECT_FALSE(dashboardConnectionIP(r).has_value());
}

// A lighting backend that answers what the test tells it to.
class FakeBackend : public lightingBackend {
public:
    explicit FakeBackend(lightingBackendKind kind) : kind_(kind) {}
    lightingBackendKind kind() const override { return kind_; }
    void serve(http::ResponseWriter& w, http::Request& r) override {
        ++calls;
        lastPath = r.path;
        if (answer) {
            answer(w, r);
        } else {
            http::writeJSON(w, 200, "{\"backend\":true}\n");
        }
    }
    std::function<void(http::ResponseWriter&, http::Request&)> answer;
    int calls = 0;
    std::string lastPath;

private:
    lightingBackendKind kind_;
};

// A real pump that never fetches: its status is the initial one.
std::shared_ptr<output::outputPump> idlePump() {
    // One static logger outlives every pump made here and discards its records.
    static log::Logger discard(log::Logger::kDiscard);
    // The fetch function always fails, so the pump never gets frames; with the mac backend the
    // pump route answers {"sending":false,"stale":false,"hosts":[]}.
    return std::make_shared<output::outputPump>(
        [](std::stop_token, Duration) -> Result<output::pumpFrames> { return Error("not fetched"); }, nullptr, discard);
}

// The proxy backend gets 404 on /api/output/pump while this backend, carrying the pump capability,
// answers with its pump's status.
class FakePumpBackend final : public FakeBackend, public outputPumpCapability {
public:
    FakePumpBackend() : FakeBackend(lightingBackendKind::macDesk) {}
    std::shared_ptr<output::outputPump> outputPump() const override { return pump; }
    std::shared_ptr<output::outputPump> pump;
};

class FakeSimulation final : public FakeBackend, public simulationCapability {
public:
    FakeSimulation() : FakeBackend(lightingBackendKind::simulation) {}
    // The reply goes through http::error but with status 200, and RoutesAndRefusals expects
    // exactly that status and the line "simulated".
    void serveSimulation(http::ResponseWriter& w, http::Request&) override { http::error(w, "simulated", 200); }
};

// Paths carry the web/ prefix that sub("web") strips; the last field is what If-None-Match is
// compared with, so sending "\"i\"" for the desk page yields 304.
const embedded::File kPages[] = {
    {"web/index.html", "<p>desk</p>", 1767225600, "\"i\""},     {"web/setup.html", "<p>setup</p>", 1767225600, "\"s\""},
    {"web/screen.html", "<p>screen</p>", 1767225600, "\"sc\""}, {"web/pilot.html", "<p>pilot</p>", 1767225600, "\"p\""},
    {"web/rig.html", "<p>rig</p>", 1767225600, "\"r\""},        {"web/app.js", "let a;", 1767225600, "\"a\""},
    {"web/owner.html", "<p>owner</p>", 1767225600, "\"o\""},
};

// One handler over fixture surroundings, with its log captured in a file.
struct Dashboard {
    // Members initialise in declaration order: the temp dir before the paths built in it, logPath
    // before the descriptor that opens it, and the clock before the logger that takes it.
    support::TempDir dir;
    std::string dataDir = dir.file("data");
    std::string logPath = dir.file("log.jsonl");
    // O_TRUNC gives each Dashboard an empty log, so logLines sees only lines written by its own
    // calls.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    log::Logger logger{logFd, clock};
    dashboardOptions options;
    // The environment lambda reads this field whenever it is asked for LUMIVAR_PREVIEW and reports
    // no value for any other name.
    std::optional<std::string> preview;
    http::Handler handler;

    Dashboard() {
        fs::create_directories(dataDir + "/lighting");
        options.setupStatusPath = dir.file("setup/status.json");
        options.displayDirectory = dir.file("display");
        statusSources& s = options.status;
        // Every file-based status source points at a path that does not exist, so those readings
        // fail the same way in each test.
        s.deviceTreeModel = s.uptime = s.meminfo = s.factoryRootSize = dir.file("absent");
        s.netClass = dir.file("absent");
        s.serviceManager = dir.file("absent");
        const hostIdentity self = fixtureIdentity();
        s.hostName = self.hostName;
        s.interfaceAddresses = self.addresses;
        s.environment = [this](const std::string& name) { return name == "LUMIVAR_PREVIEW" ? preview : std::nullopt; };
        // File system usage always reports an error.
        s.fileSystemUsage = [](const std::string&) -> Result<files::FileSystemUsage> { return Error("none"); };
        s.clock = clock;
        options.clock = clock;
        // sub("web") serves the tree without its web/ prefix, so web/app.js answers at /app.js.
        options.assets = std::make_shared<const embedded::Tree>(embedded::Tree(kPages).sub("web"));
    }
    ~Dashboard() { ::close(logFd); }

    // The handler is built from the options as they stand, so tests change options before build or
    // before the first call, which builds on demand.
    void build(std::shared_ptr<lightingBackend> backend) {
        handler = dashboardHandlerWithLighting(dataDir, dir.file("branding.json"), logger, std::move(backend), options);
    }

    RecordingResponseWriter call(const std::string& method, const std::string& target, Fields headers = {},
                                 const std::string& local = "127.0.0.1:8080") {
        // A call with no prior build uses no backend, which the status cases show as read-only
        // with engine mode pi.
        if (!handler) build(nullptr);
        http::Request r = makeRequest(method, target, std::move(headers));
        // The default local address is loopback, which the connection-address test shows leads to
        // no network observation.
        r.localAddress = local;
        RecordingResponseWriter w;
        handler(w, r);
        return w;
    }

    // The log file is reread on each call and split into lines, one JSON record per line.
    std::vector<std::string> logLines() const {
        std::ifstream in(logPath);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// The value of a string or number member of a log line.
std::string member(const std::string& line, const std::string& key) {
    auto doc = json::parse(line);
    if (!doc) return "<unparsable>";
    json::Value v = doc->root().get(key);
    if (!v.exists()) return "<absent>";
    return v.isString() ? v.str() : std::string(v.raw());
}

// Each response checked here must carry a 32-character lowercase hex request ID and this fixed set
// of restrictive headers; the rig page is checked separately because its policy differs.
void expectCommonHeaders(const RecordingResponseWriter& w) {
    const http::Headers& h = w.headers();
    EXPECT_TRUE(std::regex_match(h.get("X-Request-ID"), std::regex("[0-9a-f]{32}"))) << h.get("X-Request-ID");
    EXPECT_EQ(h.get("Cache-Control"), "no-store");
    EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(h.get("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(h.get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

enum class Backend { none, proxy, mac, simulation, rehearsal };

// Backend::none gives a null backend; mac gets the idle pump, so the pump route has a status to
// report.
std::shared_ptr<lightingBackend> makeBackend(Backend b) {
    switch (b) {
        case Backend::none: return nullptr;
        case Backend::proxy: return std::make_shared<FakeBackend>(lightingBackendKind::piProxy);
        case Backend::mac: {
            auto m = std::make_shared<FakePumpBackend>();
            m->pump = idlePump();
            return m;
        }
        case Backend::simulation: return std::make_shared<FakeSimulation>();
        case Backend::rehearsal: return std::make_shared<FakeBackend>(lightingBackendKind::rehearsal);
    }
    return nullptr;
}

TEST(Dashboard, RoutesAndRefusals) {
    struct Case {
        Backend backend;
        const char* method;
        const char* target;
        Fields headers;
        int status;
        const char* body;  // exact, or a prefix when it ends in '*'
        // An empty allow means the Allow header is expected to read as empty.
        const char* allow = "";
    };
    // Routing is exact and case-sensitive: a trailing slash or capitals give 404. Unknown paths
    // give 405 for writes but 404 for GET, and files such as /index.html are reached only under
    // their route names. Camera routes answer 403 under simulation or no backend and 501 with the
    // proxy; discovery answers 403 under rehearsal or simulation.
    const Case cases[] = {
        {Backend::proxy,
         "GET",
         "/api/lighting",
         {{"Host", "other-host:8080"}},
         403,
         "Use the appliance hostname or local address\n"},
        {Backend::proxy, "PUT", "/api/lighting?x=1", {}, 200, "{\"backend\":true}\n"},
        {Backend::proxy, "DELETE", "/api/lighting/import", {}, 200, "{\"backend\":true}\n"},
        {Backend::proxy, "POST", "/api/system/reboot", {}, 200, "{\"backend\":true}\n"},
        {Backend::none, "GET", "/api/lighting", {}, 503, "Lighting state unavailable\n"},
        {Backend::none, "POST", "/api/output", {}, 503, "Lighting state unavailable\n"},
        {Backend::proxy, "GET", "/api/lighting/", {}, 404, "404 page not found\n"},
        {Backend::proxy, "GET", "/API/LIGHTING", {}, 404, "404 page not found\n"},
        {Backend::proxy, "POST", "/api/status", {}, 405, "Read-only dashboard\n", "GET, HEAD"},
        {Backend::proxy, "POST", "/nowhere", {}, 405, "Read-only dashboard\n", "GET, HEAD"},
        {Backend::proxy, "DELETE", "/", {}, 405, "Read-only dashboard\n", "GET, HEAD"},
        {Backend::proxy, "GET", "/nowhere", {}, 404, "404 page not found\n"},
        {Backend::proxy, "GET", "/index.html", {}, 404, "404 page not found\n"},
        {Backend::proxy, "GET", "/owner.html", {}, 404, "404 page not found\n"},
        {Backend::proxy, "GET", "/kit.html", {}, 404, "404 page not found\n"},  // listed, not in this tree
        {Backend::proxy, "GET", "/api/output/pump", {}, 404, "404 page not found\n"},
        {Backend::mac, "GET", "/api/output/pump", {}, 200, "{\"sending\":false,\"stale\":false,\"hosts\":[]}\n"},
        {Backend::mac, "POST", "/api/output/pump", {}, 405, "Read-only\n", "GET"},
        {Backend::proxy, "GET", "/api/simulation", {}, 404, "404 page not found\n"},
        {Backend::simulation, "POST", "/api/simulation", {}, 200, "simulated\n"},
        {Backend::simulation, "GET", "/api/protect/cameras", {}, 403, "Camera access is disabled in rehearsal mode\n"},
        {Backend::none, "GET", "/api/protect/live", {}, 403, "Camera access is disabled in rehearsal mode\n"},
        {Backend::rehearsal, "GET", "/api/discovery", {}, 403, "Network discovery is unavailable in rehearsal mode\n"},
        {Backend::simulation,
         "POST",
         "/api/discovery/engines",
         {},
         403,
         "Network discovery is unavailable in rehearsal mode\n"},
        {Backend::proxy, "GET", "/api/protect/snapshot", {}, 501, "Camera access is not available in this build\n"},
        {Backend::mac, "GET", "/api/discovery/engines", {}, 501, "Engine discovery is not available in this build\n"},
        {Backend::proxy, "GET", "/api/discovery", {}, 503, "Engine control unavailable\n"},
        {Backend::proxy, "GET", "/brand/logo.png", {}, 501, "Brand images are not available in this build\n"},
        {Backend::proxy, "GET", "/api/display", {}, 503, "Engine control unavailable\n"},
        {Backend::proxy, "GET", "/api/setup", {}, 404, "404 page not found\n"},
        {Backend::proxy, "HEAD", "/api/setup", {}, 405, "GET required\n", "GET"},
        {Backend::proxy, "POST", "/api/screen-layout", {}, 405, "GET required\n", "GET"},
        {Backend::proxy, "GET", "/api/screen-layout?v=2", {}, 200, "{\"schemaVersion\":1,\"scale\":0}"},
        {Backend::proxy, "GET", "/app.js", {}, 200, "let a;"},
    };
    for (const Case& c : cases) {
        // A fresh Dashboard per case keeps logs, files and backend call counts from leaking
        // between cases.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Dashboard d;
        auto backend = makeBackend(c.backend);
        d.build(backend);
        auto w = d.call(c.method, c.target, c.headers);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        EXPECT_EQ(w.headers().get("Allow"), c.allow);
        expectCommonHeaders(w);
        // Every refusal or error must be plain text.
        if (c.status >= 400) {
            EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
        }
        // A null backend makes the cast yield null and skips the count; otherwise the fake must be
        // called exactly once for a forwarded request and never for one the handler answered
        // itself.
        auto fake = std::dynamic_pointer_cast<FakeBackend>(backend);
        const bool reachesBackend = c.status == 200 && std::string(c.body) == "{\"backend\":true}\n";
        if (fake) {
            EXPECT_EQ(fake->calls, reachesBackend ? 1 : 0);
        }
    }
}

TEST(Dashboard, BothLogLinesCarryTheAnswersRequestID) {
    Dashboard d;
    auto backend = std::make_shared<FakeBackend>(lightingBackendKind::piProxy);
    backend->answer = [&](http::ResponseWriter& w, http::Request&) {
        // 1999900 µs is 1999.9 ms, logged as durationMs 1999, so the duration is truncated, not
        // rounded.
        d.clock->advance(std::chrono::microseconds(1999900));  // 1999.9 ms
        // The device ID and revision headers set here reappear in the completion log line;
        // /missing has neither and logs empty strings.
        w.header().set("X-Device-ID", "0123456789abcdef0123456789abcdef");
        w.header().set("X-Lighting-Revision", "42");
        http::writeJSON(w, 200, "{}\n");
    };
    d.build(backend);
    auto w = d.call("GET", "/api/lighting");
    auto other = d.call("GET", "/missing");
    const std::string id = w.headers().get("X-Request-ID");
    EXPECT_NE(id, other.headers().get("X-Request-ID"));

    auto lines = d.logLines();
    // Each request logs a started and a completed line, so two calls give four, with /missing's
    // completion last and a duration of 0 because the clock did not move.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(member(lines[0], "msg"), "request.started");
    EXPECT_EQ(member(lines[0], "requestId"), id);
    EXPECT_EQ(member(lines[0], "action"), "lighting.state");
    EXPECT_NE(lines[1].find("\"msg\":\"request.completed\",\"requestId\":\"" + id +
                            "\",\"action\":\"lighting.state\",\"durationMs\":1999,\"status\":200,"
                            "\"deviceId\":\"0123456789abcdef0123456789abcdef\",\"revision\":\"42\"}"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[3].find("\"action\":\"web.not_found\",\"durationMs\":0,\"status\":404,\"deviceId\":\"\","
                            "\"revision\":\"\"}"),
              std::string::npos)
        << lines[3];
}

TEST(Dashboard, HeadStatusHasHeadersNoBodyAndLogsStatusZero) {
    Dashboard d;
    d.build(makeBackend(Backend::proxy));
    auto w = d.call("HEAD", "/api/status");
    EXPECT_EQ(w.status(), 200);
    // HEAD answers 200 with headers but no body, the recorder reports no written header, and the
    // completion line logs status 0.
    EXPECT_FALSE(w.wroteHeader());
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    expectCommonHeaders(w);
    auto lines = d.logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(member(lines[1], "status"), "0");
    EXPECT_EQ(member(lines[1], "action"), "web.status");
}

TEST(Dashboard, RandomSourceFailureAnswers500WithoutIDOrLog) {
    Dashboard d;
    // The request-ID source is swapped before the first call builds the handler; when it fails the
    // answer is a bare 500 without the common headers, and nothing is logged.
    d.options.requestId = []() -> Result<std::string> { return Error("random source: exhausted"); };
    auto w = d.call("GET", "/api/status");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "Request identity unavailable\n");
    EXPECT_FALSE(w.headers().has("X-Request-ID"));
    EXPECT_FALSE(w.headers().has("Content-Security-Policy"));
    EXPECT_TRUE(d.logLines().empty());
}

TEST(Dashboard, PagesAndTheirAliases) {
    Dashboard d;
    for (const char* path : {"/", "/desk", "/device"}) {
        auto w = d.call("GET", path);
        EXPECT_EQ(w.status(), 200) << path;
        EXPECT_EQ(w.body(), "<p>desk</p>") << path;
        EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8") << path;
    }
    EXPECT_EQ(d.call("GET", "/screen").body(), "<p>screen</p>");
    EXPECT_EQ(d.call("GET", "/pilot").body(), "<p>pilot</p>");
    EXPECT_EQ(d.call("GET", "/setup.html").body(), "<p>setup</p>");
    auto head = d.call("HEAD", "/desk");
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.body(), "");
    // Content-Length 11 is the byte count of "<p>desk</p>", sent for HEAD although the body is
    // empty.
    EXPECT_EQ(head.headers().get("Content-Length"), "11");
    // If-None-Match with the desk page's tag gives 304.
    EXPECT_EQ(d.call("GET", "/desk", {{"If-None-Match", "\"i\""}}).status(), 304);

    auto rig = d.call("GET", "/rig.html");
    EXPECT_EQ(rig.body(), "<p>rig</p>");
    // The rig page has its own policy: no connections, and framing allowed from the same origin
    // instead of forbidden.
    EXPECT_EQ(rig.headers().get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'; frame-ancestors 'self'; "
              "base-uri 'none'; form-action 'none'");
}

// The asset routes are the top-level files of the served tree: a new file is
// served under its name, a page with a fixed name and the gateway's own files
// are not, and neither is anything in a subfolder.
TEST(Dashboard, AssetRoutesFollowTheWebTree) {
    static const embedded::File kTree[] = {
        {"web/index.html", "<p>desk</p>", 1767225600, "\"i\""},
        {"web/screen.html", "<p>screen</p>", 1767225600, "\"sc\""},
        {"web/new-panel.js", "let p;", 1767225600, "\"n\""},
        {"web/owner-remote.js", "let o;", 1767225600, "\"o\""},
        {"web/img/logo.png", "png", 1767225600, "\"l\""},
    };
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
        const char* action;
    };
    // The logged action names the route that matched: a refused method on a served file still logs
    // web.asset, while names outside the routes log web.not_found.
    const Case cases[] = {
        {"GET", "/new-panel.js", 200, "let p;", "web.asset"},
        {"POST", "/new-panel.js", 405, "Read-only dashboard\n", "web.asset"},
        {"GET", "/screen", 200, "<p>screen</p>", "web.asset"},
        {"GET", "/screen.html", 404, "404 page not found\n", "web.not_found"},
        {"GET", "/owner-remote.js", 404, "404 page not found\n", "web.not_found"},
        {"GET", "/img/logo.png", 404, "404 page not found\n", "web.not_found"},
        {"GET", "/app.js", 404, "404 page not found\n", "web.not_found"},  // not in this tree
        {"GET", "/pilot", 404, "404 page not found\n", "web.asset"},       // a fixed name, its page absent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Dashboard d;
        d.options.assets = std::make_shared<const embedded::Tree>(embedded::Tree(kTree).sub("web"));
        d.build(makeBackend(Backend::proxy));
        auto w = d.call(c.method, c.path);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        auto lines = d.logLines();
        // Each request writes exactly two log lines, the first carrying the action.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(member(lines[0], "action"), c.action);
    }
}

TEST(Dashboard, SetupReportRedirectsTheDeskAndIsPassedThrough) {
    Dashboard d;
    // The report keeps a space and an extra member, so an equal body shows the setup route passes
    // the file byte for byte.
    const std::string report = "{\"complete\":false,\"hotspot\":true, \"extra\":[1]}";
    put(d.options.setupStatusPath, report);
    for (const char* method : {"GET", "POST"}) {
        auto w = d.call(method, "/");
        // While the report exists "/" answers 303 to /setup.html for POST as well as GET.
        EXPECT_EQ(w.status(), 303) << method;
        EXPECT_EQ(w.headers().get("Location"), "/setup.html");
        expectCommonHeaders(w);
    }
    EXPECT_EQ(d.call("GET", "/desk").status(), 200);  // only "/" is redirected
    auto setup = d.call("GET", "/api/setup");
    EXPECT_EQ(setup.status(), 200);
    EXPECT_EQ(setup.body(), report);
    EXPECT_EQ(setup.headers().get("Content-Type"), "application/json");

    // After the report is removed the same handler serves the desk at "/" and answers 404 on
    // /api/setup, so the file is checked per request.
    fs::remove(d.options.setupStatusPath);
    EXPECT_EQ(d.call("GET", "/").body(), "<p>desk</p>");
    EXPECT_EQ(d.call("GET", "/api/setup").status(), 404);
}

TEST(Dashboard, ScreenLayoutFileIsPassedUnchanged) {
    Dashboard d;
    // The stored layout keeps a space and a trailing newline, both expected unchanged; without a
    // file the route answers a default layout, as RoutesAndRefusals shows.
    put(d.options.displayDirectory + "/display-layout.json", "{\"schemaVersion\":1, \"scale\":2}\n");
    auto w = d.call("GET", "/api/screen-layout");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"schemaVersion\":1, \"scale\":2}\n");
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
}

TEST(Dashboard, SecondWriteHeaderIsDropped) {
    Dashboard d;
    auto backend = std::make_shared<FakeBackend>(lightingBackendKind::piProxy);
    backend->answer = [](http::ResponseWriter& w, http::Request&) {
        // Only the first status counts: the response and the completion log line both show 202,
        // not 500.
        w.writeHeader(202);
        w.writeHeader(500);
        http::writeBody(w, "accepted");
    };
    d.build(backend);
    auto w = d.call("POST", "/api/output");
    EXPECT_EQ(w.status(), 202);
    EXPECT_EQ(w.body(), "accepted");
    EXPECT_EQ(member(d.logLines().at(1), "status"), "202");
}

TEST(Dashboard, ControlKeyGuardOfIntegrationRoutes) {
    struct Case {
        const char* name;
        std::optional<std::string> keyFile;
        Fields headers;
        int status;
        const char* body;
    };
    const std::string bearer = std::string("Bearer ") + kKey;
    const Case cases[] = {
        {"no key file", std::nullopt, {{"Authorization", bearer}}, 503, "Engine control unavailable\n"},
        {"short key file",
         std::string(kKey).substr(1),
         {{"Authorization", bearer}},
         503,
         "Engine control unavailable\n"},
        {"key file with a line end",
         std::string(kKey) + "\n",
         {{"Authorization", bearer}},
         503,
         "Engine control unavailable\n"},
        {"no authorization", kKey, {}, 401, "Control key required\n"},
        {"wrong key", kKey, {{"Authorization", "Bearer " + std::string(64, '0')}}, 401, "Control key required\n"},
        {"key without Bearer", kKey, {{"Authorization", kKey}}, 401, "Control key required\n"},
        {"foreign origin",
         kKey,
         {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
         403,
         "Same-origin control only\n"},
        {"origin with a path",
         kKey,
         {{"Authorization", bearer}, {"Origin", "http://localhost/"}},
         403,
         "Same-origin control only\n"},
        {"origin with https over plain HTTP",
         kKey,
         {{"Authorization", bearer}, {"Origin", "https://localhost"}},
         403,
         "Same-origin control only\n"},
        {"origin with user information",
         kKey,
         {{"Authorization", bearer}, {"Origin", "http://u@localhost"}},
         403,
         "Same-origin control only\n"},
        {"same origin",
         kKey,
         {{"Authorization", bearer}, {"Origin", "http://localhost"}},
         501,
         "Display settings are not available in this build\n"},
        {"no origin", kKey, {{"Authorization", bearer}}, 501, "Display settings are not available in this build\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dashboard d;
        if (c.keyFile) put(d.dataDir + "/lighting/control-key", *c.keyFile);
        // Passing the guard reaches the display route, which answers 501 in this build.
        auto w = d.call("PUT", "/api/display", c.headers);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        expectCommonHeaders(w);
    }

    // Node discovery is mounted behind the same guard.
    Dashboard d;
    d.build(makeBackend(Backend::proxy));
    // The key file is written after build and still takes effect, so the guard reads it per
    // request.
    put(d.dataDir + "/lighting/control-key", kKey);
    EXPECT_EQ(d.call("GET", "/api/discovery").status(), 401);
    auto listed = d.call("GET", "/api/discovery", {{"Authorization", bearer}});
    EXPECT_EQ(listed.status(), 200);
    EXPECT_EQ(listed.headers().get("Content-Type"), "application/json");
}

// The fixture library routes sit behind the control key, log as
// "desk.fixtures" and read the folder the options name.
TEST(Dashboard, FixtureLibraryRoutes) {
    const std::string bearer = std::string("Bearer ") + kKey;
    Dashboard d;
    // The library folder is set before build; the definition sits under a manufacturer folder and
    // its ID is that relative path.
    d.options.fixtureLibraryDirectory = d.dir.file("fixtures");
    put(d.dir.file("fixtures/Generic/Generic-Dimmer.qxf"),
        "<FixtureDefinition><Manufacturer>Generic</Manufacturer><Model>Dimmer</Model></FixtureDefinition>");
    d.build(makeBackend(Backend::proxy));
    // The same handler answers 503 before the key file exists and 401 after it appears; POST is
    // refused with 405 even when authorised.
    EXPECT_EQ(d.call("GET", "/api/fixture-library?q=dim").status(), 503);
    put(d.dataDir + "/lighting/control-key", kKey);
    EXPECT_EQ(d.call("GET", "/api/fixture-library?q=dim").status(), 401);
    EXPECT_EQ(d.call("GET", "/api/fixture-library/definition?id=Generic/Generic-Dimmer.qxf").status(), 401);
    EXPECT_EQ(d.call("POST", "/api/fixture-library", {{"Authorization", bearer}}).status(), 405);

    // The query DIM matches the model Dimmer, so search ignores case; the answer also reports a
    // total and whether the list was cut.
    auto found = d.call("GET", "/api/fixture-library?q=DIM", {{"Authorization", bearer}});
    EXPECT_EQ(found.status(), 200);
    EXPECT_EQ(found.body(),
              "{\"fixtures\":[{\"id\":\"Generic/Generic-Dimmer.qxf\",\"manufacturer\":\"Generic\",\"model\":"
              "\"Dimmer\"}],\"total\":1,\"truncated\":false}\n");
    expectCommonHeaders(found);
    auto fetched =
        d.call("GET", "/api/fixture-library/definition?id=Generic/Generic-Dimmer.qxf", {{"Authorization", bearer}});
    EXPECT_EQ(fetched.status(), 200);
    EXPECT_NE(fetched.body().find("<Model>Dimmer</Model>"), std::string::npos);
    EXPECT_EQ(member(d.logLines().back(), "action"), "desk.fixtures");

    Dashboard none;
    none.options.fixtureLibraryDirectory = none.dir.file("absent");
    none.build(makeBackend(Backend::proxy));
    put(none.dataDir + "/lighting/control-key", kKey);
    // A library folder that does not exist gives 404 with its own message rather than an empty
    // list.
    auto missing = none.call("GET", "/api/fixture-library", {{"Authorization", bearer}});
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(), "No fixture library is installed on this device\n");
}

TEST(Dashboard, StatusAnswersByBackend) {
    struct Case {
        Backend backend;
        bool preview;
        const char* engineMode;
        const char* displayName;
        bool readOnly;
        bool developmentPreview;
    };
    // The preview environment turns the proxy backend's mode into simulation while the simulation
    // backend itself reports pi; here only rehearsal and preview set developmentPreview, and only
    // a missing backend makes the configuration read-only.
    const Case cases[] = {
        {Backend::none, false, "pi", "Lumivar", true, false},
        {Backend::proxy, false, "pi", "Lumivar", false, false},
        {Backend::mac, false, "mac", "Lumivar \xC2\xB7 Mac", false, false},
        {Backend::proxy, true, "simulation", "Lumivar", false, true},
        {Backend::simulation, false, "pi", "Lumivar", false, false},
        {Backend::rehearsal, false, "rehearsal", "Lumivar \xC2\xB7 Rehearsal", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engineMode);
        Dashboard d;
        if (c.preview) d.preview = "1";
        d.build(makeBackend(c.backend));
        auto w = d.call("GET", "/api/status");
        ASSERT_EQ(w.status(), 200);
        EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
        ASSERT_FALSE(w.body().empty());
        // The JSON body ends in a newline, its requestId equals the header, and without a desk
        // brand no hasDeskLogo key appears.
        EXPECT_EQ(w.body().back(), '\n');
        auto doc = json::parse(w.body());
        ASSERT_TRUE(doc) << w.body();
        json::Value s = doc->root();
        EXPECT_EQ(s.get("engineMode").str(), c.engineMode);
        EXPECT_EQ(s.get("displayName").str(), c.displayName);
        EXPECT_EQ(s.get("configurationReadOnly").asBool(), c.readOnly);
        EXPECT_EQ(s.get("developmentPreview").asBool(), c.developmentPreview);
        EXPECT_EQ(s.get("requestId").str(), w.headers().get("X-Request-ID"));
        EXPECT_EQ(s.get("hostname").str(), "Pi-Desk");
        EXPECT_FALSE(s.hasKey("hasDeskLogo"));
    }
}

TEST(Dashboard, StatusFoldsInTheDeskBrand) {
    Dashboard d;
    d.build(makeBackend(Backend::mac));
    // The brand file is written after build and still read, and its name wins over branding.json;
    // a logo that decodes as base64 sets hasDeskLogo.
    put(d.dataDir + "/lighting/desk-brand.json",
        "{\"displayName\":\"Studio 5\",\"logo\":\"" + base64Encode("\x89PNG logo") + "\"}");
    put(d.dir.file("branding.json"), "{\"displayName\":\"Image Name\"}");
    const std::string body = d.call("GET", "/api/status").body();
    auto doc = json::parse(body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().get("displayName").str(), "Studio 5");
    EXPECT_TRUE(doc->root().get("hasDeskLogo").asBool());
    EXPECT_FALSE(doc->root().hasKey("hasDeskIcon"));
    EXPECT_EQ(doc->root().get("engineMode").str(), "mac");

    // A damaged brand file leaves the name of the image's branding file.
    Dashboard broken;
    // A logo that is not valid base64 rejects the whole brand file, so the name falls back to
    // branding.json and hasDeskLogo is absent.
    put(broken.dataDir + "/lighting/desk-brand.json", "{\"displayName\":\"X\",\"logo\":\"not base64!\"}");
    put(broken.dir.file("branding.json"), "{\"displayName\":\"Image Name\"}");
    const std::string body2 = broken.call("GET", "/api/status").body();
    auto doc2 = json::parse(body2);
    ASSERT_TRUE(doc2);
    EXPECT_EQ(doc2->root().get("displayName").str(), "Image Name");
    EXPECT_FALSE(doc2->root().hasKey("hasDeskLogo"));
}

TEST(Dashboard, HealthAndDownload) {
    Dashboard d;
    d.build(makeBackend(Backend::proxy));
    auto health = d.call("GET", "/api/health");
    // With the proxy backend health reports output state unknown, and the body embeds this
    // response's request ID.
    EXPECT_EQ(health.body(), "{\"engineMode\":\"pi\",\"outputState\":\"unknown\",\"requestId\":\"" +
                                 health.headers().get("X-Request-ID") + "\",\"web\":\"ready\"}\n");
    EXPECT_EQ(health.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(d.call("HEAD", "/api/health").body(), "");

    auto download = d.call("GET", "/api/status/download");
    // The download carries an attachment disposition on GET and HEAD, which the plain status route
    // lacks.
    EXPECT_EQ(download.headers().get("Content-Disposition"), "attachment; filename=\"lumivar-status.json\"");
    EXPECT_TRUE(json::parse(download.body()));
    auto headDownload = d.call("HEAD", "/api/status/download");
    EXPECT_EQ(headDownload.headers().get("Content-Disposition"), "attachment; filename=\"lumivar-status.json\"");
    EXPECT_EQ(headDownload.body(), "");
    EXPECT_FALSE(d.call("GET", "/api/status").headers().has("Content-Disposition"));
}

TEST(Dashboard, ConnectionAddressStandsInWhenNoAddressIsListed) {
    Dashboard d;
    // An empty address list leaves only the connection itself to report.
    d.options.status.interfaceAddresses = []() -> Result<std::vector<net::ConfiguredAddress>> {
        return std::vector<net::ConfiguredAddress>{};
    };
    d.build(makeBackend(Backend::proxy));
    // The Host equals the connection's own address, so the request passes; the status then lists
    // that address under the label "Dashboard connection" and marks the second setup check ready.
    auto w = d.call("GET", "/api/status", {{"Host", "192.168.4.1:8080"}}, "192.168.4.1:8080");
    ASSERT_EQ(w.status(), 200);
    auto doc = json::parse(w.body());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().get("networkObservation").str(), "accepted_tcp_connection");
    EXPECT_EQ(doc->root().get("addresses").raw(),
              "[{\"interface\":\"Dashboard connection\",\"address\":\"192.168.4.1\"}]");
    EXPECT_TRUE(doc->root().get("setup").get("checks").at(1).get("ready").asBool());
    auto lines = d.logLines();
    // Three log lines: started, the network observation, completed.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(
        lines[1].find("\"msg\":\"network.observed\",\"requestId\":\"" + w.headers().get("X-Request-ID") +
                      "\",\"action\":\"network.inspect\",\"method\":\"accepted_tcp_connection\",\"result\":\"ok\"}"),
        std::string::npos)
        << lines[1];

    // Over loopback nothing is observed.
    auto local = d.call("GET", "/api/status");
    auto doc2 = json::parse(local.body());
    ASSERT_TRUE(doc2);
    EXPECT_EQ(doc2->root().get("networkObservation").str(), "interfaces");
    EXPECT_EQ(doc2->root().get("addresses").raw(), "[]");
}

}  // namespace
}  // namespace lumivar::server
