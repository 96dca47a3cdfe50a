// The simulation directory's rules, with a test folder standing in for the
// system's temporary folder, and the website's address rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "simulation/directory.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::simulation;
namespace fs = std::filesystem;

// Reads in binary mode so that the marker's trailing newline is compared exactly.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat reports a symlink's own mode rather than its target's. The mask keeps permission, setuid,
// setgid and sticky bits only.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Success maps to an empty string, so each expectation compares one string.
std::string refusal(const Result<SimulationDirectoryLock>& r) { return r.ok() ? "" : r.error().message(); }

// A path with a trailing slash is accepted.
TEST(SimulationDirectory, FirstUseCreatesAPrivateMarkedDirectoryAndLocksIt) {
    support::TempDir tmp;
    const std::string dir = tmp.file("sim");
    // The second argument is the folder treated as the system's temporary directory.
    auto lock = prepareSimulationDirectory(dir + "/", tmp.path());
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(modeOf(dir), 0700u);
    // The marker must contain this exact text, newline included.
    EXPECT_EQ(readAll(dir + "/loopback-test-only"), "lumivar-loopback-only-v1\n");
    EXPECT_EQ(modeOf(dir + "/loopback-test-only"), 0600u);
    // The device ID is 32 lowercase hex characters with no trailing newline.
    const std::string id = readAll(dir + "/device-id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(modeOf(dir + "/device-id"), 0600u);
    // No temporary file of the crash-safe creation is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3);

    // While the first lock is held, a second prepare is refused. Assigning a default lock releases
    // it, and the next prepare keeps the existing device ID rather than making a new one.
    EXPECT_EQ(refusal(prepareSimulationDirectory(dir, tmp.path())), "simulation state already owned");
    *lock = SimulationDirectoryLock();
    auto again = prepareSimulationDirectory(dir, tmp.path());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(readAll(dir + "/device-id"), id);
}

// Each case gets a fresh TempDir, must be refused with its exact message and must leave no lock
// file inside sim.
TEST(SimulationDirectory, RefusesDirectoriesItMustNotUse) {
    struct Case {
        std::string name;
        // Prepares <tmp>/sim (or around it); returns the directory to use.
        std::function<std::string(const support::TempDir&)> setup;
        std::string err;
    };
    // Builds a directory that would be accepted on its own: mode 0700 and the exact marker text.
    auto marked = [](const std::string& dir) {
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        std::ofstream(dir + "/loopback-test-only") << "lumivar-loopback-only-v1\n";
    };
    const std::vector<Case> cases = {
        {"outside the temporary folder",
         [](const support::TempDir& t) {
             fs::create_directory(t.file("elsewhere"));
             // The text starts inside the test folder, but the ".." steps resolve to a path
             // outside it, so the check has to use the resolved path.
             return t.file("elsewhere/../../sim-outside");
         },
         "simulation state must be inside the system temporary directory"},
        {"group may read",
         [&](const support::TempDir& t) {
             // Starts from an acceptable directory and then adds group read and execute bits.
             marked(t.file("sim"));
             ::chmod(t.file("sim").c_str(), 0750);
             return t.file("sim");
         },
         "simulation directory must be a private real directory"},
        {"the directory is a link",
         [&](const support::TempDir& t) {
             marked(t.file("real"));
             // sim itself is a link to a directory that is otherwise acceptable.
             fs::create_symlink(t.file("real"), t.file("sim"));
             return t.file("sim");
         },
         "simulation directory must be a private real directory"},
        {"lighting is a link",
         [&](const support::TempDir& t) {
             marked(t.file("sim"));
             fs::create_directory(t.file("other"));
             // The refusal names the link by its path relative to the simulation directory.
             fs::create_symlink(t.file("other"), t.file("sim/lighting"));
             return t.file("sim");
         },
         "simulation state must not contain symlinks: lighting"},
        {"state file is a link",
         [&](const support::TempDir& t) {
             marked(t.file("sim"));
             fs::create_directory(t.file("sim/lighting"));
             // A link at the state file is refused by name, whatever it points at.
             fs::create_symlink("/etc/passwd", t.file("sim/lighting/state.json"));
             return t.file("sim");
         },
         "simulation state must not contain symlinks: lighting/state.json"},
        {"lighting is a file",
         [&](const support::TempDir& t) {
             marked(t.file("sim"));
             // lighting must be a directory; a regular file there gives its own message.
             std::ofstream(t.file("sim/lighting")) << "x";
             return t.file("sim");
         },
         "invalid lighting directory"},
        {"a real appliance's data directory",
         [](const support::TempDir& t) {
             // Data without the marker but with a device ID is treated as existing non-test state.
             fs::create_directories(t.file("sim/lighting"));
             ::chmod(t.file("sim").c_str(), 0700);
             std::ofstream(t.file("sim/device-id")) << std::string(32, 'a');
             return t.file("sim");
         },
         "refusing existing appliance/non-test state"},
        {"a marker with other text",
         [](const support::TempDir& t) {
             fs::create_directory(t.file("sim"));
             ::chmod(t.file("sim").c_str(), 0700);
             // The marker lacks its trailing newline, and because it must match byte for byte the
             // directory is refused.
             std::ofstream(t.file("sim/loopback-test-only")) << "lumivar-loopback-only-v1";
             return t.file("sim");
         },
         "refusing existing appliance/non-test state"},
    };
    for (const auto& c : cases) {
        support::TempDir tmp;
        const std::string dir = c.setup(tmp);
        // Refusal must happen before the lock file is created, which the next line checks.
        EXPECT_EQ(refusal(prepareSimulationDirectory(dir, tmp.path())), c.err) << c.name;
        EXPECT_FALSE(fs::exists(tmp.file("sim/simulation.lock"))) << c.name;
    }
}

// A directory another user made beforehand in a shared temporary folder is
// refused even when its mode and marker look right.
TEST(SimulationDirectory, RefusesADirectoryOfAnotherUser) {
    // chown to another user requires root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
    support::TempDir tmp;
    const std::string dir = tmp.file("sim");
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    std::ofstream(dir + "/loopback-test-only") << "lumivar-loopback-only-v1\n";
    // Mode and marker stay as an accepted directory has them; only the owner changes.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(prepareSimulationDirectory(dir, tmp.path())),
              "simulation directory must be a private real directory");
}

