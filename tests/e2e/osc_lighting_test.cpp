// An OSC controller against the real processes: the lighting state service,
// and the web service (which runs the OSC server) inside a network namespace
// of its own, joined by a veth pair to a second namespace that stands for the
// controller. liblo's oscsend fires a mapped cue, moves the master and
// switches blackout on; liblo's oscdump receives the feedback on the
// controller's port; a sender that is not a configured peer is ignored.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "control_socket.hpp"
#include "osc/codec.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/udp.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;
using namespace std::chrono_literals;
using e2e::readAll;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kFixture = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kCue = "c0000000-0000-4000-8000-000000000001";
const net::IPv4 kDesk(192, 168, 82, 1);
const net::IPv4 kStranger(192, 168, 82, 3);
constexpr int kWebPort = 18082;

class OSCEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (access("/usr/bin/oscsend", X_OK) != 0 || access("/usr/bin/oscdump", X_OK) != 0)
            GTEST_SKIP() << "liblo-tools (oscsend, oscdump) are not installed";
        const std::string pid = std::to_string(getpid());
        auto a = support::TestNetns::create("lvoA" + pid);
        ASSERT_TRUE(a.ok()) << a.error().message();
        desk = std::move(*a);
        auto b = support::TestNetns::create("lvoB" + pid);
        ASSERT_TRUE(b.ok()) << b.error().message();
        peer = std::move(*b);
        const std::string deskLink = "lvoD" + pid, peerLink = "lvoP" + pid;
        Err e = support::linkNetns(*desk, deskLink, {"192.168.82.1/24"}, *peer, peerLink,
                                   {"192.168.82.2/24", "192.168.82.3/24"});
        ASSERT_FALSE(e) << e->message();
        dataDir = tmp.file("data");
    }

    http::ClientResponse control(const std::string& method, const std::string& target, const std::string& body = "") {
        return e2e::control(dataDir, method, target, body);
    }
    // The saved show's member, as JSON text.
    std::string showMember(const std::string& key) {
        auto state = control("GET", "/api/lighting");
        auto doc = json::parse(state.body);
        if (!doc.ok()) return "<unreadable>";
        auto v = doc->root().get("patch").get(key);
        return v.exists() ? std::string(v.raw()) : "<absent>";
    }
    // The pump's status; empty while the web service does not answer.
    std::string pumpStatus() {
        auto resp = e2e::webGet(desk->name(), kWebPort, "/api/output/pump");
        return resp.ok() ? resp->body : std::string();
    }
    void oscsend(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"netns", "exec", peer->name(), "/usr/bin/oscsend", "192.168.82.1", "9000"};
        full.insert(full.end(), args.begin(), args.end());
        auto r = support::runProcess(kIp, full);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
    }
    // Waits until the saved show's member reads as expected.
    bool awaitMember(const std::string& key, const std::string& expected) {
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            if (showMember(key) == expected) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    support::TempDir tmp;
    std::unique_ptr<support::TestNetns> desk, peer;
    std::string dataDir;
};

