// What a hostile peer can cost the HTTP server: framing elements that never
// end, bodies nobody asked for, smuggled requests, and more connections
// than the server keeps. Raw sockets send the exact bytes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "net_helpers.hpp"
#include "platform/http_server.hpp"

namespace lumivar::http {
namespace {

using namespace testnet;

Listener tcpListener() {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
    return std::move(*l);
}

// Under AddressSanitizer freed memory stays in its quarantine and every
// allocation carries shadow bytes, so resident memory overstates what the
// server buffered: the bound is looser there, still far below the tens of
// megabytes an unbounded buffer takes in.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthLimitKiB = 16 * 1024;
#else
constexpr long kGrowthLimitKiB = 1024;
#endif

// Resident memory of this process, in KiB.
long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

size_t openDescriptors() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) ++n;
    if (d) ::closedir(d);
    return n;
}

// Sends prefix, then total bytes of filler in pieces, on a thread of its
// own: the server stops reading long before the end.
class Flood {
public:
    Flood(RawConn& c, std::string prefix, char filler, size_t total)
        : thread_([&c, prefix = std::move(prefix), filler, total] {
              if (!c.send(prefix)) return;
              std::string piece(64 * 1024, filler);
              for (size_t sent = 0; sent < total; sent += piece.size()) {
                  if (!c.send(piece)) return;
              }
          }) {}
    ~Flood() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(ServerLimits, UnendedFramingElementsAnswerAndCloseWithoutBuffering) {
    ServerOptions o = quickOptions();
    o.readTimeout = std::chrono::seconds(10);
    std::atomic<int> bodiesRead{0};
    ServerThread s(
        [&](ResponseWriter& w, Request& r) {
            w.header().set("X-Request-ID", "from-handler");
            auto body = r.readBody(64 << 20);
            if (body) ++bodiesRead;
            error(w, body ? "read" : "handler saw: " + body.error().message(), body ? 200 : 500);
        },
        o, tcpListener());

    const std::string head = "PUT /anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* element;
        std::string prefix;
        char filler;
        int status;
    } cases[] = {
        {"chunk extension", head + "1;", 'a', 400},
        {"chunk-size digits", head, '0', 400},
        {"trailer field", head + "0\r\nX-Trailer: ", 'a', 431},
        {"header field", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", 'a', 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        long before = rssKiB();
        RawConn conn = RawConn::tcp(s.port());
        std::optional<RawResponse> r;
        {
            Flood flood(conn, c.prefix, c.filler, 32 << 20);
            r = conn.readResponse(5000ms);
            bool closed = false;
            conn.readUntilClose(5000ms, &closed);
            EXPECT_TRUE(closed) << "the connection must close after the answer";
            conn.close();
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        if (c.prefix.rfind("PUT", 0) == 0) {
            // Found while the handler read the body: the server's answer
            // keeps what the handler had set, and the handler's own is dropped.
            EXPECT_EQ(r->header("X-Request-ID"), "from-handler");
        }
        EXPECT_LT(rssKiB() - before, kGrowthLimitKiB) << "KiB of growth";
    }
    EXPECT_EQ(bodiesRead.load(), 0);
}

TEST(ServerLimits, TransferEncodingNotEndingInChunkedIsRefusedNotSmuggled) {
    std::mutex mu;
    std::vector<std::string> seen;
    ServerOptions o = quickOptions();
    o.errorHeaders = [](Headers& h) { h.set("X-Request-ID", "from-server"); };
    ServerThread s(
        [&](ResponseWriter& w, Request& r) {
            std::lock_guard<std::mutex> l(mu);
            seen.push_back(r.path);
            w.write("ok");
        },
        o, tcpListener());
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const char* te : {"chunked, identity", "identity", "gzip", "", "chunked, chunked"}) {
        SCOPED_TRACE(te);
        RawConn c = RawConn::tcp(s.port());
        c.send(std::string("POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + te + "\r\n\r\n" + smuggled);
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->header("X-Request-ID"), "from-server");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        bool closed = false;
        EXPECT_EQ(c.readUntilClose(3000ms, &closed), "");
        EXPECT_TRUE(closed);
    }
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(seen.empty()) << seen.front();
}

TEST(ServerLimits, AnswerBeforeTheBodyClosesUnlessTheRestIsSmall) {
    std::atomic<int> calls{0};
    ServerThread s(
        [&](ResponseWriter& w, Request&) {
            ++calls;
            w.header().set("Allow", "GET");
            error(w, "GET required", 405);
        },
        quickOptions(), tcpListener());

    // A large body is not drained: the answer comes, then the close.
    RawConn big = RawConn::tcp(s.port());
    {
        Flood flood(big, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\n", 'a', 200 << 20);
        auto r = big.readResponse(5000ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
        bool closed = false;
        big.readUntilClose(5000ms, &closed);
        EXPECT_TRUE(closed);
        big.close();
    }

    // A small one is read past, and the connection carries the next request.
    RawConn small = RawConn::tcp(s.port());
    small.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b') +
               "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = small.readResponse();
    auto second = small.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->status, 405);
    EXPECT_EQ(calls.load(), 3);
}

TEST(ServerLimits, ConnectionCapsCloseIdleAndUnfinishedConnectionsFirst) {
    ServerOptions o = quickOptions();
    o.readHeaderTimeout = std::chrono::seconds(10);
    o.idleTimeout = std::chrono::seconds(10);
    o.maxConnections = 6;
    o.maxConnectionsPerPeer = 3;
    Gate release;
    std::atomic<int> blocked{0};
    ServerThread s(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/block") {
                ++blocked;
                release.wait();
            }
            w.write("ok");
        },
        o, tcpListener());
    auto served = [&](RawConn& c) {
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c.readResponse();
        return r && r->status == 200;
    };
    auto closedSoon = [](RawConn& c) {
        bool closed = false;
        c.readUntilClose(3000ms, &closed);
        return closed;
    };

    // One peer: the fourth connection closes that peer's oldest silent one.
    std::vector<RawConn> peer;
    for (int i = 0; i < 3; ++i) peer.push_back(RawConn::tcpFrom(s.port(), "127.0.0.2"));
    RawConn fourth = RawConn::tcpFrom(s.port(), "127.0.0.2");
    fourth.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answered = fourth.readResponse();
    EXPECT_TRUE(answered && answered->status == 200);
    EXPECT_TRUE(closedSoon(peer[0]));

    // In all: with the table full of silent connections, a new client is
    // served and the oldest silent one is closed.
    std::vector<RawConn> others;
    for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
        others.push_back(RawConn::tcpFrom(s.port(), ip));
    }
    RawConn fresh = RawConn::tcpFrom(s.port(), "127.0.0.20");
    EXPECT_TRUE(served(fresh));
    EXPECT_TRUE(closedSoon(peer[1]));
    fresh.close();
    for (auto& c : others) c.close();
    peer.clear();

