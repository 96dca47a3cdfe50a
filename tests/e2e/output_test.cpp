// The show reaching a lighting node: the real lighting state service and web
// service, the web service inside a network namespace of its own, joined by a
// veth pair to a second namespace that stands for the node. What arrives on
// the node's link is decoded by tshark, an independent Art-Net reader.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "artnet/packet.hpp"
#include "control_socket.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/udp.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/tshark.hpp"

using namespace lumivar;
using namespace std::chrono_literals;
using e2e::readAll;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
const net::IPv4 kDesk(192, 168, 81, 1);
const net::IPv4 kNode(192, 168, 81, 2);
constexpr int kPortAddress = 261;  // net 1, sub-net 0, universe 5
constexpr int kWebPort = 18080;

// The fields of a capture line: opcode, universe, sequence, length, data and
// wall-clock time.
std::vector<std::string> fields(const std::string& line) { return support::captureFields(line, 6); }

class OutputEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (access(support::kTshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
        const std::string pid = std::to_string(getpid());
        auto a = support::TestNetns::create("lveA" + pid);
        ASSERT_TRUE(a.ok()) << a.error().message();
        desk = std::move(*a);
        auto b = support::TestNetns::create("lveB" + pid);
        ASSERT_TRUE(b.ok()) << b.error().message();
        node = std::move(*b);
        deskLink = "lveD" + pid;
        nodeLink = "lveN" + pid;
        Err e = support::linkNetns(*desk, deskLink, {"192.168.81.1/24"}, *node, nodeLink, {"192.168.81.2/24"});
        ASSERT_FALSE(e) << e->message();
        dataDir = tmp.file("data");
    }

    // The lighting state service runs in the test's own namespace: it opens
    // no network port, and its Unix socket is reachable from every namespace.
    std::unique_ptr<support::Child> startLighting() {
        auto c = std::make_unique<support::Child>(LUMIVAR_BINARY, std::vector<std::string>{"--data-dir", dataDir});
        EXPECT_TRUE(c->waitForLine("\"bootstrap.ready\"")) << c->out() << c->err();
        return c;
    }
    std::unique_ptr<support::Child> startWeb() {
        auto c = std::make_unique<support::Child>(
            kIp, std::vector<std::string>{"netns", "exec", desk->name(), LUMIVAR_BINARY, "--web", "--listen",
                                          "127.0.0.1:" + std::to_string(kWebPort), "--data-dir", dataDir});
        EXPECT_TRUE(c->waitForLine("\"web.ready\"")) << c->out() << c->err();
        return c;
    }

    http::ClientResponse control(const std::string& method, const std::string& target, const std::string& body = "") {
        return e2e::control(dataDir, method, target, body);
    }
    std::string outputCommand(const std::string& action, const std::string& extra = "") {
        auto r = control(
            "POST", "/api/output",
            R"({"deviceId":")" + readAll(dataDir + "/device-id") + R"(","action":")" + action + "\"" + extra + "}");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // The pump's status from the web service, asked from inside its namespace.
    std::string pumpStatus() {
        auto resp = e2e::webGet(desk->name(), kWebPort, "/api/output/pump");
        EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
        return resp.ok() ? resp->body : std::string();
    }

    // Wall-clock seconds, comparable with the capture's time stamps.
    static double wallNow() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    // How many ArtDmx packets were captured after the given wall-clock time.
    size_t sentAfter(support::Child& tshark, size_t skip, double t) {
        size_t n = 0;
        for (const auto& l : dmxLines(tshark, skip)) n += std::stod(fields(l)[5]) > t;
        return n;
    }

    std::vector<std::string> dmxLines(support::Child& tshark, size_t skip) {
        auto all = tshark.outLines();
        std::vector<std::string> lines(all.begin() + std::min(skip, all.size()), all.end());
        std::erase_if(lines, [](const std::string& l) { return fields(l)[0] != "0x5000" || fields(l)[1] == "32767"; });
        return lines;
    }

    support::TempDir tmp;
    std::unique_ptr<support::TestNetns> desk, node;
    std::string deskLink, nodeLink, dataDir;
};

