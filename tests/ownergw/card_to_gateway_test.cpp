// From a prepared owner card to a signed-in maintenance request, with the real
// program at each step: the card is prepared, consumed by the stand-in for
// the image's first boot, and served by the gateway, whose certificate must be
// the one the receipt names; the owner claims with the receipt's code and asks
// for a network change, which the stand-in helpers pick up and answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "support/child.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// The source directory is used to find the Python helper scripts under tests/owner.
const std::string kSource = LUMIVAR_SOURCE_DIR;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "AB:CD:..." from openssl's fingerprint line as the receipt writes it.
std::string servedFingerprint(int port, const std::string& name) {
    auto hello = support::runProcess(
        "/usr/bin/openssl",
        {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", name, "-tls1_3"}, "",
        std::chrono::seconds(20));
    auto fp = support::runProcess("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256"}, hello.out);
    std::string hex;
    size_t eq = fp.out.find('=');
    if (eq == std::string::npos) return "";
    for (char c : fp.out.substr(eq + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    return hex;
}

TEST(OwnerCardToGateway, ReceiptCertificateClaimAndANetworkRequest) {
    support::TempDir dir;
    // Four work directories: the card's boot partition, the owner state (limited to the owner
    // user), the runtime directory, and the updates directory for the helpers.
    const std::string boot = dir.file("boot"), owner = dir.file("owner"), runtime = dir.file("runtime");
    for (const auto& d : {boot, owner, runtime, dir.file("updates")}) std::filesystem::create_directories(d);
    std::filesystem::permissions(owner, std::filesystem::perms::owner_all);
    // Each expected boot file is created holding the single byte "x".
    for (const char* f : {"config.txt", "cmdline.txt", "kernel8.img", "lumivar-owner-image"})
        std::ofstream(boot + "/" + f) << "x";

    // Preparing the card prints a receipt; the regex pulls out the host label, the one-time code
    // and the certificate fingerprint.
    auto prepared = support::runProcess(LUMIVAR_BINARY, {"--prepare-owner-card", boot});
    ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(prepared.out, m,
                                  std::regex("Website: https://([a-z0-9-]+)\\.local:8443/owner\n"
                                             "One-time code: ([0-9a-f]{64})\nCertificate SHA-256: ([0-9a-f]{64})\n")))
        << prepared.out;
    const std::string host = m[1], code = m[2], fingerprint = m[3];

    // The provisioning script moves the card's contents into the owner directory, where the
    // gateway reads its certificate and setup hash.
    auto provisioned =
        support::runProcess("/usr/bin/python3", {kSource + "/tests/owner/provision_card.py", boot, owner});
    ASSERT_EQ(provisioned.exitStatus, 0) << provisioned.err;

    const int port = support::freeLoopbackPort();
    // The gateway listens on one free loopback port and is given a different free port as its
    // upstream.
    support::Child gateway(LUMIVAR_BINARY, {"--owner-web", "--owner-dir", owner, "--owner-runtime", runtime,
                                            "--owner-listen", "127.0.0.1:" + std::to_string(port), "--owner-upstream",
                                            "http://127.0.0.1:" + std::to_string(support::freeLoopbackPort())});
    // Polls every 10 ms, up to 500 times, about five seconds, until the port accepts.
    for (int i = 0; i < 500 && !support::acceptsOnLoopback(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(support::acceptsOnLoopback(port)) << gateway.err();

    // The certificate served under the device's name must be the one the receipt named.
    EXPECT_EQ(servedFingerprint(port, host + ".local"), fingerprint);

    // curl trusts only the provisioned certificate, under the device's name.
    const std::string origin = "https://" + host + ".local:" + std::to_string(port);
    const std::string jar = dir.file("cookies");
    // -w adds a line feed and the HTTP status to each reply, so every output ends in its status
    // code. The cookie jar is read and written on each call, so the claim's session cookie carries
    // into later requests, and every request carries the Origin header.
    auto curl = [&](const std::string& method, const std::string& path, const std::string& body,
                    const std::string& csrf) {
        std::vector<std::string> args = {"-sS",
                                         "--max-time",
                                         "20",
                                         "--cacert",
                                         owner + "/certificate.pem",
                                         "--resolve",
                                         host + ".local:" + std::to_string(port) + ":127.0.0.1",
                                         "-b",
                                         jar,
                                         "-c",
                                         jar,
                                         "-w",
                                         "\n%{http_code}",
                                         "-X",
                                         method,
                                         "-H",
                                         "Origin: " + origin};
        // A JSON content type is sent only with a body, and the CSRF header only when a token is
        // given.
        if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        if (!csrf.empty()) args.insert(args.end(), {"-H", "X-Owner-CSRF: " + csrf});
        args.push_back(origin + path);
        auto r = support::runProcess("/usr/bin/curl", args, "", std::chrono::seconds(30));
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    };

    std::string claimed =
        curl("POST", "/api/owner/claim",
             R"({"username":"owner","password":"a long enough passphrase","code":")" + code + "\"}", "");
    // The claim must answer 200 and return a 64-hex CSRF token, which is needed for the later PUT.
    ASSERT_TRUE(std::regex_search(claimed, m, std::regex("\"csrf\":\"([0-9a-f]{64})\"[^\n]*\n+200$"))) << claimed;
    const std::string csrf = m[1];

    const std::string request =
        R"({"hostname":"","id":"","mode":"ethernet","ssid":"","password":"","country":"","hidden":false})";
    // The session cookie alone is not enough; without the CSRF header the change is refused with
    // 403.
    EXPECT_NE(curl("PUT", "/api/owner/network", request, "").find("403"), std::string::npos) << "no CSRF token";
    std::string accepted = curl("PUT", "/api/owner/network", request, csrf);
    // The accepted change answers 202 with a 64-hex request id.
    ASSERT_TRUE(std::regex_search(accepted, m, std::regex("\"id\":\"([0-9a-f]{64})\"[^\n]*\n+202$"))) << accepted;
    const std::string id = m[1];
    struct stat st {};
    // The request is written as network-request.json in the owner directory, mode 0600, and
    // carries the same id.
    ASSERT_EQ(::stat((owner + "/network-request.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readAll(owner + "/network-request.json").find(id), std::string::npos);

    // The helper script reads the pending request and writes its answer, which the next GET
    // reports.
    auto helpers = support::runProcess(
        "/usr/bin/python3", {kSource + "/tests/owner/maintenance_helpers.py", owner, runtime, dir.file("updates")});
    ASSERT_EQ(helpers.exitStatus, 0) << helpers.err;
    // The status reply names the same request id and ends with 200.
    std::string status = curl("GET", "/api/owner/network", "", "");
    EXPECT_NE(status.find("\"id\":\"" + id + "\""), std::string::npos) << status;
    EXPECT_EQ(status.substr(status.size() - 3), "200");

    // SIGTERM must end the gateway with exit status 0.
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait(), 0);
}

}  // namespace