    // Connections busy with a request are never closed for a new one: when
    // every one is busy, the new connection is refused.
    std::vector<RawConn> busy;
    for (const char* ip : {"127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12"}) {
        busy.push_back(RawConn::tcpFrom(s.port(), ip));
        busy.back().send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
        for (auto until = SteadyClock::now() + 5s; blocked.load() < static_cast<int>(busy.size());) {
            ASSERT_LT(SteadyClock::now(), until) << "request " << busy.size() << " never reached its handler";
            std::this_thread::yield();
        }
    }
    RawConn refused = RawConn::tcpFrom(s.port(), "127.0.0.13");
    EXPECT_TRUE(closedSoon(refused));
    release.open();
    for (auto& b : busy) {
        auto r = b.readResponse();
        EXPECT_TRUE(r && r->status == 200);
    }
}

TEST(ServerLimits, IdleConnectionsCostOneDescriptorAndNoThread) {
    ServerOptions o = quickOptions();
    o.readHeaderTimeout = std::chrono::seconds(20);
    ServerThread s([](ResponseWriter& w, Request&) { w.write("ok"); }, o, tcpListener());
    RawConn warm = RawConn::tcp(s.port());
    warm.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(warm.readResponse());

    const size_t before = openDescriptors();
    std::vector<RawConn> idle;
    for (int i = 0; i < 400; ++i)
        idle.push_back(RawConn::tcpFrom(s.port(), ("127.0.1." + std::to_string(i % 200 + 1)).c_str()));
    // Both ends live in this process: the client's socket and the server's.
    RawConn probe = RawConn::tcp(s.port());
    probe.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = probe.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_LE(openDescriptors() - before, 2u * 401u + 2u);
}

}  // namespace
}  // namespace lumivar::http
