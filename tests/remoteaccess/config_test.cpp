#include <sys/stat.h>
#include <unistd.h>

#include "fixture.hpp"
#include <filesystem>

#include "remoteaccess/decode.hpp"
#include "remoteaccess/tunnel.hpp"

namespace remotetest {
namespace {

TEST(PublicKey, NormalisesOrRefuses) {
    struct Case {
        std::string in;
        std::string error;  // empty: accepted
    } cases[] = {
        {sampleKey(), ""},
        {sampleKey() + " admin@laptop", ""},
        {"  " + sampleKey() + "\t", ""},
        {sampleKey() + "\n", "Use one plain Ed25519 public key"},
        {"ssh-rsa AAAAB3NzaC1yc2E", "Use one plain Ed25519 public key"},
        {"ssh-ed25519", "Use one plain Ed25519 public key"},
        {"ssh-ed25519 " + std::string(1100, 'A'), "Use one plain Ed25519 public key"},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "Invalid Ed25519 public key"},
        {"ssh-ed25519 !!!!", "Invalid Ed25519 public key"},
        // A blob that names another key type inside.
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE4AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         "Invalid Ed25519 public key"},
    };
    for (const auto& c : cases) {
        auto k = publicKey(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(k.ok()) << c.in << ": " << k.error().message();
            EXPECT_EQ(*k, sampleKey());
        } else {
            ASSERT_FALSE(k.ok()) << c.in;
            EXPECT_EQ(k.error().message(), c.error) << c.in;
        }
    }
}

TEST(Endpoint, ValidationRulesInOrder) {
    const std::string gw = "gw.example.net:2222";
    struct Case {
        Endpoint e;
        bool development;
        std::string error;
    } cases[] = {
        {{"", "", ""}, false, ""},
        {{"", gw, ""}, false, "Set a central HTTPS address first"},
        {{"https://central.example.net", "", ""}, false, ""},
        {{"https://central.example.net:65535", "", ""}, false, ""},
        {{"https://central.example.net:0", "", ""}, false, "Invalid central server port"},
        {{"https://central.example.net:65536", "", ""}, false, "Invalid central server port"},
        {{"https://central.example.net/api", "", ""},
         false,
         "Use a server origin without a path, credentials or query"},
        {{"https://u:p@central.example.net", "", ""},
         false,
         "Use a server origin without a path, credentials or query"},
        {{"https://central.example.net?x", "", ""}, false, "Use a server origin without a path, credentials or query"},
        {{"https://-bad.example", "", ""}, false, "Use a server origin without a path, credentials or query"},
        {{"http://central.example.net", "", ""}, false, "The central server requires HTTPS"},
        {{"http://127.0.0.1:8000", "", ""}, false, "The central server requires HTTPS"},
        {{"http://127.0.0.1:8000", "", ""}, true, ""},
        {{"http://127.0.0.1", "", ""}, true, "The central server requires HTTPS"},
        {{"https://central.example.net", "", ""}, true, "Development connections must use loopback"},
        {{"https://central.example.net", "gw.example.net", sampleKey()}, false, "Use an SSH gateway hostname and port"},
        {{"https://central.example.net", gw, sampleKey() + " gw"}, false, ""},
        {{"https://central.example.net", gw, "ssh-rsa AAAA"}, false, "Use one plain Ed25519 public key"},
        {{"https://127.0.0.1:8443", gw, sampleKey()}, true, "Use an SSH gateway hostname and port"},
        {{"https://127.0.0.1:8443", "127.0.0.1:2222", sampleKey()}, true, ""},
    };
    for (const auto& c : cases) {
        Err e = validateEndpoint(c.e, c.development);
        EXPECT_EQ(e ? e->message() : "", c.error) << c.e.origin << " " << c.e.gateway << " dev=" << c.development;
    }
}

TEST(Defaults, StrictSingleObject) {
    Files f;
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", ""},
        {" {\"origin\":\"https://central.example.net\"} \n", ""},
        {"{\"origin\":\"https://c.example\",\"extra\":1}", "unknown field \"extra\""},
        {"{} {}", "Unexpected image profile data"},
        {"{\"origin\":\"http://c.example\"}", "The central server requires HTTPS"},
        {"{\"origin\":\"https://c.example\",\"pad\":\"" + std::string(4100, 'x') + "\"}", "Server defaults too large"},
    };
    for (const auto& c : cases) {
        writeFile(f.config.Defaults, c.text);
        auto d = loadDefaults(f.config.Defaults, false);
        EXPECT_EQ(d.ok() ? "" : d.error().message(), c.error) << c.text.substr(0, 60);
    }
}

