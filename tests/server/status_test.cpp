// Device status over fixture trees: every source file, the service manager and
// the interface list are replaced, so nothing of this machine leaks in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "server/status.hpp"
#include "support/temp_dir.hpp"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A fake service manager: a shell script that prints a fixed answer.
std::string fakeServiceManager(const support::TempDir& dir, const std::string& body,
                               const std::string& name = "systemctl") {
    // The script is named after `name`, so one test can keep several scripts side by side in the
    // same folder.
    const std::string path = dir.file(name);
    put(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    // The absolute path goes into statusSources.serviceManager or is passed directly to
    // applianceServiceStates.
    return path;
}

// 32 lowercase hex characters. BootstrapFileRules shows that 31 characters or one non-hex
// character is refused.
constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";

// A Pi-like system: every source present.
struct PiFixture {
    // Declared first because every later member is built from it.
    support::TempDir root;
    std::string dataDir = root.file("data");
    std::string branding = root.file("etc/branding.json");
    statusSources sources;

    PiFixture() {
        // Keys are in a different order from the serialised bootstrap object, so member order in
        // the output comes from the code, not from the file.
        put(dataDir + "/status.json", std::string("{\n  \"deviceId\": \"") + kDeviceId +
                                          "\",\n  \"outputEnabled\": false,\n  \"stage\": \"bootstrap\"\n}");
        put(branding, R"({"displayName":" Stage Left "})");
        // The length 33 keeps the embedded NUL and the newline; the expected JSON shows the model
        // with both stripped.
        put(root.file("proc/device-tree/model"), std::string("Raspberry Pi 4 Model B Rev 1.5\0\n", 33));
        // Only the first field is reported: osUptimeSeconds is 12345.67.
        put(root.file("proc/uptime"), "12345.67 45678.90\n");
        // Values are in kB and multiplied by 1024: 3884136 → 3977355264 and 2951200 → 3022028800.
        // MemFree and HugePages_Total are ignored.
        put(root.file("proc/meminfo"),
            "MemTotal:        3884136 kB\nMemFree:          123 kB\nMemAvailable:    2951200 kB\nHugePages_Total:      "
            " 0\n");
        // With 31000000000 total bytes, this is well over the factory size plus 1 MiB, so the
        // storage check passes.
        put(root.file("etc/factory-root-size-bytes"), "3000000000\n");
        put(root.file("sys/class/net/eth0/operstate"), "up\n");
        put(root.file("sys/class/net/eth0/statistics/rx_bytes"), "1000\n");
        put(root.file("sys/class/net/eth0/statistics/tx_bytes"), "2000\n");
        // wlan0's unparsable rx_bytes and missing tx_bytes both appear as 0 in the expected links.
        put(root.file("sys/class/net/wlan0/operstate"), "down\n");
        put(root.file("sys/class/net/wlan0/statistics/rx_bytes"), "garbage\n");
        // lo is left out of the links, and so is bonding_masters, a plain file with no operstate.
        put(root.file("sys/class/net/lo/operstate"), "unknown\n");
        put(root.file("sys/class/net/bonding_masters"), "\n");

        sources.deviceTreeModel = root.file("proc/device-tree/model");
        sources.uptime = root.file("proc/uptime");
        sources.meminfo = root.file("proc/meminfo");
        // Never opened; it is only handed to fileSystemUsage, which rejects any other path.
        sources.storageRoot = "/fixture-root";
        sources.factoryRootSize = root.file("etc/factory-root-size-bytes");
        sources.netClass = root.file("sys/class/net");
        // The script exits 3 unless its five arguments match exactly, so changing the queried
        // units, their order or the property list fails this test.
        sources.serviceManager =
            fakeServiceManager(root,
                               "[ \"$1 $2 $3 $4 $5\" = 'show lumivar.service ssh.service "
                               "avahi-daemon.service --property=Id,LoadState,ActiveState' ] || exit 3\n"
                               "printf 'Id=lumivar.service\\nLoadState=loaded\\nActiveState=active\\n\\n'\n"
                               "printf 'Id=ssh.service\\nLoadState=loaded\\nActiveState=active\\n\\n'\n"
                               "printf 'Id=avahi-daemon.service\\nLoadState=loaded\\nActiveState=active\\n'");
        sources.hostName = [] { return std::string("lumivar-pi"); };
        sources.environment = [](const std::string& name) -> std::optional<std::string> {
            // Makes developmentPreview true in the expected JSON.
            if (name == "LUMIVAR_PREVIEW") return std::string("1");
            return std::nullopt;
        };
        // The expected addresses keep only the two eth0 entries: lo and the wlan0 entry, whose
        // first flag is false, are dropped, while the link-local IPv6 address stays.
        sources.interfaceAddresses = []() -> Result<std::vector<net::ConfiguredAddress>> {
            return std::vector<net::ConfiguredAddress>{
                {"lo", true, true, *net::parsePrefix("127.0.0.1/8")},
                {"eth0", true, false, *net::parsePrefix("192.168.1.20/24")},
                {"eth0", true, false, *net::parsePrefix("fe80::1/64")},
                {"wlan0", false, false, *net::parsePrefix("10.9.9.9/8")},
            };
        };
        sources.fileSystemUsage = [](const std::string& path) -> Result<files::FileSystemUsage> {
            if (path != "/fixture-root") return Error("unexpected path " + path);
            return files::FileSystemUsage{31000000000, 20000000000};
        };
        // The wall-clock milliseconds end in 250, which appears as the .25 fraction of observedAt.
        sources.clock =
            std::make_shared<ManualClock>(Instant{std::chrono::seconds(5), std::chrono::milliseconds(1767225600250)});
    }
};

TEST(DeviceStatus, CollectsEverySourceInMemberOrder) {
    PiFixture f;
    // The arguments are the data folder (where status.json is read), the branding file, the
    // request id that is echoed back, and the sources.
    deviceStatus s = collectStatus(f.dataDir, f.branding, "req-1", f.sources);
    // The full document fixes member order. Services are keyed by unit name in sorted order,
    // displayName keeps its padding spaces, and the six setup checks appear in a fixed order.
    // Architecture and OS come from the build, so the string is assembled around them.
    const std::string expected =
        std::string(
            R"({"engineMode":"","links":[{"name":"eth0","state":"up","receivedBytes":1000,"transmittedBytes":2000},)"
            R"({"name":"wlan0","state":"down","receivedBytes":0,"transmittedBytes":0}],)"
            R"("networkObservation":"interfaces",)"
            R"("services":{"avahi-daemon.service":"active","lumivar.service":"active","ssh.service":"active"},)"
            R"("setup":{"ready":true,"checks":[)"
            R"({"id":"identity","title":"Device identity","ready":true,"detail":"Generated automatically and retained across restarts"},)"
            R"({"id":"network","title":"Network connection","ready":true,"detail":"An active local address is assigned"},)"
            R"({"id":"storage","title":"SD card expansion","ready":true,"detail":"The root filesystem has grown beyond the base image"},)"
            R"({"id":"bootstrap","title":"Appliance process","ready":true,"detail":"The preview bootstrap service is running"},)"
            R"({"id":"ssh","title":"SSH access","ready":true,"detail":"Key-only access is available for your authorized Macs"},)"
            R"({"id":"discovery","title":"Device discovery","ready":true,"detail":"The local discovery service is running"}]},)"
            R"("developmentPreview":true,"requestId":"req-1","observedAt":"2026-01-01T00:00:00.25Z",)"
            R"("displayName":" Stage Left ","hostname":"lumivar-pi","model":"Raspberry Pi 4 Model B Rev 1.5",)"
            R"("architecture":")") +
        buildArchitecture() + R"(","os":")" + buildOS() +
        R"(",)"
        R"("osUptimeSeconds":12345.67,"memoryTotalBytes":3977355264,"memoryAvailableBytes":3022028800,)"
        R"("storageTotalBytes":31000000000,"storageAvailableBytes":20000000000,"factoryRootSizeBytes":3000000000,)"
        R"("addresses":[{"interface":"eth0","address":"192.168.1.20/24"},{"interface":"eth0","address":"fe80::1/64"}],)"
        R"("bootstrap":{"deviceId":")" +
        kDeviceId +
        R"(","stage":"bootstrap","outputEnabled":false,"ready":true,"serviceState":"active"},)"
        R"("pairingImplemented":false,"lightingEngineImplemented":false,"configurationReadOnly":true})";
    EXPECT_EQ(deviceStatusJSON(s), expected);
}

