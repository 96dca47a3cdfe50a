// The real program preparing owner cards on a temporary boot volume, with
// the first-boot provisioning stand-in consuming them in between.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/random.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using support::runProcess;

// The prompt is matched exactly and has no trailing newline, so on acceptance the receipt follows
// it directly on stdout.
constexpr const char* kPrompt =
    "This replaces administrator access and disables new SSH logins, preserving the show. Type RECOVER: ";
// Python script run after preparing. It takes the boot directory plus an owner directory and a
// generation file in state, and writes the owner state the later checks read.
const std::string kProvision = std::string(LUMIVAR_SOURCE_DIR) + "/tests/owner/provision_card.py";

// A file that cannot be read yields an empty string, which the refusal checks rely on rather than
// an error.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The three values captured from a printed receipt: the device name, the one-time code and the
// certificate fingerprint.
struct Receipt {
    std::string hostname, code, fingerprint;
};

// The receipt exactly as printed, or a failed expectation.
Receipt parseReceipt(const std::string& out) {
    // regex_match must cover the whole output, so any extra line on stdout fails the match.
    // Compiling it as a static happens once for all tests.
    static const std::regex form(
        "Keep this receipt private\\. The setup code is shown only here\\.\n"
        "Website: https://([a-z0-9-]+)\\.local:8443/owner\n"
        "One-time code: ([0-9a-f]{64})\n"
        "Certificate SHA-256: ([0-9a-f]{64})\n"
        "Verify this fingerprint in your browser before entering credentials\\. Eject the card before booting\\.\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(out, m, form)) << out;
    // On a mismatch, an all-empty Receipt is returned so the caller keeps running with failed
    // expectations instead of indexing missing groups.
    if (m.empty()) return {};
    return {m[1], m[2], m[3]};
}

// Each test gets its own fresh boot and state directories.
class OwnerCardProcess : public ::testing::Test {
protected:
    support::TempDir boot, state;

    // Creates the files the program expects on the image's boot volume. Refusals deletes
    // kernel8.img to make the directory unacceptable.
    void SetUp() override {
        for (const char* f : {"config.txt", "cmdline.txt", "kernel8.img", "lumivar-owner-image"})
            std::ofstream(boot.file(f)) << "x";
    }

    // Runs the real binary on the boot directory. In recovery mode, input is fed to stdin as the
    // answer to the prompt. A timeout counts as a failure, but the result is still returned.
    support::ProcessResult prepare(bool recover, const std::string& input = {}) {
        std::vector<std::string> args{"--prepare-owner-card", boot.path()};
        if (recover) args.push_back("--recover-owner");
        auto r = runProcess(LUMIVAR_BINARY, args, input);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The ASSERT only returns from this helper, so the calling test goes on after a failed
    // provisioning.
    void provision() {
        auto r =
            runProcess("/usr/bin/python3", {kProvision, boot.path(), state.file("owner"), state.file("generation")});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }

    std::string card() const { return readText(boot.file("lumivar-owner.json")); }
};

TEST_F(OwnerCardProcess, FreshCardReceiptCertificateAndProvisioning) {
    auto r = prepare(false);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Receipt receipt = parseReceipt(r.out);
    EXPECT_TRUE(std::regex_match(receipt.hostname, std::regex("lumivar-[0-9a-f]{6}")));

    struct stat st {};
    ASSERT_EQ(::stat(boot.file("lumivar-owner.json").c_str(), &st), 0);
    // The card must be readable by its owner only: permission bits exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = card();
    auto doc = lumivar::json::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().get("hostname").str(), receipt.hostname);
    EXPECT_EQ(doc->root().get("setupHash").str(), lumivar::sha256Hex(receipt.code));
    // Only the SHA-256 hex of the code is stored, under setupHash; the code itself must not appear
    // anywhere in the card text.
    EXPECT_EQ(text.find(receipt.code), std::string::npos) << "the code itself is never stored";

    std::ofstream(state.file("c.pem")) << doc->root().get("certificate").str();
    // The receipt's fingerprint is the SHA-256 of the DER-encoded certificate, so the PEM from the
    // card is converted before hashing.
    auto der = runProcess("/usr/bin/openssl",
                          {"x509", "-in", state.file("c.pem"), "-outform", "DER", "-out", state.file("c.der")});
    ASSERT_EQ(der.exitStatus, 0) << der.err;
    EXPECT_EQ(lumivar::sha256Hex(readText(state.file("c.der"))), receipt.fingerprint);
    auto dump = runProcess("/usr/bin/openssl", {"x509", "-in", state.file("c.pem"), "-noout", "-text"});
    // The subject alternative names must list the .local name first, then the bare hostname.
    EXPECT_NE(dump.out.find("DNS:" + receipt.hostname + ".local, DNS:" + receipt.hostname + "\n"), std::string::npos)
        << dump.out;
    EXPECT_NE(dump.out.find("CA:FALSE"), std::string::npos);

    // An unconsumed card stops a second run with the system's own message.
    auto again = prepare(false);
    // Exit 1 with the OS's EEXIST text and no receipt shows the existing card is never
    // overwritten.
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err, "open " + boot.file("lumivar-owner.json") + ": File exists\n");
    EXPECT_EQ(again.out, "");

    provision();
    EXPECT_EQ(readText(state.file("owner/hostname")), receipt.hostname + "\n");
    auto record = readText(state.file("owner/owner.json"));
    EXPECT_NE(record.find(lumivar::sha256Hex(receipt.code)), std::string::npos);
    // Once the device has left its receipt, only recovery may prepare it again.
    auto prepared = prepare(false);
    // After provisioning, a plain run is refused with status 1, even though the card file itself
    // has been consumed.
    EXPECT_EQ(prepared.exitStatus, 1);
    EXPECT_EQ(prepared.err, "card was already prepared; use explicit recovery to replace owner access\n");
}

