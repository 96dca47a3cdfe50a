// The HTTP client against the real server and against scripted fake peers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include "net_helpers.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace lumivar::http {
namespace {

using namespace testnet;

// Milliseconds elapsed on the steady clock since t, for timing checks that wall-clock changes
// cannot disturb.
std::chrono::milliseconds since(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

// Builds a request with only target and Host set; the first test's echoed body shows that the
// default method is GET.
ClientRequest get(const std::string& target, const std::string& host = "localhost") {
    ClientRequest r;
    r.target = target;
    r.headers.set("Host", host);
    return r;
}

// The server echoes method, target and Host, and records the peer address of each request. Three
// equal addresses mean one TCP connection carried all three requests.
TEST(Client, PooledConnectionIsReusedOverTCPAndUnix) {
    std::mutex mu;
    std::vector<std::string> peers;
    auto handler = [&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            peers.push_back(r.remoteAddress);
        }
        writeBody(w, r.method + " " + r.target + " " + r.host());
    };
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ServerThread s(handler, quickOptions(), std::move(*l));
    Client client(ClientOptions{});
    const std::string host = "127.0.0.1:" + std::to_string(s.port());
    for (int i = 0; i < 3; ++i) {
        auto r = client.roundTrip(get("/q?i=" + std::to_string(i), host));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "GET /q?i=" + std::to_string(i) + " " + host);
    }
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0], peers[1]);
    EXPECT_EQ(peers[1], peers[2]);

    // Over a Unix socket, whatever host the request names.
    TempDir dir;
    FakePeer fake(
        [&](RawConn& c, int) {
            // Answers every request on the same connection until the client closes it, so
            // accepted() stays at 1 when the pooled Unix connection is reused.
            while (auto req = c.readRequest()) {
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        },
        dir.file("backend.sock"));
    ClientOptions o;
    o.unixSocketPath = dir.file("backend.sock");
    Client unixClient(o);
    for (int i = 0; i < 3; ++i) {
        auto r = unixClient.roundTrip(get("/", "example.test"));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(fake.accepted(), 1);
}

// A pooled connection the peer drops just as it is reused: an idempotent
// request is sent again on a fresh connection, a POST is not.
TEST(Client, StalePooledConnectionIsRetriedForIdempotentRequestsOnly) {
    std::mutex mu;
    std::vector<std::string> seen;  // request lines, in arrival order
    // Each connection, numbered by index, answers exactly one request. It then reads the next
    // request and returns without answering, closing the connection.
    auto script = [&](RawConn& c, int index) {
        auto first = c.readRequest();
        if (!first) return;
        {
            std::lock_guard<std::mutex> l(mu);
            seen.push_back(std::to_string(index) + " " + first->substr(0, first->find("\r\n")));
        }
        // Content-Length is 1 + index / 10, which is the digit count of index below 100 (for index
        // 0, the length is 1), so the body is exactly the connection's index.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(1 + index / 10) + "\r\n\r\n" +
               std::to_string(index));
        // The next request on this connection is read and dropped unanswered,
        // as by a peer that closed the connection for idleness.
        auto second = c.readRequest();
        if (second) {
            std::lock_guard<std::mutex> l(mu);
            seen.push_back(std::to_string(index) + " dropped " + second->substr(0, second->find("\r\n")));
        }
    };
    FakePeer fake(script);
    Client client(ClientOptions{});
    const std::string host = "127.0.0.1:" + std::to_string(fake.port());

    auto a = client.roundTrip(get("/a", host));
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->body, "0");
    // /b first goes to pooled connection 0, which drops it; the client retries on a new connection
    // 1, which answers "1".
    auto b = client.roundTrip(get("/b", host));
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->body, "1");  // answered by a fresh connection

    ClientRequest post = get("/c", host);
    post.method = "POST";
    post.body = "{}";
    // The POST goes to pooled connection 1, which drops it, and it is not sent again.
    auto c = client.roundTrip(post);
    EXPECT_FALSE(c.ok()) << "a POST that may have been processed must not be sent twice";
    // The peer records the dropped POST on its own thread.
    for (auto t0 = SteadyClock::now(); since(t0) < 3000ms; std::this_thread::sleep_for(5ms)) {
        std::lock_guard<std::mutex> l(mu);
        if (seen.size() >= 4) break;
    }
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"0 GET /a HTTP/1.1", "0 dropped GET /b HTTP/1.1", "1 GET /b HTTP/1.1",
                                              "1 dropped POST /c HTTP/1.1"}));
}

