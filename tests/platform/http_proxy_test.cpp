// The reverse proxy between a TCP front server and a backend on a Unix
// socket, as the web service reaches the lighting state service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net_helpers.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace lumivar::http {
namespace {

using namespace testnet;

// The error hook answers with this text, and the server's error() adds a trailing newline, as the
// checks on the body show.
const char kUnavailable[] = "Pi lighting state is unavailable";

// A front server whose handler is a reverse proxy to a Unix socket path.
struct Front {
    // The client dials the Unix socket path. The 500 ms dial limit and 2 s response-header limit
    // bound how long a missing or silent backend can hold a request.
    Front(const std::string& backendPath, ProxyOptions options) {
        ClientOptions co;
        co.unixSocketPath = backendPath;
        co.dialTimeout = std::chrono::milliseconds(500);
        co.responseHeaderTimeout = std::chrono::seconds(2);
        client = std::make_shared<Client>(co);
        proxy = std::make_shared<ReverseProxy>(client, std::move(options));
        auto l = listenTCP("127.0.0.1:0");
        EXPECT_TRUE(l.ok());
        // The handler captures its own shared reference to the proxy, not the Front, so it keeps
        // the proxy alive for as long as the server holds the handler.
        auto p = proxy;
        server = std::make_unique<ServerThread>([p](ResponseWriter& w, Request& r) { p->serve(w, r); }, quickOptions(),
                                                std::move(*l));
    }
    // Tests give this to a default Client as the Host field, the only place the front's address
    // appears in those requests.
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    std::shared_ptr<Client> client;
    std::shared_ptr<ReverseProxy> proxy;
    // Declared last, the server is destroyed first, so its handler thread stops before the proxy
    // and client it uses are released.
    std::unique_ptr<ServerThread> server;
};

// The hook ignores the error it receives and always answers 503. When a counter is given, each
// call increments it, so tests can check the hook ran exactly once.
ProxyOptions unavailableOn503(std::atomic<int>* calls = nullptr) {
    ProxyOptions o;
    o.errorHandler = [calls](ResponseWriter& w, Request&, const Error&) {
        if (calls) ++*calls;
        error(w, kUnavailable, 503);
    };
    return o;
}

// The backend's Connection field names X-Backend-Only, so that field must be stripped along with
// Keep-Alive. The client's Connection names X-Hop, so X-Hop, Keep-Alive, Proxy-Authorization and
// TE must not reach the backend, while Host and Authorization pass through unchanged.
TEST(Proxy, RelaysStatusHeadersBodyAndHostWithoutHopByHopFields) {
    TempDir dir;
    const std::string sock = dir.file("control.sock");
    std::mutex mu;
    // The handler runs on the backend's thread, so what it saw is copied under the mutex and read
    // back under it after the response arrives.
    Request seen;
    std::string seenBody;
    auto backendHandler = [&](ResponseWriter& w, Request& r) {
        // The 1024-byte cap is well above the 7-byte payload; "<error>" marks a body that failed
        // to arrive.
        auto body = r.readBody(1024);
        {
            std::lock_guard<std::mutex> l(mu);
            seen.method = r.method;
            seen.target = r.target;
            seen.headers = r.headers;
            seenBody = body.ok() ? *body : "<error>";
        }
        w.header().set("X-Lighting-Revision", "7");
        w.header().set("X-Device-ID", "abc");
        w.header().set("Keep-Alive", "timeout=5");
        w.header().set("Connection", "X-Backend-Only");
        w.header().set("X-Backend-Only", "secret");
        w.header().set("Content-Type", "application/json");
        w.writeHeader(201);
        w.write("{\"revision\":7}\n");
    };
    auto l = listenUnix(sock);
    ASSERT_TRUE(l.ok());
    ServerThread backend(backendHandler, quickOptions(), std::move(*l));
    Front front(sock, unavailableOn503());

    RawConn c = RawConn::tcp(front.server->port());
    c.send(
        "PUT /api/lighting?x=1 HTTP/1.1\r\nHost: desk.local:8080\r\nConnection: keep-alive, X-Hop\r\n"
        "X-Hop: 1\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic eA==\r\nTE: trailers\r\n"
        "Authorization: Bearer key\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\npayload");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"revision\":7}\n");
    EXPECT_EQ(r->header("X-Lighting-Revision"), "7");
    EXPECT_EQ(r->header("X-Device-ID"), "abc");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_FALSE(r->has("Keep-Alive"));
    EXPECT_FALSE(r->has("X-Backend-Only"));

    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/api/lighting?x=1");
    EXPECT_EQ(seen.headers.get("Host"), "desk.local:8080");
    EXPECT_EQ(seen.headers.get("Authorization"), "Bearer key");
    EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(seenBody, "payload");
    for (const char* hop : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "TE"}) {
        EXPECT_FALSE(seen.headers.has(hop)) << hop;
    }
}