// Each path points under a folder that does not exist, and each callback fails, so every field
// falls back to its default.
TEST(DeviceStatus, EveryMissingSourceLeavesItsDefault) {
    support::TempDir root;
    statusSources src;
    src.deviceTreeModel = root.file("none/model");
    src.uptime = root.file("none/uptime");
    src.meminfo = root.file("none/meminfo");
    src.factoryRootSize = root.file("none/factory");
    src.netClass = root.file("none/net");
    src.serviceManager = root.file("none/systemctl");
    src.hostName = [] { return std::string(); };
    src.environment = [](const std::string&) { return std::optional<std::string>(); };
    src.interfaceAddresses = []() -> Result<std::vector<net::ConfiguredAddress>> { return Error("no interfaces"); };
    src.fileSystemUsage = [](const std::string&) -> Result<files::FileSystemUsage> { return Error("no statfs"); };
    // A default-constructed ManualClock; its time appears in observedAt with no fractional part.
    src.clock = std::make_shared<ManualClock>();

    deviceStatus s = collectStatus(root.file("data"), root.file("none/branding.json"), "r", src);
    std::string json = deviceStatusJSON(s);
    // Fragments are searched instead of comparing the whole document, because architecture and OS
    // depend on the build.
    EXPECT_NE(
        json.find(
            R"("links":[],"networkObservation":"interfaces",)"
            R"("services":{"avahi-daemon.service":"unknown","lumivar.service":"unknown","ssh.service":"unknown"},)"
            R"("setup":{"ready":false,)"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("developmentPreview":false,"requestId":"r","observedAt":"2026-01-01T00:00:00Z",)"
                        R"("displayName":"Lumivar","hostname":"","model":"Not reported",)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("osUptimeSeconds":null,"memoryTotalBytes":null,"memoryAvailableBytes":null,)"
                        R"("storageTotalBytes":null,"storageAvailableBytes":null,"addresses":[],)"
                        R"("bootstrap":{"stage":"unknown","outputEnabled":false,"ready":false,)"
                        R"("code":"bootstrap_status_unavailable","serviceState":"unknown"},)"),
              std::string::npos)
        << json;
    // Unlike memory and storage, which become null, factoryRootSizeBytes is left out entirely when
    // its file is missing.
    EXPECT_EQ(json.find("hasDesk"), std::string::npos);
    EXPECT_EQ(json.find("factoryRootSizeBytes"), std::string::npos);
    // With no sources, none of the six checks passes.
    for (const setupCheck& c : s.setup.checks) EXPECT_FALSE(c.ready) << c.id;
}