TEST(PrivateDirectory, OnlyAPlainDirectoryOfTheEffectiveUser) {
    support::TempDir tmp;
    const std::string dir = tmp.file("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_FALSE(privateDirectory(dir));
    const char* msg = "Remote state must be a private directory";
    for (mode_t m : {0750, 0701, 0770}) {
        ASSERT_EQ(::chmod(dir.c_str(), m), 0);
        Err e = privateDirectory(dir);
        ASSERT_TRUE(e) << std::oct << m;
        EXPECT_EQ(e->message(), msg);
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.c_str(), tmp.file("link").c_str()), 0);
    EXPECT_TRUE(privateDirectory(tmp.file("link")));
    EXPECT_TRUE(privateDirectory(tmp.file("missing")));
    // Owned by another user: refused even with mode 0700.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        Err e = privateDirectory(dir);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), msg);
    }
}

TEST(LockState, SecondHolderRefused) {
    Files f;
    auto first = lockState(f.config.Directory);
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto second = lockState(f.config.Directory);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "Remote connector is already running");
    ::close(*first);
    auto third = lockState(f.config.Directory);
    ASSERT_TRUE(third.ok());
    ::close(*third);
}

TEST(Identity, MadeBySystemKeygenAndChecked) {
    Files f;
    auto id = newIdentity(f.config);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_TRUE(isHex32(id->id));
    EXPECT_TRUE(isHex32(id->claim));
    EXPECT_TRUE(isHex64(id->credential));
    EXPECT_EQ(id->hostKey, sampleKey());
    EXPECT_EQ(id->tunnelKey.rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_TRUE(validIdentity(*id));
    // The temporary key folder is gone again.
    for (const auto& entry : std::filesystem::directory_iterator(f.config.Directory))
        EXPECT_NE(entry.path().filename().string().rfind(".key-", 0), 0u) << entry.path();

    std::vector<std::function<void(Identity&)>> breaks = {
        [](Identity& i) { i.id = "ABC"; },
        [](Identity& i) { i.credential.pop_back(); },
        [](Identity& i) { i.claim = std::string(32, 'G'); },
        [](Identity& i) { i.tunnelKey = "ssh-rsa x"; },
        [](Identity& i) { i.privateKey = "-----BEGIN RSA PRIVATE KEY-----\n..."; },
        [](Identity& i) { i.epoch = "short"; },
        [](Identity& i) { i.confirm = std::string(64, 'Z'); },
    };
    for (size_t n = 0; n < breaks.size(); ++n) {
        Identity copy = *id;
        breaks[n](copy);
        EXPECT_FALSE(validIdentity(copy)) << "case " << n;
    }
}

TEST(Identity, KeygenFailureAndMissingHostKey) {
    Files f;
    auto bad = newIdentity(f.config, "/bin/false");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Cannot create device tunnel identity");
    ASSERT_EQ(::unlink(f.config.HostKey.c_str()), 0);
    auto waiting = newIdentity(f.config);
    ASSERT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.error().message(), "Waiting for the Pi SSH host identity");
}

// The key generator sees a fixed environment and no terminal or pipe on
// its standard input, whatever this process has.
TEST(Identity, KeygenRunsWithFixedEnvironmentAndNoInput) {
    Files f;
    const std::string probe = f.tmp.file("probe.sh"), seen = f.tmp.file("seen");
    writeFile(probe, "#!/bin/sh\nenv | sort > " + seen + "\nreadlink /proc/self/fd/0 >> " + seen + "\nexit 1\n", 0700);
    ASSERT_EQ(::setenv("LUMIVAR_PROBE_SECRET", "leak", 1), 0);
    auto id = newIdentity(f.config, probe);
    ::unsetenv("LUMIVAR_PROBE_SECRET");
    ASSERT_FALSE(id.ok());
    auto text = files::readFile(seen, 4096);
    ASSERT_TRUE(text.ok());
    // sh adds PWD (and may add SHLVL); everything else is the fixed list.
    std::string got;
    for (size_t at = 0; at < text->size();) {
        size_t nl = text->find('\n', at);
        std::string line = text->substr(at, nl - at);
        at = nl + 1;
        if (line.rfind("PWD=", 0) == 0 || line.rfind("SHLVL=", 0) == 0 || line.rfind("_=", 0) == 0) continue;
        got += line + "\n";
    }
    EXPECT_EQ(got, "HOME=/nonexistent\nLANG=C\nLC_ALL=C\nPATH=/usr/bin:/bin\n/dev/null\n");
}

