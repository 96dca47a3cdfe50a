// The server's TLS option against the client's: a verified exchange marks
// the request as TLS, the client refuses a certificate for another name or
// from an unknown issuer, a plain client gets nothing from a TLS port, and a
// peer that never completes its handshake is dropped at the header time-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "net_helpers.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/tls.hpp"

namespace lumivar::testnet {
namespace {

// Creates a self-signed P-256 certificate and key in dir, valid for two days, with both the common
// name and the DNS subject name set to name; the files are always key.pem and cert.pem, so a
// second pair needs another directory.
void makePair(const std::string& dir, const std::string& name) {
    std::string cmd =
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
        " -addext subjectAltName=DNS:" + name + " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

struct Tls : ::testing::Test {
    void SetUp() override {
        makePair(dir.path(), "tls.test");
        // The certificate is self-signed, so the client can later use the same cert.pem as its CA
        // file.
        auto ctx = http::newTlsServerContext(dir.path() + "/cert.pem", dir.path() + "/key.pem");
        ASSERT_TRUE(ctx.ok());
        http::ServerOptions o = quickOptions();
        // This 300ms limit also ends the stalled handshake in the raw-connection test, well inside
        // that test's 5000ms read.
        o.readHeaderTimeout = 300ms;
        o.tls = *ctx;
        auto l = http::listenTCP("127.0.0.1:0");
        ASSERT_TRUE(l.ok());
        port = l->port();
        server = std::make_unique<ServerThread>(
            [](http::ResponseWriter& w, http::Request& r) {
                // A PUT reads up to 8<<20 bytes (8 MiB) and answers with as many 'y' bytes as it
                // received, or an empty body if the read fails.
                if (r.method == "PUT") {
                    auto body = r.readBody(8 << 20);
                    http::writeBody(w, std::string(body ? body->size() : 0, 'y'));
                    return;
                }
                http::writeBody(w, r.tls ? "tls" : "plain");
            },
            o, std::move(*l));
    }

    Result<http::ClientResponse> get(const std::string& host, const std::string& ca, std::string body = "") {
        http::ClientOptions co;
        co.tlsCAFile = ca;
        co.tcpAddress = "127.0.0.1:" + std::to_string(port);
        http::Client client(co);
        http::ClientRequest r;
        r.headers.set("Host", host + ":" + std::to_string(port));
        r.timeout = 5s;
        // An empty body leaves the request's default method and sends nothing.
        if (!body.empty()) {
            r.method = "PUT";
            r.body = std::move(body);
        }
        return client.roundTrip(r);
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<ServerThread> server;
};

TEST_F(Tls, VerifiedExchangeAndRefusals) {
    auto ok = get("tls.test", dir.path() + "/cert.pem");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->body, "tls");

    // Megabytes each way, in many TLS records.
    auto big = get("tls.test", dir.path() + "/cert.pem", std::string(3 << 20, 'x'));
    ASSERT_TRUE(big.ok()) << big.error().message();
    EXPECT_EQ(big->body.size(), size_t(3) << 20);

    // The certificate only names tls.test, so this must fail during the handshake.
    auto wrongName = get("other.test", dir.path() + "/cert.pem");
    ASSERT_FALSE(wrongName.ok());
    EXPECT_NE(wrongName.error().message().find("TLS handshake"), std::string::npos);

    // Same name, but a different self-signed pair that the server never presented, so its issuer
    // is unknown.
    TempDir other;
    makePair(other.path(), "tls.test");
    auto unknownIssuer = get("tls.test", other.path() + "/cert.pem");
    EXPECT_FALSE(unknownIssuer.ok());

    auto plain = get("tls.test", "");
    // Passes on either a failed exchange or a non-200 status.
    EXPECT_FALSE(plain.ok() && plain->status == 200);
}

TEST_F(Tls, AStalledHandshakeEndsAtTheHeaderTimeOut) {
    // Connects and sends nothing, so the server must close at its 300ms header time-out without
    // writing a byte.
    RawConn c = RawConn::tcp(port);
    ASSERT_TRUE(c.valid());
    bool closed = false;
    std::string got = c.readUntilClose(5000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace lumivar::testnet