// The server closes the idle connection after 100 ms. After 300 ms the client must notice that the
// pooled connection is closed and dial a new one, so even a POST, which is never retried,
// succeeds.
TEST(Client, ConnectionClosedByServerIdleTimeoutIsNotReused) {
    ServerOptions o = quickOptions();
    o.idleTimeout = std::chrono::milliseconds(100);
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ServerThread s([](ResponseWriter& w, Request&) { writeBody(w, "fine"); }, o, std::move(*l));
    Client client(ClientOptions{});
    const std::string host = "127.0.0.1:" + std::to_string(s.port());
    ClientRequest post = get("/", host);
    post.method = "POST";
    ASSERT_TRUE(client.roundTrip(post).ok());
    std::this_thread::sleep_for(300ms);
    auto r = client.roundTrip(post);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "fine");
}

// A missing socket path fails at once with "dial unix <path>: " and the ENOENT text, well inside
// the 500 ms dial timeout.
TEST(Client, DialToMissingSocketFailsWithinTheDialTimeout) {
    TempDir dir;
    ClientOptions o;
    o.unixSocketPath = dir.file("missing.sock");
    o.dialTimeout = std::chrono::milliseconds(500);
    Client client(o);
    auto t0 = SteadyClock::now();
    auto r = client.roundTrip(get("/"));
    ASSERT_FALSE(r.ok());
    EXPECT_LT(since(t0), 500ms);
    EXPECT_EQ(r.error().message(), "dial unix " + o.unixSocketPath + ": No such file or directory");
}

// The handler blocks until release opens, so no header arrives and the call must fail after about
// 200 ms, between 150 and 1500 ms. Opening release at the end lets the server thread finish.
TEST(Client, ResponseHeaderTimeout) {
    Gate release;
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ServerThread s(
        [&](ResponseWriter& w, Request&) {
            release.wait();
            writeBody(w, "late");
        },
        quickOptions(), std::move(*l));
    ClientOptions o;
    o.responseHeaderTimeout = std::chrono::milliseconds(200);
    Client client(o);
    auto t0 = SteadyClock::now();
    auto r = client.roundTrip(get("/", "127.0.0.1:" + std::to_string(s.port())));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "timeout awaiting response headers");
    EXPECT_GE(since(t0), 150ms);
    EXPECT_LT(since(t0), 1500ms);
    release.open();
}

TEST(Client, BodyCapAndMalformedAnswers) {
    // The three calls meet indices 0, 1 and 2 in order only if no failed connection goes back into
    // the pool. Index 0 sends 1000 bytes against the cap of 100 given to roundTrip, index 1 sends
    // a non-HTTP status line, and index 2 promises 10 bytes but sends 5 and closes.
    auto script = [](RawConn& c, int index) {
        if (!c.readRequest()) return;
        if (index == 0) c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
        if (index == 1) c.send("SPDY/9 banana\r\n\r\n");
        if (index == 2) c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");  // then closes
    };
    FakePeer fake(script);
    Client client(ClientOptions{});
    const std::string host = "127.0.0.1:" + std::to_string(fake.port());
    auto capped = client.roundTrip(get("/", host), 100);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().message(), "response body larger than 100 bytes");
    auto garbage = client.roundTrip(get("/", host));
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().message().rfind("malformed HTTP response", 0), 0u) << garbage.error().message();
    auto truncated = client.roundTrip(get("/", host));
    ASSERT_FALSE(truncated.ok()) << "a body shorter than its Content-Length is an error";
}

TEST(Client, OpenStreamsTheBodyAsItArrives) {
    Gate release;
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ServerThread s(
        [&](ResponseWriter& w, Request&) {
            w.header().set("Content-Type", "application/x-test");
            // Written in parts; the client's checks show whether each part arrived.
            (void)w.write("first");
            (void)w.flush();
            release.wait();
            (void)w.write("second");
        },
        quickOptions(), std::move(*l));
    Client client(ClientOptions{});
    // open returns once the headers are in. The first read gets "first" while release is still
    // closed, so the handler has not yet written the rest and the body is streamed, not buffered.
    auto opened = client.open(get("/", "127.0.0.1:" + std::to_string(s.port())));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& resp = **opened;
    EXPECT_EQ(resp.status(), 200);
    EXPECT_EQ(resp.headers().get("Content-Type"), "application/x-test");
    char buf[64];
    auto n = resp.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "first");
    EXPECT_FALSE(release.isOpen());
    release.open();
    EXPECT_EQ(readToEnd(resp), "second");
}