// Three ways the exchange can fail: no socket file, a peer that reads the request and hangs up,
// and a response the modifyResponse hook rejects. Each must end in the hook's single 503 with no
// upstream Location field.
TEST(Proxy, ErrorHookAnswersWhenTheExchangeCannotComplete) {
    TempDir dir;
    // A backend that takes the request and hangs up without an answer.
    const std::string mute = dir.file("mute.sock");
    // The peer reads one request and returns without writing, so the proxy sees the connection end
    // with no answer.
    FakePeer hangUp([](RawConn& c, int) { c.readRequest(); }, mute);
    // A backend whose answer the response hook refuses.
    const std::string redirecting = dir.file("redirect.sock");
    auto l = listenUnix(redirecting);
    ASSERT_TRUE(l.ok());
    ServerThread redirect(
        [](ResponseWriter& w, Request&) {
            w.header().set("Location", "/elsewhere");
            w.writeHeader(302);
        },
        quickOptions(), std::move(*l));

    struct Case {
        std::string name;
        std::string socket;
        bool refuseRedirects;
    } cases[] = {
        {"missing socket", dir.file("missing.sock"), false},
        {"closed without answer", mute, false},
        {"response hook error", redirecting, true},
    };
    for (const auto& tc : cases) {
        std::atomic<int> calls{0};
        ProxyOptions o = unavailableOn503(&calls);
        if (tc.refuseRedirects) {
            // The hook sees the upstream status and headers before they are relayed; returning an
            // error sends the exchange to the error handler instead of relaying the 302.
            o.modifyResponse = [](int& status, Headers&) -> Err {
                if (status >= 300 && status < 400) return Error("upstream redirects are disabled");
                return std::nullopt;
            };
        }
        // A fresh Front per case gives each case its own proxy and its own counter.
        Front front(tc.socket, o);
        RawConn c = RawConn::tcp(front.server->port());
        c.send("GET /api/lighting HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto r = c.readResponse();
        ASSERT_TRUE(r) << tc.name;
        EXPECT_EQ(r->status, 503) << tc.name;
        EXPECT_EQ(r->body, std::string(kUnavailable) + "\n") << tc.name;
        EXPECT_FALSE(r->has("Location")) << tc.name;
        EXPECT_EQ(calls.load(), 1) << tc.name;
    }

    // Without a hook the proxy answers 502.
    Front plain(dir.file("missing.sock"), ProxyOptions{});
    RawConn c = RawConn::tcp(plain.server->port());
    c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
}

// The backend flushes "frame-1" and then blocks on the gate. Reading that chunk while the gate is
// still closed shows the proxy relays each flush instead of waiting for the whole body.
TEST(Proxy, StreamedAnswerArrivesChunkByChunk) {
    TempDir dir;
    const std::string sock = dir.file("video.sock");
    Gate release;
    auto l = listenUnix(sock);
    ASSERT_TRUE(l.ok());
    ServerThread backend(
        [&](ResponseWriter& w, Request&) {
            w.header().set("Content-Type", "application/x-lumivar-video");
            w.write("frame-1");
            w.flush();
            release.wait();
            w.write("frame-2");
            w.flush();
        },
        quickOptions(), std::move(*l));
    Front front(sock, unavailableOn503());

    Client browser(ClientOptions{});
    ClientRequest req;
    req.target = "/api/protect/live";
    req.headers.set("Host", front.host());
    auto opened = browser.open(req);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& resp = **opened;
    EXPECT_EQ(resp.status(), 200);
    EXPECT_EQ(resp.headers().get("Content-Type"), "application/x-lumivar-video");
    char buf[64];
    // A single read of up to 64 bytes returns the 7-byte first chunk on its own.
    auto n = resp.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "frame-1");
    EXPECT_FALSE(release.isOpen()) << "the first chunk must arrive while the backend is still running";
    release.open();
    EXPECT_EQ(readToEnd(resp), "frame-2");
}

// In both answers the backend sends 11 bytes of body and closes. That falls short of the declared
// 100 bytes in the first, and in the second the chunk sized "b" (11) is never followed by a last
// chunk.
TEST(Proxy, BackendBreakingOffMidBodyBreaksTheClientsAnswer) {
    // Both framings: a chunked relay must not end with a clean last chunk.
    const char* answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"partial\":",
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "b\r\n{\"partial\":\r\n",
    };
    for (const char* answer : answers) {
        // Each iteration gets a new directory, so every fake backend binds a fresh socket path.
        TempDir dir;
        const std::string sock = dir.file("broken.sock");
        FakePeer broken(
            [answer](RawConn& c, int) {
                if (!c.readRequest()) return;
                c.send(answer);
            },
            sock);
        Front front(sock, unavailableOn503());
        Client browser(ClientOptions{});
        ClientRequest req;
        req.headers.set("Host", front.host());
        auto r = browser.roundTrip(req);
        EXPECT_FALSE(r.ok()) << "a short body must not reach the client as a complete answer: " << answer;
    }
}

