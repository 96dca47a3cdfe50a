// Runs of the real executable: exit statuses and where messages go.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using support::runProcess;

// Runs the executable named by LUMIVAR_BINARY; a timeout fails the current test, but the result is
// still returned so the caller's checks also run.
support::ProcessResult runLumivar(const std::vector<std::string>& args) {
    auto r = runProcess(LUMIVAR_BINARY, args);
    EXPECT_FALSE(r.timedOut);
    return r;
}

// Splits on '\n' without a trailing empty element: "a\nb\n" gives "a" and "b", empty text gives
// nothing, and "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Conflicting mode combinations must print exactly one line on standard error and nothing on
// standard output, each with its own expected exit status, 1 or 2.
TEST(Binary, RefusalsPrintOneLineOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--web", "--dry-run", "x"}, 1, "--dry-run cannot be combined with service/display modes\n"},
        {{"--loopback-test", "x", "--dry-run", "y"},
         1,
         "--loopback-test cannot be combined with appliance service modes\n"},
        {{"--mac-desk"}, 2, "Mac desk requires its own data directory and exclusive mode\n"},
        {{"--recover-owner"}, 2, "Owner modes must be exclusive\n"},
        {{"--remote-connector", "--web"}, 2, "Remote connector mode must be exclusive\n"},
        {{"--web-preview", "--listen", ":1"}, 2, "Use --web-preview by itself\n"},
    };
    for (const auto& c : cases) {
        auto r = runLumivar(c.args);
        EXPECT_EQ(r.exitStatus, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

// Modes whose implementation is not part of this build say so and fail; the
// owner gateway without provisioned state fails with its own line.
TEST(Binary, UnbuiltModesFailWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--display"}, "console display mode is not available in this build\n"},
        {{"--loopback-test", "routes.json"}, "loopback simulation mode is not available in this build\n"},
        {{"--owner-web", "--owner-dir", "/nonexistent/owner"},
         "Owner gateway cannot start; inspect provisioning locally\n"},
        {{"--mac-desk", "--data-dir", "/var/lib/lumivar/"}, "Mac desk mode is not available in this build\n"},
    };
    // Only the exit status and the error text are checked here; standard output is not.
    for (const auto& c : cases) {
        auto r = runLumivar(c.args);
        EXPECT_EQ(r.exitStatus, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// rfind with position 0 tests a prefix: the error line comes first, followed by the usage listing,
// which must include the data-dir entry.
TEST(Binary, ParseErrorsShowTheUsageAndExitTwo) {
    auto r = runLumivar({"--nope"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err.rfind("flag provided but not defined: --nope\nUsage: lumivar [flags]\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--data-dir string"), std::string::npos);
    EXPECT_EQ(r.out, "");

    // An integer flag given a non-number fails the same way, naming the value, the flag and "parse
    // error".
    r = runLumivar({"--remote-test-ssh-port", "22x"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err.rfind("invalid value \"22x\" for --remote-test-ssh-port: parse error\n", 0), 0u) << r.err;
}

// Help in any of the three spellings exits 0 and prints the usage to standard output, not standard
// error.
TEST(Binary, HelpExitsZero) {
    for (std::string flag : {"-h", "--help", "-help"}) {
        auto r = runLumivar({flag});
        EXPECT_EQ(r.exitStatus, 0) << flag;
        EXPECT_EQ(r.out.rfind("Usage: lumivar [flags]\n", 0), 0u) << flag;
        EXPECT_NE(r.out.find("--branding string"), std::string::npos) << flag;
    }
}

// The lighting state service logs its start and, when it cannot run (here
// its data directory is a regular file), "bootstrap.failed" with the error,
// as JSON lines on standard output, and exits 1.
TEST(Binary, LightingServiceLogsStartAndFailure) {
    // A regular file at the data directory path makes startup fail.
    support::TempDir dir;
    const std::string notADir = dir.file("data");
    std::ofstream(notADir) << "x";
    auto r = runLumivar({"--data-dir", notADir});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 2u) << r.out;

    // The start line's keys must appear in exactly this order. outputEnabled and networkListeners
    // are compared raw, so they must be the JSON literal false rather than a string.
    auto start = lumivar::json::parse(out.front());
    ASSERT_TRUE(start.ok()) << out.front();
    std::vector<std::string> keys;
    for (auto m : start->root().members()) keys.push_back(m.key.str());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "outputEnabled", "networkListeners"}));
    EXPECT_EQ(start->root().get("level").str(), "INFO");
    EXPECT_EQ(start->root().get("msg").str(), "bootstrap.start");
    EXPECT_EQ(start->root().get("outputEnabled").raw(), "false");
    EXPECT_EQ(start->root().get("networkListeners").raw(), "false");

    // Only the first and last lines are inspected; any lines between them are not checked.
    auto failed = lumivar::json::parse(out.back());
    ASSERT_TRUE(failed.ok()) << out.back();
    EXPECT_EQ(failed->root().get("level").str(), "ERROR");
    EXPECT_EQ(failed->root().get("msg").str(), "bootstrap.failed");
    EXPECT_FALSE(failed->root().get("error").str().empty());
}

}  // namespace