TEST_F(OSCEndToEnd, ControllerFiresCueMovesMasterAndBlacksOut) {
    ASSERT_FALSE(files::mkdirAll(dataDir, 0700));
    ASSERT_FALSE(files::writeFileTruncate(
        dataDir + "/osc.json",
        std::string(R"({"enabled":true,"listen":"192.168.82.1:9000",)") +
            R"("peers":[{"address":"192.168.82.2","feedbackPort":9001}],"cueSlots":[")" + kCue + R"("]})",
        0600));

    support::Child lighting(LUMIVAR_BINARY, {"--data-dir", dataDir});
    ASSERT_TRUE(lighting.waitForLine("\"bootstrap.ready\"")) << lighting.out() << lighting.err();
    const std::string id = readAll(dataDir + "/device-id");
    const std::string profile =
        R"({"id":"rgb-dimmer","name":"RGB dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0},)"
        R"({"id":"red","name":"Red","defaultValue":0}]})";
    const std::string patch =
        std::string(R"({"fixtures":[{"id":")") + kFixture + R"(","name":"Wash","universe":1,"address":1,"profile":)" +
        profile + R"(,"values":[0,0]}],"cues":[{"id":")" + kCue + R"(","name":"Warm","looks":[{"fixtureID":")" +
        kFixture + R"(","profile":)" + profile + R"(,"values":[200,50]}]}],"groups":[],"presets":[],"pilotPages":[]})";
    auto put = control(
        "PUT", "/api/lighting",
        R"({"schema":1,"deviceId":")" + id + R"(","revision":0,"patch":)" + patch + R"(,"outputEnabled":false})");
    ASSERT_EQ(put.status, 200) << put.body;

    support::Child web(kIp, {"netns", "exec", desk->name(), LUMIVAR_BINARY, "--web", "--listen",
                             "127.0.0.1:" + std::to_string(kWebPort), "--data-dir", dataDir});
    ASSERT_TRUE(web.waitForLine("\"web.ready\"")) << web.out() << web.err();
    auto ready = web.waitForLine("\"osc.ready\"");
    ASSERT_TRUE(ready) << web.out();
    EXPECT_NE(ready->find(R"("address":"192.168.82.1:9000","peers":1)"), std::string::npos) << *ready;

    // The controller's feedback port. Periodic feedback arrives unasked.
    support::Child dump(kIp, {"netns", "exec", peer->name(), "/usr/bin/oscdump", "-L", "9001"});
    ASSERT_TRUE(dump.waitForLine("/lumivar/heartbeat s \"Pi feedback ")) << dump.out() << dump.err();
    EXPECT_TRUE(dump.waitForLine("/lumivar/status s \"DISARMED\"")) << dump.out();
    EXPECT_TRUE(dump.waitForLine("/lumivar/cue/1/recall/OSCpilot/Text s \"Warm\"")) << dump.out();
    EXPECT_TRUE(dump.waitForLine("/lumivar/cue/2/recall/OSCpilot/Text s \"Unmapped cue\"")) << dump.out();

    // Output armed once the web service's pump polls, so that blackout can hold.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (pumpStatus().find(R"("stale":false)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    auto routes = control("POST", "/api/output",
                          R"({"deviceId":")" + id +
                              R"(","action":"routes","routes":[{"id":"stage","universe":1,)"
                              R"("destination":"192.168.82.2","portAddress":0}]})");
    ASSERT_EQ(routes.status, 200) << routes.body;
    auto armed = control("POST", "/api/output", R"({"deviceId":")" + id + R"(","action":"arm"})");
    ASSERT_EQ(armed.status, 200) << armed.body;
    EXPECT_TRUE(dump.waitForLine("/lumivar/armed i 1")) << dump.out();

    // Slot 1 recalls the mapped cue: its look is written into the show.
    oscsend({"/lumivar/cue/1/recall"});
    EXPECT_TRUE(dump.waitForLine("/lumivar/cue/1/recall i 1")) << dump.out();
    EXPECT_TRUE(dump.waitForLine("/lumivar/cue/" + std::string(kCue) + "/matches i 1")) << dump.out();
    EXPECT_TRUE(
        awaitMember("cueFire", std::string(R"({"id":")") + kCue + R"(","cueID":")" + kCue + R"(","paused":false})"));
    EXPECT_NE(showMember("fixtures").find(R"("values":[200,50])"), std::string::npos) << showMember("fixtures");

    oscsend({"/lumivar/master", "f", "0.25"});
    EXPECT_TRUE(dump.waitForLine("/lumivar/master f 0.25")) << dump.out();
    EXPECT_TRUE(awaitMember("master", "0.25"));

    oscsend({"/lumivar/blackout/on"});
    EXPECT_TRUE(dump.waitForLine("/lumivar/blackout i 1")) << dump.out();
    EXPECT_TRUE(dump.waitForLine("/lumivar/status s \"BLACKOUT\"")) << dump.out();
    EXPECT_NE(control("GET", "/api/output").body.find(R"("armed":true,"blackout":true)"), std::string::npos);

    // A sender that is not a configured peer: its blackout release is dropped.
    // The peer's master that follows shows that the server has read past it.
    ASSERT_FALSE(support::runInNetns(peer->name(), [&] {
        auto s = net::UdpSocket::open(net::Endpoint{kStranger, 0});
        ASSERT_TRUE(s.ok()) << s.error().message();
        auto off = osc::encodeOSC("/lumivar/blackout", false);
        ASSERT_TRUE(s->sendTo(off, net::Endpoint{kDesk, 9000}).ok());
    }));
    oscsend({"/lumivar/master", "f", "0.5"});
    EXPECT_TRUE(awaitMember("master", "0.5"));
    EXPECT_NE(control("GET", "/api/output").body.find(R"("armed":true,"blackout":true)"), std::string::npos)
        << control("GET", "/api/output").body;

    web.signal(SIGTERM);
    EXPECT_EQ(web.wait(), 0);
    lighting.signal(SIGTERM);
    EXPECT_EQ(lighting.wait(), 0);
}

}  // namespace