// A first start that stopped after the marker gets its device ID on the next
// start; a parent reached through a link into the temporary folder counts.
TEST(SimulationDirectory, CompletesAnInterruptedFirstStart) {
    support::TempDir tmp;
    // inner is the temporary root, and alias is a link to it inside the test folder.
    fs::create_directory(tmp.file("inner"));
    fs::create_directory_symlink(tmp.file("inner"), tmp.file("alias"));
    const std::string dir = tmp.file("inner/sim");
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    std::ofstream(dir + "/loopback-test-only") << "lumivar-loopback-only-v1\n";
    // The path goes through alias while the root is given as inner. This is accepted, so links in
    // parent components are resolved before the containment check.
    auto lock = prepareSimulationDirectory(tmp.file("alias/sim"), tmp.file("inner"));
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    // The marker existed without a device ID, and prepare wrote the missing ID.
    EXPECT_EQ(readAll(dir + "/device-id").size(), 32u);
}

// validateSimulationListen returns a truthy Err for a refused address.
TEST(SimulationListen, OnlyNumericLoopbackWithAHighPort) {
    // Every refused address gets this same message.
    const std::string refusal = "simulation requires numeric IPv4 loopback website bind and explicit port >=1024";
    struct Case {
        std::string address;
        bool ok;
    };
    // Any 127/8 address with a port from 1024 to 65535 passes. Refused are a host name, wildcard,
    // port 1023 or lower, a missing host or port, IPv6, a non-loopback address, port 65536, a plus
    // sign and a zero-padded octet.
    const std::vector<Case> cases = {
        {"127.0.0.1:8080", true},   {"127.1.2.3:1024", true},   {"127.0.0.1:65535", true}, {"localhost:8080", false},
        {"0.0.0.0:8080", false},    {"127.0.0.1:80", false},    {"127.0.0.1:1023", false}, {":8080", false},
        {"127.0.0.1", false},       {"[::1]:8080", false},      {"10.0.0.1:8080", false},  {"127.0.0.1:65536", false},
        {"127.0.0.1:+8080", false}, {"127.0.0.01:8080", false},
    };
    for (const auto& c : cases) {
        Err err = validateSimulationListen(c.address);
        // !err being true means the address was accepted.
        EXPECT_EQ(!err, c.ok) << c.address;
        if (err) EXPECT_EQ(err->message(), refusal) << c.address;
    }
}

}  // namespace
