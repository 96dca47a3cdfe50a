// Preparing an owner card on a boot volume: the volume and receipt checks,
// the card's contents and certificate, and what a failed write leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "owner/card.hpp"
#include "owner/host_name.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/random.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace owner = lumivar::owner;
namespace files = lumivar::files;
using lumivar::Instant;
using lumivar::ManualClock;

constexpr const char* kWrongVolume = "choose the mounted boot volume of an owner-enabled Lumivar image";
constexpr const char* kNoReceipt = "recovery requires this card\u2019s existing owner receipt; no changes written";
constexpr const char* kPrepared = "card was already prepared; use explicit recovery to replace owner access";
constexpr const char* kBadIdentity = "invalid existing card identity";

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readText(const std::string& path) {
    auto r = files::readFile(path, 1 << 20);
    return r ? *r : std::string();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct BootVolume {
    support::TempDir dir;
    BootVolume() {
        for (const char* f : {"config.txt", "cmdline.txt", "kernel8.img", "lumivar-owner-image"})
            writeText(dir.file(f), "x");
    }
    std::string card() const { return dir.file("lumivar-owner.json"); }
    std::string receipt() const { return dir.file("lumivar-owner-receipt.json"); }
};

// openssl's text dump of a PEM certificate.
std::string certificateText(const std::string& pem) {
    support::TempDir d;
    writeText(d.file("c.pem"), pem);
    auto r = support::runProcess("/usr/bin/openssl", {"x509", "-noout", "-text", "-in", d.file("c.pem")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
}

std::string derFingerprint(const std::string& pem) {
    support::TempDir d;
    writeText(d.file("c.pem"), pem);
    auto r = support::runProcess("/usr/bin/openssl",
                                 {"x509", "-outform", "DER", "-in", d.file("c.pem"), "-out", d.file("c.der")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return lumivar::sha256Hex(readText(d.file("c.der")));
}

TEST(OwnerCard, FreshCardCertificateAndHash) {
    // 2024-02-29T12:00:00Z: five calendar years later has no 29 February.
    auto clock = std::make_shared<ManualClock>(Instant{std::chrono::seconds(1000), std::chrono::seconds(1709208000)});
    owner::CardEnvironment env;
    env.clock = clock;
    auto made = owner::newCard("", false, env);
    ASSERT_TRUE(made) << made.error().message();
    const auto& card = made->card;
    const auto& receipt = made->receipt;

    EXPECT_EQ(card.hostname.substr(0, 8), "lumivar-");
    EXPECT_EQ(card.hostname.size(), 14u);
    EXPECT_EQ(card.hostname.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    EXPECT_TRUE(owner::matchesHostPattern(card.hostname));
    EXPECT_EQ(receipt.hostname, card.hostname);
    ASSERT_EQ(receipt.code.size(), 64u);
    EXPECT_EQ(receipt.code.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(card.setupHash, lumivar::sha256Hex(receipt.code));
    EXPECT_FALSE(card.recovery);
    EXPECT_EQ(card.privateKey.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(receipt.fingerprint, derFingerprint(card.certificate));

    std::string text = certificateText(card.certificate);
    const std::string local = card.hostname + ".local";
    EXPECT_NE(text.find("Subject: CN = " + local + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = " + local + "\n"), std::string::npos);
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("DNS:" + local + ", DNS:" + card.hostname + "\n"), std::string::npos);
    EXPECT_NE(text.find("Not Before: Feb 28 12:00:00 2024 GMT"), std::string::npos);
    EXPECT_NE(text.find("Not After : Mar  1 12:00:00 2029 GMT"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"),
              std::string::npos);
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE\n"), std::string::npos);
}

TEST(OwnerCard, KeepsAGivenHostNameAndDrawsFreshValues) {
    auto a = owner::newCard("stage-left", true);
    auto b = owner::newCard("stage-left", true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->card.hostname, "stage-left");
    EXPECT_TRUE(a->card.recovery);
    EXPECT_NE(a->receipt.code, b->receipt.code);
    EXPECT_NE(a->receipt.fingerprint, b->receipt.fingerprint);
    EXPECT_NE(a->card.privateKey, b->card.privateKey);
}

TEST(OwnerCard, RandomSourceFailureProducesNoCard) {
    for (int failAt = 1; failAt <= 3; ++failAt) {
        BootVolume boot;
        int calls = 0;
        owner::CardEnvironment env;
        env.randomHex = [&]() -> lumivar::Result<std::string> {
            if (++calls == failAt) return lumivar::Error("random source unavailable");
            return lumivar::randomHex(32);
        };
        auto r = owner::prepareCard(boot.dir.path(), false, env);
        ASSERT_FALSE(r) << failAt;
        EXPECT_EQ(r.error().message(), "random source unavailable");
        EXPECT_FALSE(exists(boot.card()));
    }
}

TEST(OwnerCard, RefusesWhatIsNotAnImageBootVolume) {
    for (const char* name : {"config.txt", "cmdline.txt", "kernel8.img", "lumivar-owner-image"}) {
        for (const char* form : {"missing", "directory", "link"}) {
            BootVolume boot;
            std::string path = boot.dir.file(name);
            ASSERT_EQ(::unlink(path.c_str()), 0);
            if (std::string(form) == "directory") {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            }
            if (std::string(form) == "link") {
                writeText(boot.dir.file("target"), "x");
                ASSERT_EQ(::symlink("target", path.c_str()), 0);
            }
            auto r = owner::prepareCard(boot.dir.path(), false);
            ASSERT_FALSE(r) << name << " " << form;
            EXPECT_EQ(r.error().message(), kWrongVolume);
            EXPECT_FALSE(exists(boot.card()));
        }
    }
}

TEST(OwnerCard, ReceiptDecidesBetweenFreshRecoveryAndRefusal) {
    struct Case {
        const char* name;
        const char* receipt;  // nullptr: none on the volume
        bool recovery;
        const char* error;     // nullptr: a card is written
        const char* hostname;  // expected when written (nullptr: a fresh name)
    } cases[] = {
        {"fresh card", nullptr, false, nullptr, nullptr},
        {"recovery without receipt", nullptr, true, kNoReceipt, nullptr},
        {"prepared before", R"({"hostname":"stage-left"})", false, kPrepared, nullptr},
        {"recovery keeps the name", R"({"hostname":"stage-left","provisioned":true})", true, nullptr, "stage-left"},
        {"upper-case name", R"({"hostname":"Stage-Left"})", true, kBadIdentity, nullptr},
        {"upper-case name without recovery", R"({"hostname":"Stage-Left"})", false, kBadIdentity, nullptr},
        {"localhost-like but valid name", R"({"hostname":"ab"})", true, nullptr, "ab"},
        {"name too short", R"({"hostname":"a"})", true, kBadIdentity, nullptr},
        {"name not a string", R"({"hostname":7})", true, kBadIdentity, nullptr},
        {"no name", R"({"host":"stage-left"})", true, kBadIdentity, nullptr},
        {"not an object", R"(["stage-left"])", true, kBadIdentity, nullptr},
        {"not JSON", "stage-left", true, kBadIdentity, nullptr},
        {"trailing data", R"({"hostname":"stage-left"} {})", true, kBadIdentity, nullptr},
    };
    for (const auto& c : cases) {
        BootVolume boot;
        if (c.receipt) writeText(boot.receipt(), c.receipt);
        auto r = owner::prepareCard(boot.dir.path(), c.recovery);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            EXPECT_FALSE(exists(boot.card())) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        if (c.hostname) {
            EXPECT_EQ(r->hostname, c.hostname) << c.name;
        }
        struct stat st {};
        ASSERT_EQ(::stat(boot.card().c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        const std::string text = readText(boot.card());
        auto doc = lumivar::json::parse(text);
        ASSERT_TRUE(doc) << c.name;
        std::string keys;
        for (auto m : doc->root().members()) keys += m.key.str() + ",";
        EXPECT_EQ(keys, "schema,hostname,setupHash,certificate,privateKey,recovery,") << c.name;
        EXPECT_EQ(doc->root().get("schema").raw(), "1");
        EXPECT_EQ(doc->root().get("hostname").str(), r->hostname);
        EXPECT_EQ(doc->root().get("setupHash").str(), lumivar::sha256Hex(r->code));
        EXPECT_EQ(doc->root().get("recovery").asBool(), c.recovery);
        EXPECT_EQ(derFingerprint(doc->root().get("certificate").str()), r->fingerprint) << c.name;
    }
}

TEST(OwnerCard, UnconsumedCardStopsTheNextRun) {
    BootVolume boot;
    auto first = owner::prepareCard(boot.dir.path(), false);
    ASSERT_TRUE(first);
    std::string written = readText(boot.card());
    auto second = owner::prepareCard(boot.dir.path(), false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "open " + boot.card() + ": File exists");
    EXPECT_EQ(second.error().sysErrno(), EEXIST);
    EXPECT_EQ(readText(boot.card()), written);
}

// A card whose write, fsync or close failed is removed, so the owner can
// simply run the preparation again.
TEST(OwnerCard, IncompleteCardFileIsRemovedForARetry) {
    struct Case {
        const char* step;
        std::string message;
    } cases[] = {{"write", "write: Input/output error"}, {"fsync", "fsync "}, {"close", "close "}};
    for (const auto& c : cases) {
        BootVolume boot;
        owner::CardEnvironment env;
        std::string step = c.step;
        if (step == "write") {
            env.write = [](int fd, const void* data, size_t size) -> ssize_t {
                // Half the card reaches the file, then the medium fails.
                if (::write(fd, data, size / 2) < 0) return -1;
                errno = EIO;
                return -1;
            };
        }
        if (step == "fsync")
            env.fsync = [](int) {
                errno = EIO;
                return -1;
            };
        if (step == "close")
            env.close = [](int fd) {
                ::close(fd);
                errno = ENOSPC;
                return -1;
            };
        auto r = owner::prepareCard(boot.dir.path(), false, env);
        ASSERT_FALSE(r) << c.step;
        EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
        EXPECT_FALSE(exists(boot.card())) << c.step;

        auto retry = owner::prepareCard(boot.dir.path(), false);
        ASSERT_TRUE(retry) << c.step << ": " << retry.error().message();
        EXPECT_TRUE(exists(boot.card()));
    }
}

}  // namespace