TEST_F(OutputEndToEnd, ArmedRouteDeliversFramesAndStopsWithItsStateService) {
    auto lighting = startLighting();
    auto web = startWeb();
    const std::string id = readAll(dataDir + "/device-id");

    // A dimmer and an RGB fixture in universe 3, routed to the node.
    const std::string patch =
        R"({"fixtures":[)"
        R"({"id":"a0000000-0000-4000-8000-000000000001","name":"House","universe":3,"address":1,"profile":{"id":"dimmer","name":"Dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0}]},"values":[200]},)"
        R"({"id":"a0000000-0000-4000-8000-000000000002","name":"Wash","universe":3,"address":10,"profile":{"id":"rgb","name":"RGB","channels":[{"id":"red","name":"Red","defaultValue":0},{"id":"green","name":"Green","defaultValue":0},{"id":"blue","name":"Blue","defaultValue":0}]},"values":[10,20,30]})"
        R"(],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
    auto put = control(
        "PUT", "/api/lighting",
        R"({"schema":1,"deviceId":")" + id + R"(","revision":0,"patch":)" + patch + R"(,"outputEnabled":false})");
    ASSERT_EQ(put.status, 200) << put.body;
    outputCommand("routes",
                  R"(,"routes":[{"id":"stage","universe":3,"destination":"192.168.81.2","portAddress":261}])");

    // tshark on the node's link; warm-up packets on port address 32767 show
    // when the capture runs.
    support::Capture tshark =
        support::startArtNetCapture(node->name(), nodeLink,
                                    {"artnet.header.opcode", "artnet.output.universe", "artnet.output.sequence",
                                     "artnet.output.length", "dmx_chan.data_filter", "frame.time_epoch"});
    Err captured = support::awaitCapture(*tshark, desk->name(), kDesk, kNode);
    ASSERT_FALSE(captured) << captured->message();
    const size_t warmLines = tshark->outLines().size();

    // Arm; nothing was sent before.
    EXPECT_TRUE(dmxLines(*tshark, warmLines).empty());
    outputCommand("arm");

    // About ten seconds of frames: enough for the sequence to wrap.
    std::string expected(512 * 2, '0');
    auto setSlot = [&](int slot, int v) {
        static const char* d = "0123456789abcdef";
        expected[(slot - 1) * 2] = d[v >> 4];
        expected[(slot - 1) * 2 + 1] = d[v & 15];
    };
    setSlot(1, 200);
    setSlot(10, 10);
    setSlot(11, 20);
    setSlot(12, 30);
    std::vector<std::string> lines;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        lines = dmxLines(*tshark, warmLines);
        if (lines.size() >= 270) break;
        tshark->waitForLine("\x01", 200ms);  // no line holds this: just waits
    }
    ASSERT_GE(lines.size(), 270u) << "packets per 30 s: " << lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        auto f = fields(lines[i]);
        ASSERT_EQ(f[1], std::to_string(kPortAddress)) << lines[i];
        ASSERT_EQ(f[2], std::to_string(i % 255 + 1)) << "packet " << i;  // 1, 2, ... 255, 1
        ASSERT_EQ(f[3], "512");
        ASSERT_EQ(f[4], expected) << "packet " << i;
    }
    size_t polls = 0;
    for (const auto& l : tshark->outLines()) polls += fields(l)[0] == "0x2000";
    EXPECT_GE(polls, 3u);  // an ArtPoll every 3 s
    EXPECT_NE(pumpStatus().find(R"("sending":true,"stale":false)"), std::string::npos) << pumpStatus();

    // The state service dies: sending stops at once, the status turns stale after 1 s.
    lighting->kill();
    const double killed = wallNow();
    std::this_thread::sleep_for(400ms);
    std::string status = pumpStatus();
    EXPECT_NE(status.find(R"("sending":false,"stale":false)"), std::string::npos) << status;
    std::this_thread::sleep_for(1200ms);
    // A fetch may be under way when the service dies; nothing after it.
    EXPECT_EQ(sentAfter(*tshark, warmLines, killed + 0.1), 0u);
    const size_t afterStop = dmxLines(*tshark, warmLines).size();
    status = pumpStatus();
    EXPECT_NE(status.find(R"("sending":false,"stale":true)"), std::string::npos) << status;

    // A new state service starts disarmed; once the pump has polled it (its
    // first poll brings an epoch the new service has not seen, which disarms),
    // arming again resumes sending.
    lighting = startLighting();
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (pumpStatus().find(R"("stale":false)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    outputCommand("arm");
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         dmxLines(*tshark, warmLines).size() < afterStop + 10 && std::chrono::steady_clock::now() < deadline;)
        tshark->waitForLine("\x01", 100ms);
    EXPECT_GE(dmxLines(*tshark, warmLines).size(), afterStop + 10);

    // A restarted pump (a new web service) finds output disarmed.
    web->signal(SIGTERM);
    EXPECT_EQ(web->wait(), 0);
    web = startWeb();
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (control("GET", "/api/output").body.find(R"("armed":false)") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(control("GET", "/api/output").body.find(R"("armed":false)"), std::string::npos);
    const double disarmed = wallNow();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(sentAfter(*tshark, warmLines, disarmed), 0u);
}

}  // namespace
