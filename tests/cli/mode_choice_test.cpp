/*
 * Table-driven checks of how chooseMode turns parsed command-line flags into either one run mode
 * or an exit status with a message. Each case's arguments go through a fresh FlagSet from
 * newFlagSet and must parse without error. commandLineFrom then builds the CommandLine that
 * chooseMode judges. The cases are grouped in the order the rules are tried: remote connector, web
 * preview, owner modes, Mac desk, loopback test, dry run, and finally the plain service modes, so
 * mixed flags show which group wins. A second test checks that every named flag value and the
 * positional arguments reach CommandLine unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.hpp"

using namespace lumivar;

namespace {

// Expected outcome of one case. When mode is set, the decision must pick that mode with an empty
// message. When mode is empty, the decision must exit with exactly this status and message.
struct Expect {
    std::optional<Mode> mode;
    int status = 0;
    std::string message;
};

// A success expectation always has status 0 and no message; the loop ignores its status and only
// checks that the message is empty.
Expect runs(Mode m) { return Expect{m, 0, {}}; }
// Leaving mode empty makes the loop compare exitStatus and message instead of a mode name.
Expect exits(int status, std::string message) { return Expect{std::nullopt, status, std::move(message)}; }

// Exact refusal texts, compared whole. In the table, the remote, preview, owner and Mac refusals
// pair with status 2, and the loopback and dry-run refusals with status 1.
const std::string kRemote = "Remote connector mode must be exclusive";
const std::string kPreview = "Use --web-preview by itself";
const std::string kOwner = "Owner modes must be exclusive";
const std::string kMac = "Mac desk requires its own data directory and exclusive mode";
const std::string kLoopback = "--loopback-test cannot be combined with appliance service modes";
const std::string kDryRun = "--dry-run cannot be combined with service/display modes";

struct Case {
    std::vector<std::string> args;
    Expect expect;
};

// Space-joins the arguments for failure traces, so {"--web", "--listen", ":9000"} prints as "--web
// --listen :9000". An empty list prints "(no arguments)" so the default case stays recognisable.
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    // The separator is added only once s already holds text, which avoids a leading space.
    for (auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s.empty() ? "(no arguments)" : s;
}

// A parse failure is recorded as a non-fatal failure that names the arguments and the parser's
// error. The decision is still computed, so the case also reports its mode result.
ModeDecision decide(const std::vector<std::string>& args) {
    FlagSet flags = newFlagSet();
    auto outcome = flags.parse(args);
    EXPECT_EQ(outcome.status, FlagSet::Status::Ok) << joined(args) << ": " << outcome.error;
    return chooseMode(commandLineFrom(flags));
}

// Later groups mix in flags from earlier ones and expect the earlier group's result. For example,
// "--owner-web --mac-desk" gets the owner refusal rather than the Mac one, and "--remote-connector
// --web" gets the remote refusal.
TEST(ModeChoice, FollowsTheRulesInOrder) {
    const std::vector<Case> cases = {
        // Defaults and the plain service modes.
        {{}, runs(Mode::LightingService)},
        {{"--data-dir", "/srv/show"}, runs(Mode::LightingService)},
        {{"--web"}, runs(Mode::Web)},
        {{"-web", "--listen", ":9000"}, runs(Mode::Web)},
        {{"--display"}, runs(Mode::Display)},
        {{"--display", "--web"}, runs(Mode::Display)},
        {{"--web=false"}, runs(Mode::LightingService)},
        // Parsing stops at the first positional argument: "--display" is not a flag here.
        {{"--web", "stray", "--display"}, runs(Mode::Web)},

        // First the remote connector, exclusive with every other mode (exit 2).
        {{"--remote-connector"}, runs(Mode::RemoteConnector)},
        {{"--remote-connector", "--remote-dir", "/x", "--remote-development", "--remote-test-ssh-port", "2222",
          "--data-dir", "/y", "--listen", ":1"},
         runs(Mode::RemoteConnector)},
        {{"--remote-connector", "--dry-run="}, runs(Mode::RemoteConnector)},
        {{"--remote-connector", "--web-preview"}, exits(2, kRemote)},
        {{"--remote-connector", "--owner-web"}, exits(2, kRemote)},
        {{"--remote-connector", "--prepare-owner-card", "/mnt/boot"}, exits(2, kRemote)},
        {{"--remote-connector", "--recover-owner"}, exits(2, kRemote)},
        {{"--remote-connector", "--mac-desk"}, exits(2, kRemote)},
        {{"--remote-connector", "--web"}, exits(2, kRemote)},
        {{"--remote-connector", "--display"}, exits(2, kRemote)},
        {{"--remote-connector", "--dry-run", "s.json"}, exits(2, kRemote)},
        {{"--remote-connector", "--loopback-test", "r.json"}, exits(2, kRemote)},

        // Then the web preview, which takes no other flag and no positional argument.
        {{"--web-preview"}, runs(Mode::WebPreview)},
        {{"-web-preview=true"}, runs(Mode::WebPreview)},
        {{"--web-preview", "--web-preview"}, runs(Mode::WebPreview)},
        {{"--web-preview", "--listen", ":1"}, exits(2, kPreview)},
        {{"--web-preview", "--listen="}, exits(2, kPreview)},
        {{"--web-preview", "--data-dir", "/var/lib/lumivar"}, exits(2, kPreview)},
        {{"--web-preview", "extra"}, exits(2, kPreview)},
        {{"--web-preview", "--", "extra"}, exits(2, kPreview)},
        {{"--web-preview", "--owner-web"}, exits(2, kPreview)},
        {{"--web-preview=false", "--web"}, runs(Mode::Web)},

        // Then the owner modes.
        {{"--owner-web"}, runs(Mode::OwnerGateway)},
        {{"--owner-web", "--owner-listen", ":9443", "--remote-socket=/x", "--data-dir", "/d"},
         runs(Mode::OwnerGateway)},
        {{"--prepare-owner-card", "/mnt/boot"}, runs(Mode::OwnerCard)},
        {{"--prepare-owner-card", "/mnt/boot", "--recover-owner"}, runs(Mode::OwnerCard)},
        {{"--recover-owner"}, exits(2, kOwner)},
        {{"--prepare-owner-card=", "--recover-owner"}, exits(2, kOwner)},
        {{"--owner-web", "--prepare-owner-card", "x"}, exits(2, kOwner)},
        {{"--owner-web", "--recover-owner"}, exits(2, kOwner)},
        {{"--owner-web", "--mac-desk"}, exits(2, kOwner)},
        {{"--owner-web", "--web"}, exits(2, kOwner)},
        {{"--owner-web", "--display"}, exits(2, kOwner)},
        {{"--prepare-owner-card", "/mnt", "--dry-run", "s"}, exits(2, kOwner)},
        {{"--prepare-owner-card", "/mnt", "--loopback-test", "r"}, exits(2, kOwner)},

        // Then the Mac desk, which needs its own data directory (the exact text only).
        {{"--mac-desk"}, exits(2, kMac)},
        {{"--mac-desk", "--data-dir", "/var/lib/lumivar"}, exits(2, kMac)},
        {{"--mac-desk", "--data-dir", "/var/lib/lumivar/"}, runs(Mode::MacDesk)},
        {{"--mac-desk", "--data-dir=/tmp/desk", "--listen", ":1", "--branding", "b.json"}, runs(Mode::MacDesk)},
        {{"--mac-desk", "--loopback-test", "x"}, exits(2, kMac)},
        {{"--mac-desk", "--data-dir=/tmp/desk", "--loopback-test", "x"}, exits(2, kMac)},
        {{"--mac-desk", "--data-dir=/tmp/desk", "--web"}, exits(2, kMac)},
        {{"--mac-desk", "--data-dir=/tmp/desk", "--display"}, exits(2, kMac)},
        {{"--mac-desk", "--data-dir=/tmp/desk", "--dry-run=s"}, exits(2, kMac)},

        // Then the loopback simulation (its refusal exits 1).
        {{"--loopback-test", "routes.json"}, runs(Mode::LoopbackTest)},
        {{"--loopback-test", "routes.json", "--listen", "127.0.0.1:9000"}, runs(Mode::LoopbackTest)},
        {{"--loopback-test", "x", "--dry-run", "y"}, exits(1, kLoopback)},
        {{"--loopback-test", "x", "--web"}, exits(1, kLoopback)},
        {{"--loopback-test", "x", "--display"}, exits(1, kLoopback)},
        {{"--loopback-test="}, runs(Mode::LightingService)},

        // Then the dry run (its refusal exits 1).
        {{"--dry-run", "scenario.json"}, runs(Mode::DryRun)},
        {{"--web", "--dry-run", "x"}, exits(1, kDryRun)},
        {{"--display", "--dry-run=x"}, exits(1, kDryRun)},
        {{"--dry-run=", "--web"}, runs(Mode::Web)},
    };
    // Each case runs independently, so one wrong decision does not hide the others.
    for (const auto& c : cases) {
        // Every failure inside this iteration is tagged with the argument line that produced it.
        SCOPED_TRACE(joined(c.args));
        ModeDecision d = decide(c.args);
        // Compares mode names as strings, with "(exit)" on either side when there is no mode, so a
        // mismatch prints readable names rather than enum values.
        EXPECT_STREQ(d.mode ? modeName(*d.mode) : "(exit)", c.expect.mode ? modeName(*c.expect.mode) : "(exit)");
        if (c.expect.mode) {
            // A chosen mode must come with an empty message; its exit status is not checked.
            EXPECT_EQ(d.message, "");
        } else {
            EXPECT_EQ(d.exitStatus, c.expect.status);
            EXPECT_EQ(d.message, c.expect.message);
        }
    }
}

// Gives every flag the connector accepts at once and checks each option field it lands in.
TEST(ModeChoice, PassesEveryFlagValueThrough) {
    FlagSet flags = newFlagSet();
    // A parse failure stops the test here, before any option is read.
    ASSERT_EQ(flags
                  .parse({"--remote-connector",
                          "--remote-dir=/r",
                          "--remote-socket",
                          "/s.sock",
                          "--remote-defaults=/d.json",
                          "--remote-generation=/g",
                          "--remote-host-key=/k.pub",
                          "--remote-authorized-keys=/ak",
                          "--update-dir=/u",
                          "--remote-development",
                          "--remote-test-ssh-port=0x8ae",
                          "--owner-dir=/o",
                          "--owner-runtime=/or",
                          "--owner-listen=:1",
                          "--owner-upstream=http://x",
                          "--branding=/b",
                          "--listen=:2",
                          "--data-dir=/dd",
                          "p1",
                          "p2"})
                  .status,
              FlagSet::Status::Ok);
    CommandLine cl = commandLineFrom(flags);
    const Options& o = cl.options;
    EXPECT_EQ(o.remoteDir, "/r");
    EXPECT_EQ(o.remoteSocket, "/s.sock");
    EXPECT_EQ(o.remoteDefaults, "/d.json");
    EXPECT_EQ(o.remoteGeneration, "/g");
    EXPECT_EQ(o.remoteHostKey, "/k.pub");
    EXPECT_EQ(o.remoteAuthorizedKeys, "/ak");
    EXPECT_EQ(o.updateDir, "/u");
    EXPECT_TRUE(o.remoteDevelopment);
    // 0x8ae is hexadecimal for 2222, so the port flag accepts a 0x-prefixed value.
    EXPECT_EQ(o.remoteTestSSHPort, 2222);
    EXPECT_EQ(o.ownerDir, "/o");
    EXPECT_EQ(o.ownerRuntime, "/or");
    EXPECT_EQ(o.ownerListen, ":1");
    EXPECT_EQ(o.ownerUpstream, "http://x");
    EXPECT_EQ(o.branding, "/b");
    EXPECT_EQ(o.listen, ":2");
    EXPECT_EQ(o.dataDir, "/dd");
    // Positional arguments keep their order after the last flag.
    EXPECT_EQ(cl.positional, (std::vector<std::string>{"p1", "p2"}));
    // Seventeen distinct flags were given, and named holds exactly one entry for each.
    EXPECT_EQ(cl.named.size(), 17u);
}

}  // namespace
