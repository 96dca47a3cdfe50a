// The room camera through the real processes: the lighting state service keeps
// the settings, the web service (in a network namespace of its own) lists the
// cameras and relays live video from a scripted console and RTSP-over-TLS
// camera bound on a private address of a second namespace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "control_socket.hpp"
#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;
using e2e::readAll;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr int kWebPort = 18083;
const std::string kConsole = "192.168.83.2";

class CameraEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        const std::string pid = std::to_string(getpid());
        auto a = support::TestNetns::create("lvkA" + pid);
        ASSERT_TRUE(a.ok()) << a.error().message();
        desk = std::move(*a);
        auto b = support::TestNetns::create("lvkB" + pid);
        ASSERT_TRUE(b.ok()) << b.error().message();
        console = std::move(*b);
        Err e =
            support::linkNetns(*desk, "lvkD" + pid, {"192.168.83.1/24"}, *console, "lvkC" + pid, {kConsole + "/24"});
        ASSERT_FALSE(e) << e->message();
        dataDir = tmp.file("data");
        const std::string cert = tmp.file("cert.pem"), key = tmp.file("key.pem"), clip = tmp.file("clip.h264");
        // Creates a self-signed P-256 certificate whose IP SAN is the console address, and writes
        // the SHA-256 of its DER form as 64 hex characters to the pin file. Then encodes a
        // 10-frame, 64x48 baseline H.264 clip for the camera to serve.
        ASSERT_FALSE(support::runShell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=console"
            " -keyout " +
            key + " -out " + cert + " -addext subjectAltName=IP:" + kConsole + " && openssl x509 -in " + cert +
            " -outform DER | sha256sum | cut -c1-64 > " + tmp.file("pin") +
            " && ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 10 -c:v libx264"
            " -profile:v baseline -pix_fmt yuv420p -f h264 " +
            clip));
        // Keeping the first 64 characters drops the newline that sha256sum and cut leave behind.
        pin = readAll(tmp.file("pin")).substr(0, 64);
        const std::string path = "/proxy/protect/integration/v1/cameras";
        // Routes are keyed by host, then by path. Each gives a status and a base64 body: the
        // camera list, and the RTSPS URL for cam1 on port 7441.
        std::ofstream(tmp.file("routes.json"))
            << R"({")" << kConsole << R"(":{")" << path << R"(":{"status":200,"body":")"
            << base64Encode(R"([{"id":"cam1","name":"Door"}])") << R"("},")" << path
            << R"(/cam1/rtsps-stream":{"status":200,"body":")"
            << base64Encode(R"({"medium":"rtsps://)" + kConsole + R"(:7441/cam?enableSrtp"})") << R"("}}})";
        const std::string standins = LUMIVAR_SOURCE_DIR "/tests/camera/";
        // The console HTTPS server and the camera both run in the console namespace, with the same
        // certificate, so one pinned fingerprint covers both.
        consoleServer = std::make_unique<support::Child>(
            kIp, std::vector<std::string>{"netns", "exec", console->name(), "/usr/bin/python3",
                                          standins + "console_standin.py", cert, key, kConsole, "443",
                                          tmp.file("routes.json")});
        ASSERT_TRUE(consoleServer->waitForLine("ready")) << consoleServer->err();
        camera = std::make_unique<support::Child>(
            kIp,
            std::vector<std::string>{"netns", "exec", console->name(), "/usr/bin/python3", standins + "rtsp_standin.py",
                                     cert, key, kConsole, "7441", clip, "h264", "30", "hold"});
        ASSERT_TRUE(camera->waitForLine("ready")) << camera->err();
        // The lighting service runs in the current namespace, while the web service runs in the
        // desk namespace with the same data directory. The control key is read only after both
        // report ready.
        lighting = std::make_unique<support::Child>(LUMIVAR_BINARY, std::vector<std::string>{"--data-dir", dataDir});
        ASSERT_TRUE(lighting->waitForLine("\"bootstrap.ready\"")) << lighting->err();
        web = std::make_unique<support::Child>(
            kIp, std::vector<std::string>{"netns", "exec", desk->name(), LUMIVAR_BINARY, "--web", "--listen",
                                          "127.0.0.1:" + std::to_string(kWebPort), "--data-dir", dataDir});
        ASSERT_TRUE(web->waitForLine("\"web.ready\"")) << web->err();
        controlKey = readAll(dataDir + "/lighting/control-key");
    }

    // Every request carries the control key as a bearer token. Content-Type is set only when a
    // body is sent.
    http::ClientRequest request(const std::string& method, const std::string& target, const std::string& body = "") {
        http::ClientRequest r;
        r.method = method;
        r.target = target;
        r.headers.set("Host", "127.0.0.1:" + std::to_string(kWebPort));
        r.headers.set("Authorization", "Bearer " + controlKey);
        if (!body.empty()) r.headers.set("Content-Type", "application/json");
        r.body = body;
        r.timeout = std::chrono::seconds(10);
        return r;
    }
    // One exchange with the web service, from inside its namespace.
    http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        http::ClientResponse out;
        EXPECT_FALSE(support::runInNetns(desk->name(), [&] {
            http::Client client(http::ClientOptions{});
            auto got = client.roundTrip(request(method, target, body));
            ASSERT_TRUE(got.ok()) << got.error().message();
            out = std::move(*got);
        }));
        return out;
    }

    support::TempDir tmp;
    std::string dataDir, pin, controlKey;
    std::unique_ptr<support::TestNetns> desk, console;
    std::unique_ptr<support::Child> consoleServer, camera, lighting, web;
};