// The backend checks the key before reading and caps bodies at 1 MiB (1048576 bytes). A 48 MiB
// body therefore gets 401 unread or 413 after the cap, while 1000000 bytes or 900 chunks of 1000
// bytes (900000) fit.
TEST(Proxy, StreamsRequestBodiesSoTheBackendDecidesEveryStatus) {
    TempDir dir;
    const std::string sock = dir.file("control.sock");
    auto l = listenUnix(sock);
    ASSERT_TRUE(l.ok());
    // A key check before the body, a route cap of 1 MiB, and an echo of the
    // body's size, as the lighting routes behave.
    ServerThread backend(
        [&](ResponseWriter& w, Request& r) {
            if (r.headers.get("Authorization") != "Bearer k") return error(w, "Missing control key", 401);
            auto body = r.readBody(1 << 20);
            if (!body) return error(w, "Lighting document too large", 413);
            w.write(std::to_string(body->size()));
        },
        quickOptions(), std::move(*l));
    Front front(sock, unavailableOn503());
    // 48 << 20 is 50331648, sent as the declared length.
    const std::string big = std::to_string(48 << 20);
    struct Case {
        const char* what;
        std::string head;
        size_t bodyBytes;
        int status;
        std::string body;
    } cases[] = {
        {"no key, 48 MiB", "Content-Length: " + big + "\r\n", 48u << 20, 401, "Missing control key\n"},
        {"over the route's cap", "Authorization: Bearer k\r\nContent-Length: " + big + "\r\n", 48u << 20, 413,
         "Lighting document too large\n"},
        {"chunked, within the cap", "Authorization: Bearer k\r\nTransfer-Encoding: chunked\r\n", 0, 200,
         std::to_string(900 * 1000)},
        {"length, within the cap", "Authorization: Bearer k\r\nContent-Length: 1000000\r\n", 1000000, 200, "1000000"},
        // The front answers the client's "100 Continue" itself; the backend
        // must not be asked for one, or the body stops half-way.
        {"expecting continue", "Authorization: Bearer k\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n",
         1000000, 200, "1000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConn conn = RawConn::tcp(front.server->port());
        // The body is sent on its own thread so the response can be read while sending still goes
        // on; a send failing after a close ends the thread early.
        std::thread sender([&] {
            if (!conn.send("PUT /api/lighting HTTP/1.1\r\nHost: localhost\r\n" + c.head + "\r\n")) return;
            std::string piece(1000, 'a');
            if (c.bodyBytes == 0) {
                // "3e8" is hex for 1000, the size of each piece.
                std::string chunk = "3e8\r\n" + piece + "\r\n";
                for (int i = 0; i < 900; ++i) {
                    if (!conn.send(chunk)) return;
                }
                conn.send("0\r\n\r\n");
                return;
            }
            for (size_t sent = 0; sent < c.bodyBytes; sent += piece.size()) {
                if (!conn.send(piece)) return;
            }
        });
        auto r = conn.readResponse(10000ms);
        // An interim 100 answer is skipped to reach the final status.
        if (r && r->status == 100) r = conn.readResponse(10000ms);
        if (r && r->status != 200) conn.close();  // the rest of a refused body is not wanted
        // The sender is joined before any ASSERT can return, since destroying a joinable
        // std::thread terminates the program.
        sender.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
}

// The front sets fields before handing off to the proxy. Names are counted without regard to case,
// so a field sent by both front and backend would show up twice.
TEST(Proxy, BackendFieldsReplaceTheFrontsOwnInsteadOfRepeatingThem) {
    TempDir dir;
    const std::string sock = dir.file("control.sock");
    auto l = listenUnix(sock);
    ASSERT_TRUE(l.ok());
    ServerThread backend([](ResponseWriter& w, Request&) { error(w, "Missing control key", 401); }, quickOptions(),
                         std::move(*l));
    ClientOptions co;
    co.unixSocketPath = sock;
    // The proxy is built directly, not through Front, so the front's handler can set its own
    // fields before calling serve.
    auto proxy = std::make_shared<ReverseProxy>(std::make_shared<Client>(co), unavailableOn503());
    auto fl = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(fl.ok());
    ServerThread front(
        [proxy](ResponseWriter& w, Request& r) {
            w.header().set("X-Content-Type-Options", "nosniff");
            w.header().set("X-Request-ID", "front");
            proxy->serve(w, r);
        },
        quickOptions(), std::move(*fl));
    RawConn c = RawConn::tcp(front.port());
    c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    int seen = 0;
    for (const auto& [name, value] : r->headers) seen += equalsIgnoreCase(name, "X-Content-Type-Options");
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(r->header("X-Request-ID"), "front");
}

}  // namespace
}  // namespace lumivar::http