// Keys match regardless of case, and the identity may be upper-case hex. outputEnabled must be
// present and false, stage must be "bootstrap", and nothing may follow the object. Any refusal
// resets stage to "unknown" and clears the identity.
TEST(DeviceStatus, BootstrapFileRules) {
    support::TempDir dir;
    const std::string id(kDeviceId);
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file at all
        bool ready;
        const char* code;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, false, "bootstrap_status_unavailable"},
        {"as written by the service", R"({"deviceId":")" + id + R"(","outputEnabled":false,"stage":"bootstrap"})", true,
         ""},
        {"upper-case identity",
         R"({"deviceId":"0123456789ABCDEF0123456789ABCDEF","outputEnabled":false,"stage":"bootstrap"})", true, ""},
        {"keys in another letter case", R"({"DeviceID":")" + id + R"(","OUTPUTENABLED":false,"Stage":"bootstrap"})",
         true, ""},
        {"outputEnabled missing", R"({"deviceId":")" + id + R"(","stage":"bootstrap"})", false,
         "bootstrap_status_invalid"},
        {"outputEnabled null", R"({"deviceId":")" + id + R"(","outputEnabled":null,"stage":"bootstrap"})", false,
         "bootstrap_status_invalid"},
        {"outputEnabled true", R"({"deviceId":")" + id + R"(","outputEnabled":true,"stage":"bootstrap"})", false,
         "bootstrap_status_invalid"},
        {"other stage", R"({"deviceId":")" + id + R"(","outputEnabled":false,"stage":"running"})", false,
         "bootstrap_status_invalid"},
        {"short identity", R"({"deviceId":")" + id.substr(1) + R"(","outputEnabled":false,"stage":"bootstrap"})", false,
         "bootstrap_status_invalid"},
        {"identity not hexadecimal",
         R"({"deviceId":"0123456789abcdef0123456789abcdeg","outputEnabled":false,"stage":"bootstrap"})", false,
         "bootstrap_status_invalid"},
        {"identity a number", R"({"deviceId":1,"outputEnabled":false,"stage":"bootstrap"})", false,
         "bootstrap_status_invalid"},
        {"trailing data", R"({"deviceId":")" + id + R"(","outputEnabled":false,"stage":"bootstrap"} {})", false,
         "bootstrap_status_invalid"},
        {"not an object", "[]", false, "bootstrap_status_invalid"},
        {"empty", "", false, "bootstrap_status_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file so the missing-file case really has none; fs::remove
        // returns false when nothing is there.
        fs::remove(dir.file("status.json"));
        if (c.file) put(dir.file("status.json"), *c.file);
        bootstrapState b = readBootstrap(dir.path());
        EXPECT_EQ(b.ready, c.ready);
        EXPECT_EQ(b.code, c.code);
        // outputEnabled stays false in every case, including the refused one whose file says true.
        EXPECT_FALSE(b.outputEnabled);
        EXPECT_EQ(b.stage, c.ready ? "bootstrap" : "unknown");
        EXPECT_EQ(b.deviceId.empty(), !c.ready);
    }
}