// A stop requested from another thread ends a call that waits on the socket
// at once: while the answer's header is awaited, and while the body of an
// opened answer is read.
TEST(Client, StopEndsAWaitingCallAtOnce) {
    // Every map entry exists before the server thread starts, so the handler's at() lookups never
    // insert while another thread reads.
    std::map<std::string, Gate> arrived, release;  // per target
    arrived["/head"], arrived["/body"], release["/head"], release["/body"];
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ServerThread s(
        [&](ResponseWriter& w, Request& r) {
            if (r.target == "/body") {
                (void)w.write("first");
                (void)w.flush();
            }
            arrived.at(r.target).open();
            release.at(r.target).wait();
            (void)w.write("late");
        },
        quickOptions(), std::move(*l));
    const std::string host = "127.0.0.1:" + std::to_string(s.port());
    Client client(ClientOptions{});  // header time-out 5 s

    // For /head the stop comes while roundTrip awaits the headers. For /body it comes during the
    // second read of an opened response, after "first". The stopper waits until the handler has
    // signalled arrival before it requests the stop.
    for (const std::string target : {"/head", "/body"}) {
        SCOPED_TRACE(target);
        std::stop_source stop;
        ClientRequest req = get(target, host);
        req.stop = stop.get_token();
        std::thread stopper([&] {
            arrived.at(target).wait();
            stop.request_stop();
        });
        const auto t0 = SteadyClock::now();
        std::string error;
        if (target == "/head") {
            auto r = client.roundTrip(req);
            if (!r.ok()) error = r.error().message();
        } else {
            auto opened = client.open(req);
            ASSERT_TRUE(opened.ok()) << opened.error().message();
            char buf[64];
            auto n = (*opened)->read(buf, sizeof buf);
            ASSERT_TRUE(n.ok());
            EXPECT_EQ(std::string(buf, *n), "first");
            auto more = (*opened)->read(buf, sizeof buf);
            if (!more.ok()) error = more.error().message();
        }
        stopper.join();
        EXPECT_EQ(error, "request cancelled");
        // The default header timeout is 5 s, so ending under 2 s shows the stop, not a timeout,
        // ended the call.
        EXPECT_LT(since(t0), 2000ms);  // well before the header time-out
        // Lets the blocked handler finish, so the next iteration and server shutdown are not held
        // up.
        release.at(target).open();
    }
}

TEST(Client, IdlePooledConnectionsAreClosedAfterTheIdleTimeout) {
    // Holds -1 until the peer sees the close; the peer waits up to 3 s and then records how long
    // the client kept the idle connection open.
    std::atomic<long long> closedAfterMs{-1};
    FakePeer fake([&](RawConn& c, int) {
        if (!c.readRequest()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        auto t0 = SteadyClock::now();
        bool closed = false;
        c.readUntilClose(3000ms, &closed);
        if (closed) closedAfterMs = since(t0).count();
    });
    ClientOptions o;
    o.idleConnectionTimeout = std::chrono::milliseconds(200);
    Client client(o);
    ASSERT_TRUE(client.roundTrip(get("/", "127.0.0.1:" + std::to_string(fake.port()))).ok());
    auto t0 = SteadyClock::now();
    while (closedAfterMs < 0 && since(t0) < 3000ms) std::this_thread::sleep_for(10ms);
    // With a 200 ms idle timeout, the close must come between 150 and 1500 ms after the answer.
    EXPECT_GE(closedAfterMs.load(), 150);
    EXPECT_LT(closedAfterMs.load(), 1500);
}

// Each request carries characters that would break the request framing: CR LF in a header value, a
// space in the target, and a space in the method. roundTrip must fail for each.
TEST(Client, RefusesRequestsThatWouldInjectIntoTheWire) {
    Client client(ClientOptions{});
    ClientRequest bad = get("/");
    bad.headers.set("X-Evil", "a\r\nInjected: yes");
    EXPECT_FALSE(client.roundTrip(bad).ok());
    ClientRequest badTarget = get("/a b");
    EXPECT_FALSE(client.roundTrip(badTarget).ok());
    ClientRequest badMethod = get("/");
    badMethod.method = "GET /x";
    EXPECT_FALSE(client.roundTrip(badMethod).ok());
}

// Six threads send 20 requests each, 120 in all, with a unique query, while at most 2 idle
// connections are pooled. A response counts only if its body echoes its own query, so any answer
// that reaches the wrong thread lowers the count.
TEST(Client, ConcurrentRequestsFromManyThreads) {
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ServerThread s([](ResponseWriter& w, Request& r) { writeBody(w, r.rawQuery); }, quickOptions(), std::move(*l));
    ClientOptions o;
    o.maxIdleConnections = 2;
    Client client(o);
    const std::string host = "127.0.0.1:" + std::to_string(s.port());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string q = std::to_string(t) + "-" + std::to_string(i);
                auto r = client.roundTrip(get("/?" + q, host));
                if (r.ok() && r->body == q) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 120);
}

}  // namespace
}  // namespace lumivar::http