TEST(SoftwareStatus, FallbackForAnythingDoubtful) {
    Files f;
    const std::string path = f.config.UpdateDirectory + "/status.json";
    const std::string good = "{\"state\":\"ready\",\"jobId\":\"" + kJob + "\",\"release\":\"" + kRelease +
                             "\",\"version\":\"1.2.3\",\"message\":\"Ready\"}";
    writeFile(path, good);
    EXPECT_EQ(readSoftwareStatus(f.config.UpdateDirectory).state, "ready");
    for (std::string text :
         {std::string("{\"state\":\"exploding\"}"), std::string("{\"state\":\"ready\",\"jobId\":\"x\"}"),
          std::string("{\"state\":\"ready\",\"message\":\"") + std::string(301, 'm') + "\"}",
          std::string("not json")}) {
        writeFile(path, text);
        EXPECT_EQ(readSoftwareStatus(f.config.UpdateDirectory).state, "idle") << text.substr(0, 40);
    }
    writeFile(f.tmp.file("elsewhere.json"), good);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(f.tmp.file("elsewhere.json").c_str(), path.c_str()), 0);
    auto s = readSoftwareStatus(f.config.UpdateDirectory);
    EXPECT_EQ(s.state, "idle");
    EXPECT_EQ(s.message, "Check for a signed software release.");
}

TEST(Report, ExtraMembersIgnoredTrailingRefused) {
    auto r = decodeReport("{\"id\":\"x\",\"linked\":true,\"epoch\":\"e\",\"future\":{\"a\":[1]},\"grants\":[]}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->linked);
    EXPECT_FALSE(decodeReport("{\"id\":\"x\"} {}").ok());
    EXPECT_FALSE(decodeReport("{\"id\":7}").ok());
    EXPECT_FALSE(decodeReport("[]").ok());
    EXPECT_TRUE(decodeAnswer("{} x").has_value());
    EXPECT_FALSE(decodeAnswer("{\"anything\":1}\n").has_value());
}

TEST(Tunnel, ArgumentsInOrder) {
    Grant g{kGrantId, 30123, 0, kEpoch};
    auto a = tunnelArguments("gw.example.net", 2222, "/s/tunnel-key", "/s/known-hosts", 22, g);
    std::vector<std::string> want{"-F", "/dev/null",         "-N", "-i", "/s/tunnel-key", "-p", "2222",
                                  "-l", "device_" + kGrantId};
    for (std::string o :
         {"BatchMode=yes", "IdentitiesOnly=yes", "IdentityAgent=none", "ForwardAgent=no", "StrictHostKeyChecking=yes",
          "HostKeyAlias=central-gateway", "UserKnownHostsFile=/s/known-hosts", "GlobalKnownHostsFile=/dev/null",
          "ExitOnForwardFailure=yes", "ConnectTimeout=5", "ServerAliveInterval=5", "ServerAliveCountMax=2"}) {
        want.push_back("-o");
        want.push_back(o);
    }
    want.insert(want.end(), {"-R", "127.0.0.1:30123:127.0.0.1:22", "gw.example.net"});
    EXPECT_EQ(a, want);
    EXPECT_EQ(a.size(), 36u);
}

TEST(Backoff, DoublesToThirtyAndResetsOnSuccess) {
    Duration b = std::chrono::seconds(1);
    std::vector<int> got;
    for (int i = 0; i < 8; ++i)
        got.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(nextExchangeDelay(false, b, {})).count()));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(nextExchangeDelay(true, b, std::chrono::milliseconds(300)), std::chrono::seconds(2));
    EXPECT_EQ(nextExchangeDelay(false, b, std::chrono::milliseconds(300)), std::chrono::milliseconds(1300));
}

}  // namespace
}  // namespace remotetest