// Blocks are split by blank lines and matched by Id, so order, extra blank lines and foreign units
// do not matter. LoadState not-found reads as "not-installed", and an absent unit stays "unknown".
// In the second case every unit reads unknown, including ssh, whose load state is loaded but whose
// active state is reloading.
TEST(DeviceStatus, ServiceManagerOutputIsReadPerUnit) {
    struct Case {
        const char* name;
        const char* output;
        serviceStates expected;
    };
    const Case cases[] = {
        {"mixed states",
         "Id=lumivar.service\nLoadState=loaded\nActiveState=activating\n\n"
         "Id=ssh.service\nLoadState=not-found\nActiveState=inactive\n\n"
         "Id=avahi-daemon.service\nLoadState=loaded\nActiveState=failed\n",
         {{kAvahiService, "failed"}, {kLumivarService, "activating"}, {kSshService, "not-installed"}}},
        {"load state neither loaded nor not-found",
         "Id=lumivar.service\nLoadState=masked\nActiveState=inactive\n\n"
         "Id=ssh.service\nLoadState=loaded\nActiveState=reloading\n",
         {{kAvahiService, "unknown"}, {kLumivarService, "unknown"}, {kSshService, "unknown"}}},
        {"units in another order, a foreign unit, surrounding blank lines",
         "\n\nId=other.service\nLoadState=loaded\nActiveState=active\n\n"
         "Id=avahi-daemon.service\nLoadState=loaded\nActiveState=deactivating\n\n\n"
         "Id=lumivar.service\nLoadState=loaded\nActiveState=inactive\n\n",
         {{kAvahiService, "deactivating"}, {kLumivarService, "inactive"}, {kSshService, "unknown"}}},
        {"no output", "", {{kAvahiService, "unknown"}, {kLumivarService, "unknown"}, {kSshService, "unknown"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseServiceStates(c.output), c.expected);
    }
}

TEST(DeviceStatus, ServiceManagerFailuresLeaveEveryServiceUnknown) {
    support::TempDir dir;
    const serviceStates unknown = {{kAvahiService, "unknown"}, {kLumivarService, "unknown"}, {kSshService, "unknown"}};
    const std::string active = "printf 'Id=ssh.service\\nLoadState=loaded\\nActiveState=active\\n'";

    // The same output with exit status 1 is discarded entirely; a nonzero exit makes every unit
    // unknown.
    EXPECT_EQ(applianceServiceStates(fakeServiceManager(dir, active, "ok"), std::chrono::seconds(1))[kSshService],
              "active");
    EXPECT_EQ(applianceServiceStates(fakeServiceManager(dir, active + "; exit 1", "fails"), std::chrono::seconds(1)),
              unknown);
    EXPECT_EQ(applianceServiceStates(dir.file("missing"), std::chrono::seconds(1)), unknown);

    // A hanging service manager (and the child it started) is cut off at the limit.
    auto started = std::chrono::steady_clock::now();
    // The backgrounded sleep keeps a child alive after the script's own shell. The 3-second bound
    // shows that the call returns near the 300 ms limit instead of waiting about 30 seconds for
    // either sleep.
    EXPECT_EQ(applianceServiceStates(fakeServiceManager(dir, active + "; sleep 30 & sleep 30", "hangs"),
                                     std::chrono::milliseconds(300)),
              unknown);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A service manager that notes each call, says "started" on one FIFO and
// answers only once the test writes a line to another; the test holds both
// FIFOs open for reading and writing, so neither side's open ever blocks.
struct GatedServiceManager {
    support::TempDir dir;
    // Built from dir, so it must stay declared after it.
    std::string calls = dir.file("calls");
    std::string path;
    // -1 until the constructor opens the FIFOs.
    int started = -1;
    int release = -1;

    GatedServiceManager() {
        const std::string startedPath = dir.file("started"), releasePath = dir.file("release");
        EXPECT_EQ(::mkfifo(startedPath.c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo(releasePath.c_str(), 0600), 0);
        // O_CLOEXEC keeps these descriptors from being inherited by the spawned script.
        started = ::open(startedPath.c_str(), O_RDWR | O_CLOEXEC);
        release = ::open(releasePath.c_str(), O_RDWR | O_CLOEXEC);
        // Each call appends one line to calls, announces itself, blocks until it can read a line
        // from release, and then prints an active lumivar unit.
        path = fakeServiceManager(dir, "echo call >> '" + calls + "'\n" + "echo started > '" + startedPath + "'\n" +
                                           "read go < '" + releasePath + "'\n" +
                                           "printf 'Id=lumivar.service\\nLoadState=loaded\\nActiveState=active\\n'");
    }
    ~GatedServiceManager() {
        ::close(started);
        ::close(release);
    }
    // Waits (bounded) until a call has begun.
    bool waitStarted() {
        pollfd p{started, POLLIN, 0};
        // Gives up after 10 seconds so a collection that never starts fails the test instead of
        // hanging it.
        if (::poll(&p, 1, 10000) != 1) return false;
        char line[16];
        return ::read(started, line, sizeof line) > 0;
    }
    // One "go" line unblocks exactly one read in the script.
    void letOneAnswer() { EXPECT_EQ(::write(release, "go\n", 3), 3); }
    size_t callCount() const {
        std::ifstream in(calls);
        size_t n = 0;
        // One line per service-manager call.
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

// Requests that arrive while a collection is running wait for it and share its service states,
// while each still gets its own request id.
TEST(DeviceStatus, ConcurrentRequestsShareOneCollection) {
    PiFixture f;
    GatedServiceManager manager;
    f.sources.serviceManager = manager.path;
    // Raised so the gated script is not cut off while the test holds it.
    f.sources.serviceManagerLimit = std::chrono::seconds(30);
    statusCollector collector(f.dataDir, f.branding, f.sources);

    constexpr size_t kRequests = 6;
    std::vector<deviceStatus> results(kRequests);
    std::vector<std::thread> requests;
    // This request starts the collection and blocks inside the script until letOneAnswer.
    requests.emplace_back([&] { results[0] = collector.collect("req-0"); });
    EXPECT_TRUE(manager.waitStarted());
    for (size_t i = 1; i < kRequests; ++i)
        requests.emplace_back([&, i] { results[i] = collector.collect("req-" + std::to_string(i)); });
    // Every later request joins the running collection before it is let go.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (collector.waiting() < kRequests - 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(collector.waiting(), kRequests - 1);
    manager.letOneAnswer();
    for (auto& t : requests) t.join();

    // Six requests and only one script run.
    EXPECT_EQ(manager.callCount(), 1u);
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(results[i].requestId, "req-" + std::to_string(i));
        EXPECT_EQ(results[i].services[kLumivarService], "active");
        EXPECT_EQ(results[i].hostname, "lumivar-pi");
    }

    // Nothing is kept: the next request runs the service manager again.
    manager.letOneAnswer();
    EXPECT_EQ(collector.collect("req-later").requestId, "req-later");
    EXPECT_EQ(manager.callCount(), 2u);
    // No request is left parked once the last collection ends.
    EXPECT_EQ(collector.waiting(), 0u);
}

TEST(DeviceStatus, StorageCheckAgainstFactorySize) {
    constexpr uint64_t GiB4 = 4294967296, MiB = 1048576;
    struct Case {
        const char* name;
        std::optional<uint64_t> total;
        std::optional<uint64_t> factory;
        bool ready;
    };
    // Without a factory size, the total must exceed 4 GiB. With one, the total must exceed it by
    // more than 1 MiB: 2000000000 + 1048576 = 2001048576 fails, and one byte more passes. A
    // factory size of 0 fails even at 64 GB, so it does not fall back to the 4 GiB rule. Missing
    // statistics always fail.
    const Case cases[] = {
        {"no factory size, exactly 4 GiB", GiB4, std::nullopt, false},
        {"no factory size, one byte more", GiB4 + 1, std::nullopt, true},
        {"no factory size, no statistics", std::nullopt, std::nullopt, false},
        {"grown by exactly 1 MiB", 2000000000 + MiB, 2000000000, false},
        {"grown by 1 MiB and one byte", 2000000000 + MiB + 1, 2000000000, true},
        {"unreadable factory size (0)", 64000000000, 0, false},
        {"factory larger than the total", 2000000000, 3000000000, false},
        {"factory size but no statistics", std::nullopt, 2000000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deviceStatus s;
        s.storageTotalBytes = c.total;
        s.factoryRootSizeBytes = c.factory;
        // Index 2 is the storage check, matching the identity, network, storage order in the full
        // document.
        EXPECT_EQ(automaticSetup(s).checks.at(2).ready, c.ready);
    }
}

TEST(DeviceStatus, NetworkCheckNeedsAGlobalUnicastAddress) {
    struct Case {
        std::vector<std::string> addresses;
        bool ready;
    };
    // Link-local, loopback, multicast, unspecified, broadcast and unparsable addresses never
    // count. One qualifying address among others is enough, and the prefix length may be omitted.
    const Case cases[] = {
        {{"169.254.10.20/16"}, false},
        {{"fe80::1/64"}, false},
        {{"127.0.0.1/8", "::1/128"}, false},
        {{"224.0.0.251/32", "0.0.0.0/0", "255.255.255.255/32"}, false},
        {{"not an address"}, false},
        {{}, false},
        {{"169.254.10.20/16", "192.168.1.20/24"}, true},
        {{"10.1.2.3"}, true},
        {{"2001:db8::5/64"}, true},
    };
    for (const Case& c : cases) {
        deviceStatus s;
        for (const std::string& a : c.addresses) s.addresses.push_back({"eth0", a});
        EXPECT_EQ(automaticSetup(s).checks.at(1).ready, c.ready) << ::testing::PrintToString(c.addresses);
    }
}

TEST(DeviceStatus, SetupIsReadyOnlyWhenAllSixChecksAre) {
    // The smallest status that passes every check: 8000000000 bytes clears the 4 GiB rule because
    // no factory size is set.
    deviceStatus s;
    s.bootstrap.ready = true;
    s.addresses = {{"eth0", "192.168.1.2/24"}};
    s.storageTotalBytes = 8000000000;
    s.services = {{kAvahiService, "active"}, {kLumivarService, "active"}, {kSshService, "active"}};
    setupProgress p = automaticSetup(s);
    ASSERT_EQ(p.checks.size(), 6u);
    EXPECT_TRUE(p.ready);
    s.services[kSshService] = "inactive";
    p = automaticSetup(s);
    EXPECT_FALSE(p.ready);
    // Index 4 is the ssh check; one inactive service is enough to make the overall progress not
    // ready.
    EXPECT_EQ(p.checks[4].id, "ssh");
    EXPECT_FALSE(p.checks[4].ready);
}

TEST(DeviceStatus, FactoryRootSizeFile) {
    support::TempDir dir;
    // An absent file gives nullopt, but a present file that cannot be read as a number gives 0.
    // Leading whitespace is accepted; a sign, empty content or a value too large for uint64_t
    // gives 0.
    EXPECT_EQ(readFactoryRootSize(dir.file("absent")), std::nullopt);
    struct Case {
        const char* content;
        uint64_t expected;
    };
    for (const Case& c : {Case{" 3000000000\n", 3000000000}, Case{"not a number", 0}, Case{"-5", 0}, Case{"+5", 0},
                          Case{"", 0}, Case{"99999999999999999999999", 0}}) {
        put(dir.file("size"), c.content);
        EXPECT_EQ(readFactoryRootSize(dir.file("size")), std::optional<uint64_t>(c.expected)) << c.content;
    }
    fs::create_directories(dir.file("folder"));
    // A folder in place of the file counts as present but unreadable, giving 0 rather than
    // nullopt.
    EXPECT_EQ(readFactoryRootSize(dir.file("folder")), std::optional<uint64_t>(0));
}

TEST(DeviceStatus, BrandingDisplayName) {
    support::TempDir dir;
    struct Case {
        const char* content;
        std::optional<std::string> name;
    };
    // The key matches regardless of case, and the name is returned untrimmed. Whitespace-only
    // values, including the no-break space and tab, come back as nullopt, as do non-strings,
    // non-objects and truncated JSON.
    const Case cases[] = {
        {R"({"displayName":"Main Hall"})", "Main Hall"}, {R"({"DISPLAYNAME":" Padded "})", " Padded "},
        {R"({"displayName":"   "})", std::nullopt},      {"{\"displayName\":\"\\u00a0\\t\"}", std::nullopt},
        {R"({"displayName":42})", std::nullopt},         {R"(["displayName"])", std::nullopt},
        {R"({"displayName":"x")", std::nullopt},
    };
    for (const Case& c : cases) {
        put(dir.file("branding.json"), c.content);
        EXPECT_EQ(readBrandingDisplayName(dir.file("branding.json")), c.name) << c.content;
    }
    EXPECT_EQ(readBrandingDisplayName(dir.file("absent.json")), std::nullopt);
}

TEST(DeviceStatus, NetworkLinksSkipLoopbackAndEntriesWithoutState) {
    support::TempDir dir;
    put(dir.file("net/wlan0/operstate"), "dormant");
    put(dir.file("net/eth1/operstate"), " up \n");
    // The largest uint64_t value is kept, while tx_bytes, one more than that, overflows and reads
    // as 0.
    put(dir.file("net/eth1/statistics/rx_bytes"), "18446744073709551615\n");
    put(dir.file("net/eth1/statistics/tx_bytes"), "18446744073709551616\n");
    put(dir.file("net/lo/operstate"), "unknown");
    // br0 has no operstate, so it is skipped like lo.
    fs::create_directories(dir.file("net/br0"));
    std::vector<networkLink> links = readNetworkLinks(dir.file("net"));
    ASSERT_EQ(links.size(), 2u);
    // Links are sorted by name and the state is trimmed; wlan0 has no statistics folder, so both
    // counters are 0.
    EXPECT_EQ(links[0], (networkLink{"eth1", "up", 18446744073709551615ull, 0}));
    EXPECT_EQ(links[1], (networkLink{"wlan0", "dormant", 0, 0}));
    // A missing class folder gives no links rather than an error.
    EXPECT_TRUE(readNetworkLinks(dir.file("missing")).empty());
}

}  // namespace
}  // namespace lumivar::server
