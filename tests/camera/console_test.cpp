// The console client against an HTTPS stand-in bound on private addresses
// inside a network namespace: dialling, certificate pinning and verification,
// the camera list and snapshot routes, and the stream address lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "camera/console.hpp"
#include "camera/relay.hpp"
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

// The 8-byte PNG signature, built with an explicit length, then filler; the test expects the
// snapshot route to relay it as image/png.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";
// Begins with the GIF signature; snapshots of this kind are expected to be refused with 502.
const std::string kGIF = "GIF89a-not-allowed";
// The test expects the "state" field to be dropped, so the route answers with only id and name.
const std::string kList = R"([{"id":"cam1","name":"Door","state":"CONNECTED"},{"id":"cam2","name":"Stage"}])";
const std::string kPath = "/proxy/protect/integration/v1/cameras";

std::string route(int status, const std::string& body) {
    return R"({"status":)" + std::to_string(status) + R"(,"body":")" + base64Encode(body) + "\"}";
}

// A JSON array of 513 cameras with ids c0 to c512; the "list of 513" case expects the client to
// refuse it as an invalid list.
std::string bigList() {
    std::string s = "[";
    for (int i = 0; i < 513; ++i)
        s += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","name":"n"})";
    return s + "]";
}

class ConsoleNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Namespace names carry the process id, so two test processes running at once do not
        // collide.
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
        // The subjectAltName lists console.lan and the three console addresses, which the
        // server-name test relies on. The pin file holds the SHA-256 of the DER certificate as 64
        // hex characters.
        if (Err e = runShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                             " -subj /CN=console.lan -keyout " +
                             key + " -out " + cert +
                             " -addext subjectAltName=DNS:console.lan,IP:10.77.19.2,IP:10.77.19.3,IP:10.77.19.4"
                             " && openssl x509 -in " +
                             cert + " -outform DER | sha256sum | cut -c1-64 > " + tmp->file("pin"))) {
            setupError = e->message();
            return;
        }
        // substr(0, 64) drops the newline after the hash; readFile reads at most 100 bytes.
        pin = files::readFile(tmp->file("pin"), 100).value().substr(0, 64);
        std::ofstream(tmp->file("routes.json"))
            << R"({"10.77.19.2":{")" << kPath << R"(":)" << route(200, kList) << R"(,")" << kPath
            << R"(/cam1/snapshot":)" << route(200, kPNG) << R"(,")" << kPath << R"(/gif/snapshot":)" << route(200, kGIF)
            << R"(,")" << kPath << R"(/moved/snapshot":)" << route(302, "") << R"(,")" << kPath
            << R"(/cam1/rtsps-stream":)"
            << route(
                   200,
                   R"({"medium":"rtsps://10.77.19.9:7441/x","low":"rtsps://10.77.19.2:7441/abc?enableSrtp","high":null})")
            << R"(},"10.77.19.3":{")" << kPath << R"(":)" << route(200, bigList()) << R"(,")" << kPath
            << R"(/cam1/rtsps-stream":)" << route(200, R"({"high":"rtsps://10.77.19.3:7441/h265"})")
            << R"(},"10.77.19.4":{")" << kPath << R"(":)" << route(200, "null") << R"(,")" << kPath
            << R"(/cam1/rtsps-stream":)" << route(200, R"({"low":"rtsps://10.77.19.4:7441/hold"})") << "}}";
        server = std::make_unique<support::Child>(
            "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", console->name(), "/usr/bin/python3",
                                                     LUMIVAR_SOURCE_DIR "/tests/camera/console_standin.py", cert, key,
                                                     "0.0.0.0", "443", tmp->file("routes.json")});
        if (!server->waitForLine("ready")) setupError = "stand-in did not start: " + server->err();
        for (auto [codec, address] : {std::pair{"h264", "10.77.19.2"}, {"h265", "10.77.19.3"}}) {
            const std::string clip = tmp->file(std::string("clip.") + codec);
            // Neither encoding uses B-frames (baseline profile, bframes=0), so frames come in
            // display order with evenly rising times, as the relay test checks.
            const std::string encoder = std::string(codec) == "h264"
                                            ? "-c:v libx264 -profile:v baseline -f h264"
                                            : "-c:v libx265 -x265-params bframes=0:log-level=error -f hevc";
            // Ten 64x48 frames at 30 frames per second; the relay test expects one frame record
            // for each.
            if (Err e = runShell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 10 "
                                 "-pix_fmt yuv420p " +
                                 encoder + " " + clip)) {
                setupError = e->message();
                return;
            }
            clips.push_back(clip);
            cameras.push_back(std::make_unique<support::Child>(
                "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", console->name(), "/usr/bin/python3",
                                                         LUMIVAR_SOURCE_DIR "/tests/camera/rtsp_standin.py", cert, key,
                                                         address, "7441", clip, codec, "30", "close"}));
            if (!cameras.back()->waitForLine("ready")) setupError = "camera stand-in did not start";
        }
        // A camera that keeps streaming until the viewer goes away.
        cameras.push_back(std::make_unique<support::Child>(
            "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", console->name(), "/usr/bin/python3",
                                                     LUMIVAR_SOURCE_DIR "/tests/camera/rtsp_standin.py", cert, key,
                                                     "10.77.19.4", "7441", clips[0], "h264", "30", "hold"}));
        if (!cameras.back()->waitForLine("ready")) setupError = "camera stand-in did not start";
    }
    // Child processes are released before the namespaces they run in, and the temporary directory
    // holding their certificate, key and clips goes last.
    static void TearDownTestSuite() {
        cameras.clear();
        server.reset();
        console.reset();
        desk.reset();
        tmp.reset();
    }
    // skipReason skips every test when namespaces are unavailable, and a setup error fails each
    // one with its message. Each test gets its own data directory with a lighting subdirectory of
    // mode 0700; mkdirAll's error value converts to false on success.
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
        // Serving inside the desk's namespace makes the console addresses reachable over the link;
        // runInNetns returns an error value that is expected to be false.
        support::RecordingResponseWriter w;
        EXPECT_FALSE(runInNetns(desk->name(), [&] {
            auto r = support::makeRequest("GET", target, {});
            serveCamera(w, r, dataDir, d);
        }));
        return w;
    }

    // Static members live for the whole suite and are shared by every test; dir and dataDir belong
    // to each test, so settings written by one test do not reach the next.
    static inline std::string skipReason, setupError, cert, pin;
    static inline std::unique_ptr<TestNetns> desk, console;
    static inline std::unique_ptr<support::TempDir> tmp;
    static inline std::unique_ptr<support::Child> server;
    static inline std::vector<std::unique_ptr<support::Child>> cameras;
    static inline std::vector<std::string> clips;
    support::TempDir dir;
    std::string dataDir;
};

