// The OSC server as the web service starts it, in real time, inside a network
// namespace of its own (only its loopback exists there): a controller made of
// the liblo command-line tools fires a mapped cue, moves the master and
// receives the feedback; the lighting state service is a double on a Unix
// socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "lighting_double.hpp"
#include "osc/server.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "support/child.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace osctest;
using namespace lumivar::osc;

constexpr const char* kCue1 = "6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11";
constexpr const char* kCue2 = "a1b2c3d4-0000-4000-8000-00000000000f";

bool haveTool(const char* path) { return ::access(path, X_OK) == 0; }

TEST(OSCEndToEnd, LibloControllerFiresCueMovesMasterAndGetsFeedback) {
    if (!haveTool("/usr/bin/oscsend") || !haveTool("/usr/bin/oscdump"))
        GTEST_SKIP() << "liblo-tools (oscsend, oscdump) are not installed";
    const std::string ns = "lumivar-osc-" + std::to_string(::getpid());
    auto netns = support::TestNetns::create(ns);
    if (!netns) GTEST_SKIP() << "cannot create a network namespace: " << netns.error().message();

    support::TempDir dir;
    ASSERT_FALSE(lumivar::files::writeFileTruncate(
        dir.file("osc.json"),
        std::string(R"({"enabled":true,"listen":"127.0.0.1:9000",)") +
            R"("peers":[{"address":"127.0.0.1","feedbackPort":9001}],"cueSlots":[")" + kCue1 + R"(",""]})",
        0600));
    LightingDouble lighting(std::vector<LightingDouble::Cue>{{kCue1, "Walk-in"}, {kCue2, "Finale"}});
    auto service = std::make_unique<UnixService>(dir.file("control.sock"), lighting.handler());
    http::ClientOptions clientOptions;
    clientOptions.unixSocketPath = service->path();
    auto client = std::make_shared<http::Client>(clientOptions);

    int logFd = ::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    log::Logger logger(logFd);

    // The controller's feedback listener, inside the namespace.
    support::Child dump("/usr/sbin/ip", {"netns", "exec", ns, "/usr/bin/oscdump", "-L", "9001"});

    // The socket is bound by the thread that starts the server, so start it
    // inside the namespace; its tasks keep using that socket.
    std::stop_source context;
    std::unique_ptr<oscServer> server;
    ASSERT_FALSE(support::runInNetns(ns, [&] {
        auto started = startOSC(context.get_token(), dir.path(), client, logger);
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
    }));
    ASSERT_TRUE(server);

    auto oscsend = [&](std::vector<std::string> args) {
        std::vector<std::string> full = {"netns", "exec", ns, "/usr/bin/oscsend", "127.0.0.1", "9000"};
        full.insert(full.end(), args.begin(), args.end());
        auto r = support::runProcess("/usr/sbin/ip", full);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
    };

    // Periodic feedback reaches the listener without any command.
    ASSERT_TRUE(dump.waitForLine("/lumivar/heartbeat")) << dump.out() << dump.err();

    oscsend({"/lumivar/cue/1/recall"});
    ASSERT_TRUE(lighting.waitCommand([](const oscCommand& c) { return c.action == "cue"; }));
    EXPECT_TRUE(dump.waitForLine("/lumivar/cue/1/recall i 1")) << dump.out();
    EXPECT_TRUE(dump.waitForLine("/lumivar/cue/" + std::string(kCue1) + "/matches i 1")) << dump.out();

    oscsend({"/lumivar/master", "f", "0.25"});
    ASSERT_TRUE(lighting.waitCommand([](const oscCommand& c) { return c.action == "master"; }));
    EXPECT_TRUE(dump.waitForLine("/lumivar/master f 0.25")) << dump.out();

    // A refused message is answered on the error address.
    oscsend({"/lumivar/cue/2/recall", "T"});
    EXPECT_TRUE(dump.waitForLine("/lumivar/error s \"Cue slot is not mapped\"")) << dump.out();

    auto commands = lighting.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (oscCommand{"cue", 1, kCue1}));
    EXPECT_EQ(commands[1], (oscCommand{"master", 0.25, ""}));

    // With the lighting state service gone the controller is told so.
    service.reset();
    oscsend({"/lumivar/blackout/on"});
    EXPECT_TRUE(dump.waitForLine("/lumivar/online i 0")) << dump.out();
    EXPECT_TRUE(dump.waitForLine("/lumivar/status s \"CHECK: Pi state unavailable; command was not retried\""))
        << dump.out();

    context.request_stop();
    EXPECT_TRUE(server->waitFinished(std::chrono::seconds(5)));
    server.reset();
    dump.kill();
    ::close(logFd);

    auto logText = lumivar::files::readFile(dir.file("log"), 1 << 16);
    ASSERT_TRUE(logText);
    EXPECT_NE(logText->find(R"("level":"INFO","msg":"osc.ready","address":"127.0.0.1:9000","peers":1})"),
              std::string::npos)
        << *logText;
}

}  // namespace