// Without settings, the camera list is refused with 409. The saved settings are echoed without the
// key, which is shown only by the protect.json file containing it.
TEST_F(CameraEndToEnd, SettingsListAndLiveVideoThroughTheRealProcesses) {
    auto none = call("GET", "/api/protect/cameras");
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(none.body, "Configure the Protect console in Room cameras first\n");

    auto saved = call("PUT", "/api/protect/settings",
                      R"({"console":"https://)" + kConsole + R"(","fingerprint":")" + pin + R"(","key":"secret-key"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string reply = R"({"console":"https://)" + kConsole + R"(","fingerprint":")" + pin +
                              R"(","configured":true})"
                              "\n";
    EXPECT_EQ(saved.body, reply);
    EXPECT_EQ(call("GET", "/api/protect/settings").body, reply);
    EXPECT_EQ(readAll(dataDir + "/lighting/protect.json").find("secret-key") != std::string::npos, true);

    auto list = call("GET", "/api/protect/cameras");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.body, R"([{"id":"cam1","name":"Door"}])"
                         "\n");
    // The scripted console prints each request's path and the key it was given, which confirms the
    // key was sent.
    EXPECT_TRUE(consoleServer->waitForLine("/cameras secret-key"));

    // Live: a codec record, then frames, the first of them a key frame at 0.
    std::string stream;
    int status = 0;
    std::string type;
    // Reads until at least 4000 bytes have arrived, or until a read fails or reaches end of
    // stream.
    ASSERT_FALSE(support::runInNetns(desk->name(), [&] {
        http::Client client(http::ClientOptions{});
        auto answer = client.open(request("GET", "/api/protect/live?id=cam1"));
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        status = (*answer)->status();
        type = (*answer)->headers().get("Content-Type");
        char buf[65536];
        while (stream.size() < 4000) {
            auto n = (*answer)->read(buf, sizeof buf);
            if (!n.ok() || *n == 0) break;
            stream.append(buf, *n);
        }
    }));
    ASSERT_EQ(status, 200);
    EXPECT_EQ(type, "application/x-lumivar-video");
    ASSERT_GT(stream.size(), 30u);
    // Each record is a 4-byte big-endian length followed by a type byte. The length counts the
    // type byte, so the JSON is codecLength − 1 bytes from offset 5, and the next record starts at
    // 4 + codecLength. Example: a length of 42 puts the frame at 46.
    EXPECT_EQ(stream[4], 1);
    size_t codecLength = 0;
    for (int i = 0; i < 4; ++i) codecLength = codecLength << 8 | uint8_t(stream[size_t(i)]);
    EXPECT_TRUE(stream.substr(5, codecLength - 1).starts_with(R"({"codec":"avc1.42)")) << stream.substr(5, 40);
    const std::string frame = stream.substr(4 + codecLength);
    // Frame layout: type 2, key flag 1, an 8-byte timestamp of zero, then the first NAL unit with
    // its 4-byte start code.
    EXPECT_EQ(frame[4], 2);
    EXPECT_EQ(frame[5], 1);                                          // key
    EXPECT_EQ(frame.substr(6, 8), std::string(8, '\0'));             // time 0
    EXPECT_EQ(frame.substr(14, 5), std::string("\0\0\0\1\x67", 5));  // the SPS leads
    EXPECT_TRUE(camera->waitForLine("REQ SETUP rtsps://" + kConsole + ":7441/cam/trackID=0"));

    // DELETE clears the console and fingerprint, and removes the key from the stored file.
    auto removed = call("DELETE", "/api/protect/settings");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, "{\"console\":\"\",\"fingerprint\":\"\",\"configured\":false}\n");
    EXPECT_EQ(readAll(dataDir + "/lighting/protect.json").find("secret-key"), std::string::npos);
}

}  // namespace