TEST_F(ConsoleNetns, PinnedConsoleAnswersListsAndSnapshots) {
    configure("https://10.77.19.2", pin);
    auto list = get("/api/protect/cameras");
    EXPECT_EQ(list.status(), 200) << list.body();
    // Only id and name survive, and the body ends with a newline.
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
    // Called outside the desk's namespace: the method alone decides the 405, and Allow names GET.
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
        // Only the "<cert>" case passes the certificate path to the dialer; the others pass an
        // empty path.
        auto w = get("/api/protect/cameras", consoleDialer{c.caFile == "<cert>" ? cert : ""});
        EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
        // An empty expected body, as in the verified case, skips the body check.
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

// Records what the relay writes, with the time each write arrived.
class StreamWriter final : public http::ResponseWriter {
public:
    http::Headers& header() override { return inner.header(); }
    void writeHeader(int status) override { inner.writeHeader(status); }
    // Once gone is set, every write fails the way a vanished browser's would, which is how tests
    // end a relay. Each other write records its arrival time, and the tests use the count as
    // progress.
    Err write(std::string_view data) override {
        if (gone) return Error("viewer went away");
        arrivals.push_back(std::chrono::steady_clock::now());
        return inner.write(data);
    }
    Err flush() override {
        if (gone) return Error("viewer went away");
        return inner.flush();
    }
    // Accepts any timeout without applying it.
    bool setWriteTimeout(Duration) override { return true; }

    support::RecordingResponseWriter inner;
    // Atomic because the test thread sets it while a relay thread is writing.
    std::atomic<bool> gone{false};  // the browser went away: writes fail
    std::vector<std::chrono::steady_clock::time_point> arrivals;
};

struct record {
    int type;
    std::string content;
};

// Parses the relay's records: a 4-byte big-endian length n covering the type byte and the content,
// then the type, then n - 1 content bytes. For 0,0,0,24,1 followed by 23 bytes of JSON, n is 24
// and the content is those 23 bytes. A zero or overlong length stops parsing, and leftover bytes
// fail the final check.
std::vector<record> records(std::string_view body) {
    std::vector<record> out;
    while (body.size() >= 5) {
        const size_t n = size_t(uint8_t(body[0])) << 24 | size_t(uint8_t(body[1])) << 16 |
                         size_t(uint8_t(body[2])) << 8 | uint8_t(body[3]);
        EXPECT_LE(n + 4, body.size());
        if (n + 4 > body.size() || n == 0) break;
        out.push_back({uint8_t(body[4]), std::string(body.substr(5, n - 1))});
        body.remove_prefix(4 + n);
    }
    EXPECT_TRUE(body.empty());
    return out;
}

// NAL units of Annex B data, start codes of 3 or 4 bytes.
std::vector<std::string> nalUnits(std::string_view data) {
    std::vector<std::string> out;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i + 3 <= data.size();) {
        if (data.compare(i, 3, std::string_view("\0\0\1", 3)) == 0) {
            if (start != std::string_view::npos) {
                // A zero just before 00 00 01 belongs to a 4-byte start code, so it is trimmed
                // from the previous unit.
                size_t end = (i > start && data[i - 1] == 0) ? i - 1 : i;
                out.emplace_back(data.substr(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end of the data; bytes before the first start code are dropped.
    if (start != std::string_view::npos) out.emplace_back(data.substr(start));
    return out;
}

TEST_F(ConsoleNetns, LiveRelayFramesH264AndH265) {
    struct Case {
        std::string console, codecPrefix;
        size_t parameterSets;
        std::string clip;
    };
    const Case cases[] = {{"https://10.77.19.2", "avc1.", 2, clips[0]}, {"https://10.77.19.3", "hev1.1.", 3, clips[1]}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.console);
        configure(c.console, pin);
        // The bearer token sent below matches this control key, and the Host is localhost, which
        // the live route accepts.
        std::ofstream(dataDir + "/lighting/control-key") << std::string(64, 'a');
        protectLiveRelay relay;
        StreamWriter w;
        ASSERT_FALSE(runInNetns(desk->name(), [&] {
            auto r =
                support::makeRequest("GET", "/api/protect/live?id=cam1",
                                     {{"Host", "localhost:8080"}, {"Authorization", "Bearer " + std::string(64, 'a')}});
            relay.serve(w, r, dataDir);
        }));
        ASSERT_EQ(w.inner.status(), 200) << w.inner.body();
        EXPECT_EQ(w.inner.headers().get("Content-Type"), "application/x-lumivar-video");
        EXPECT_EQ(w.inner.headers().get("X-Accel-Buffering"), "no");
        auto recs = records(w.inner.body());
        // One codec record, then one frame record for each of the clip's ten frames.
        ASSERT_EQ(recs.size(), 11u);
        EXPECT_EQ(recs[0].type, 1);
        EXPECT_TRUE(recs[0].content.starts_with(R"({"codec":")" + c.codecPrefix)) << recs[0].content;

        std::vector<std::string> relayed;
        for (size_t i = 1; i < recs.size(); ++i) {
            ASSERT_EQ(recs[i].type, 2);
            const std::string& f = recs[i].content;
            ASSERT_GT(f.size(), 13u);
            EXPECT_EQ(f[0], i == 1 ? 1 : 0) << i;  // the clip's one key frame comes first
            uint64_t micros = 0;
            // Bytes 1 to 8 are the frame time in microseconds, big-endian; at 30 frames per
            // second, record i = 4 is expected at 3 * 100000 / 3 = 100000.
            for (size_t b = 1; b < 9; ++b) micros = micros << 8 | uint8_t(f[b]);
            EXPECT_EQ(micros, (i - 1) * 100000 / 3) << i;
            // The Annex B data starts at byte 9, straight after the time, with a 4-byte start
            // code.
            EXPECT_EQ(f.compare(9, 4, std::string("\0\0\0\1", 4)), 0);
            auto units = nalUnits(std::string_view(f).substr(9));
            // A key frame carries the parameter sets in front of its own units.
            const size_t skip = f[0] == 1 ? c.parameterSets : 0;
            ASSERT_GT(units.size(), skip);
            relayed.insert(relayed.end(), units.begin() + long(skip), units.end());
        }
        auto clip = files::readFile(c.clip, 1 << 20);
        ASSERT_TRUE(clip.ok());
        // Joined across all frames, the relayed units must equal the clip's units in order.
        EXPECT_EQ(relayed, nalUnits(*clip));
    }
    // The camera log shows that the relay played the lookup's address with its query removed and
    // set up its track with trackID=0 appended.
    EXPECT_TRUE(cameras[0]->waitForLine("REQ PLAY rtsps://10.77.19.2:7441/abc"));
    EXPECT_TRUE(cameras[0]->waitForLine("REQ SETUP rtsps://10.77.19.2:7441/abc/trackID=0"));
}

TEST_F(ConsoleNetns, LiveRouteRefusalsAndTwoViewerSlots) {
    const std::string key(64, 'b');
    std::ofstream(dataDir + "/lighting/control-key") << key;
    protectLiveRelay relay;
    // Runs one live request in the desk's namespace with the suite's key; the host and method vary
    // per case.
    auto serve = [&](StreamWriter& w, const std::string& target, const std::string& host = "localhost",
                     const std::string& method = "GET") {
        EXPECT_FALSE(runInNetns(desk->name(), [&] {
            auto r = support::makeRequest(method, target, {{"Host", host}, {"Authorization", "Bearer " + key}});
            relay.serve(w, r, dataDir);
        }));
    };
    struct Case {
        std::string method, target, host;
        bool configured;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"POST", "/api/protect/live?id=cam1", "localhost", true, 405, "Read-only camera\n"},
        {"GET", "/api/protect/live?id=cam1", "desk.lan", true, 403,
         "Live video requires localhost or trusted HTTPS. Snapshots remain available.\n"},
        {"GET", "/api/protect/live?id=a/b", "localhost", true, 400, "Invalid camera identity\n"},
        {"GET", "/api/protect/live?id=cam1", "localhost", false, 409, "Configure Protect in Room cameras first\n"},
        {"GET", "/api/protect/live?id=nostream", "localhost", true, 502,
         "No usable RTSPS stream. Enable a camera stream in Protect, or choose Snapshots. Check the console "
         "certificate and key.\n"},
    };
    for (const auto& c : cases) {
        // Unconfigured cases write an empty address and an empty pin.
        configure(c.configured ? "https://10.77.19.4" : "", c.configured ? pin : "");
        StreamWriter w;
        serve(w, c.target, c.host, c.method);
        EXPECT_EQ(w.inner.status(), c.status) << c.target;
        EXPECT_EQ(w.inner.body(), c.body) << c.target;
    }

    // Two viewers stream; a third is turned away until one of them leaves.
    configure("https://10.77.19.4", pin);
    // The writers are declared before the threads, so at scope exit the threads are joined before
    // the writers they use are destroyed.
    StreamWriter first, second;
    // Each viewer needs its own thread because the hold camera keeps its relay streaming until a
    // write fails.
    std::jthread a([&] { serve(first, "/api/protect/live?id=cam1"); });
    std::jthread b([&] { serve(second, "/api/protect/live?id=cam1"); });
    // Waits on the hold camera's "SENT i" log lines, up to 2 seconds each and at most 50 lines,
    // until each viewer has had three writes.
    for (int i = 0; i < 50 && (first.arrivals.size() < 3 || second.arrivals.size() < 3); ++i)
        (void)cameras[2]->waitForLine("SENT " + std::to_string(i), std::chrono::seconds(2));
    ASSERT_GE(first.arrivals.size(), 3u);
    ASSERT_GE(second.arrivals.size(), 3u);
    StreamWriter third;
    // Runs on the test thread, because a refused viewer is answered at once.
    serve(third, "/api/protect/live?id=cam1");
    EXPECT_EQ(third.inner.status(), 429);
    EXPECT_EQ(third.inner.body(), "Two live viewers are already connected. Stop one or use snapshots.\n");
    // The first viewer's next write fails, which ends its relay, lets a.join() return and frees
    // its slot.
    first.gone = true;
    a.join();
    StreamWriter fourth;
    std::jthread d([&] { serve(fourth, "/api/protect/live?id=cam1"); });
    // Two writes show that the fourth viewer took the freed slot.
    for (int i = 0; i < 50 && fourth.arrivals.size() < 2; ++i)
        (void)cameras[2]->waitForLine("SENT " + std::to_string(i), std::chrono::seconds(2));
    EXPECT_EQ(fourth.inner.status(), 200);
    // The remaining viewers' next writes fail, so their threads end and the jthread destructors
    // can join them.
    second.gone = true;
    fourth.gone = true;
}

// The keep-alive side writes while the relay side reads the same TLS
// connection: every request goes out whole and every answer comes back among
// the media packets.
TEST_F(ConsoleNetns, SessionWritesWhileAnotherThreadReads) {
    ASSERT_FALSE(runInNetns(desk->name(), [&] {
        const protectSettings s{"https://10.77.19.4", pin, "api-key-1"};
        const std::string url = "rtsps://10.77.19.4:7441/hold";
        auto stream = dialProtectStream(s, url, {}, std::chrono::seconds(6));
        ASSERT_TRUE(stream.ok()) << stream.error().message();
        // The session takes ownership of the dialled stream.
        protectRTSPSession session(std::move(*stream), url, s);
        auto track = startProtectRTSP(session);
        ASSERT_TRUE(track.ok());
        EXPECT_EQ(session.keepAliveSeconds(), 20);
        constexpr int kWrites = 200;
        std::atomic<int> written{0};
        // Sends 200 OPTIONS requests while the loop below reads; a failed write stops the writer
        // early, and the written count then shows it.
        std::jthread writer([&] {
            for (int i = 0; i < kWrites; ++i) {
                if (!session.write("OPTIONS", url).ok()) return;
                ++written;
            }
        });
        int answers = 0, packets = 0;
        // Interleaved media packets are counted and skipped; every other message must be an
        // OPTIONS answer.
        while (answers < kWrites) {
            auto m = session.read(std::chrono::seconds(5));
            ASSERT_TRUE(m.ok()) << m.error().message() << " after " << answers << " answers";
            if (m->interleaved) {
                ++packets;
                continue;
            }
            EXPECT_EQ(m->status, 200);
            // Answers must come back in request order, so the numbering also shows that no request
            // was lost or merged.
            EXPECT_EQ(m->header("cseq"), std::to_string(4 + answers));  // after DESCRIBE, SETUP, PLAY
            ++answers;
        }
        writer.join();
        EXPECT_EQ(written, kWrites);
        // At least one media packet shows that media and answers shared the connection during the
        // writes.
        EXPECT_GT(packets, 0);
        session.close();
    }));
}

}  // namespace