TEST_F(OwnerCardProcess, RecoveryAsksForConfirmationAndKeepsTheHostName) {
    ASSERT_EQ(prepare(false).exitStatus, 0);
    provision();
    const std::string hostname = readText(state.file("owner/hostname"));
    const std::string firstCert = readText(state.file("owner/certificate.pem"));

    // Empty input, a blank line, lowercase, a longer word, or a different first word are all
    // refused. Each refusal gives status 2 and only the prompt on stdout, and writes no card.
    for (const char* refusal : {"", "\n", "recover\n", "RECOVERY\n", "no RECOVER\n"}) {
        auto r = prepare(true, refusal);
        EXPECT_EQ(r.exitStatus, 2) << refusal;
        EXPECT_EQ(r.out, kPrompt) << refusal;
        EXPECT_EQ(r.err, "") << refusal;
        EXPECT_EQ(::access(boot.file("lumivar-owner.json").c_str(), F_OK), -1) << refusal;
    }

    // Leading spaces and trailing words are accepted while "no RECOVER" is not, so only the first
    // word of the answer is compared.
    auto r = prepare(true, "  RECOVER   now\n");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // rfind at position 0 tests that the output starts with the prompt.
    ASSERT_EQ(r.out.rfind(kPrompt, 0), 0u);
    Receipt receipt = parseReceipt(r.out.substr(std::string(kPrompt).size()));
    EXPECT_EQ(receipt.hostname + "\n", hostname);
    const std::string text = card();
    auto doc = lumivar::json::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->root().get("recovery").asBool());

    provision();
    // Recovery issues a new certificate while keeping the same hostname.
    EXPECT_NE(readText(state.file("owner/certificate.pem")), firstCert);
    EXPECT_TRUE(std::regex_match(readText(state.file("generation")), std::regex("[0-9a-f]{64}\n")));
}

TEST_F(OwnerCardProcess, Refusals) {
    // A receipt whose only field is a hostname of "Stage" is refused as an invalid identity, with
    // status 1.
    std::ofstream(boot.file("lumivar-owner-receipt.json")) << R"({"hostname":"Stage"})";
    auto upper = prepare(true, "RECOVER\n");
    EXPECT_EQ(upper.exitStatus, 1);
    EXPECT_EQ(upper.err, "invalid existing card identity\n");

    ASSERT_EQ(::unlink(boot.file("lumivar-owner-receipt.json").c_str()), 0);
    auto noReceipt = prepare(true, "RECOVER\n");
    EXPECT_EQ(noReceipt.exitStatus, 1);
    // Without any receipt, recovery refuses with status 1 and writes nothing.
    EXPECT_EQ(noReceipt.err, "recovery requires this card\u2019s existing owner receipt; no changes written\n");

    // Once one of the expected boot files is missing, even a fresh preparation rejects the
    // directory and leaves no card behind.
    ASSERT_EQ(::unlink(boot.file("kernel8.img").c_str()), 0);
    auto wrong = prepare(false);
    EXPECT_EQ(wrong.exitStatus, 1);
    EXPECT_EQ(wrong.err, "choose the mounted boot volume of an owner-enabled Lumivar image\n");
    EXPECT_EQ(::access(boot.file("lumivar-owner.json").c_str(), F_OK), -1);
}

}  // namespace
