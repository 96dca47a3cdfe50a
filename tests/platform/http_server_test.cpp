// The HTTP server over real loopback TCP and Unix sockets, driven by raw
// client sockets so every byte on the wire is what the test says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "net_helpers.hpp"
#include "platform/http_server.hpp"

namespace lumivar::http {
namespace {

using namespace testnet;

// Returns the milliseconds elapsed since t on the steady clock.
std::chrono::milliseconds since(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

// Port 0 lets the system choose a free port, which tests read back through port().
Listener tcpListener() {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
    return std::move(*l);
}

void hello(ResponseWriter& w, Request&) { writeBody(w, "hello"); }

// With a 200 ms header limit, the checks allow 150 to 1500 ms for scheduling slack. The 5 s idle
// limit is long enough that it cannot be what closes the connection.
TEST(Server, ReadHeaderTimeoutCountsFromTheFirstByteAndDropsHalfAHeader) {
    ServerOptions o = quickOptions();
    o.readHeaderTimeout = std::chrono::milliseconds(200);
    o.idleTimeout = std::chrono::seconds(5);
    std::atomic<int> calls{0};
    ServerThread s(
        [&](ResponseWriter& w, Request&) {
            ++calls;
            writeBody(w, "ok");
        },
        o, tcpListener());

    // A fresh connection that sends half a header is dropped unanswered.
    RawConn c = RawConn::tcp(s.port());
    auto t0 = SteadyClock::now();
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    bool closed = false;
    EXPECT_EQ(c.readUntilClose(3000ms, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(since(t0), 150ms);
    EXPECT_LT(since(t0), 1500ms);

    // On a kept-alive connection the header clock starts with the next
    // request's first byte, not when the previous answer ended.
    RawConn k = RawConn::tcp(s.port());
    k.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(k.readResponse());
    // 400 ms is twice the header limit but far inside the 5 s idle limit.
    std::this_thread::sleep_for(400ms);  // longer than the header allowance
    k.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto second = k.readResponse();
    ASSERT_TRUE(second) << "an idle gap within the idle time-out must not count against the header";
    EXPECT_EQ(second->body, "ok");
    t0 = SteadyClock::now();
    // Only a request line with no end of head; the header clock starts with this first byte.
    k.send("GET / HTTP/1.1\r\n");
    EXPECT_EQ(k.readUntilClose(3000ms, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(since(t0), 150ms);
    EXPECT_LT(since(t0), 1500ms);
    // Only the two complete requests reached the handler; neither half-sent head did.
    EXPECT_EQ(calls.load(), 2);
}

TEST(Server, IdleKeepAliveConnectionClosesAfterIdleTimeout) {
    ServerOptions o = quickOptions();
    o.idleTimeout = std::chrono::milliseconds(200);
    ServerThread s(hello, o, tcpListener());
    RawConn c = RawConn::tcp(s.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    // No Connection field in the answer means the server kept the connection open.
    EXPECT_FALSE(r->has("Connection"));  // kept alive
    auto t0 = SteadyClock::now();
    bool closed = false;
    EXPECT_EQ(c.readUntilClose(3000ms, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(since(t0), 150ms);
    EXPECT_LT(since(t0), 1500ms);
}

// With a 1024-byte limit, a head holding a 900-byte field fits, and one holding a 2000-byte field
// is answered 431 and closed.
TEST(Server, HeaderLimitAnswers431AndCloses) {
    ServerOptions o = quickOptions();
    o.maxHeaderBytes = 1024;
    ServerThread s(hello, o, tcpListener());

    RawConn ok = RawConn::tcp(s.port());
    ok.send("GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(900, 'a') + "\r\n\r\n");
    auto fits = ok.readResponse();
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);

    RawConn big = RawConn::tcp(s.port());
    big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(2000, 'a') + "\r\n\r\n");
    auto r = big.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->header("Connection"), "close");
    bool closed = false;
    big.readUntilClose(2000ms, &closed);
    EXPECT_TRUE(closed);
}

TEST(Server, MalformedRequestsGet400) {
    std::atomic<int> calls{0};
    ServerThread s(
        [&](ResponseWriter& w, Request&) {
            ++calls;
            writeBody(w, "x");
        },
        quickOptions(), tcpListener());
    // Each request is refused before the handler runs, so calls stays at 0.
    const char* requests[] = {
        "NOT A REQUEST\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",                        // HTTP/1.1 without Host
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
        "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n",       // broken escape
        "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",      // not a path
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n",
    };
    for (const char* req : requests) {
        RawConn c = RawConn::tcp(s.port());
        c.send(req);
        auto r = c.readResponse();
        ASSERT_TRUE(r) << req;
        EXPECT_EQ(r->status, 400) << req;
    }
    EXPECT_EQ(calls.load(), 0);
}

// One connection carries a series of answers of every framing; each is
// parsed from the bytes, so a stray body byte would break the next answer.
TEST(Server, KeepAliveAndResponseFraming) {
    // Every remote address is recorded; a single entry at the end shows that all requests shared
    // one connection.
    std::set<std::string> peers;
    std::mutex mu;
    auto handler = [&](ResponseWriter& w, Request& r) {
        {
            std::lock_guard<std::mutex> l(mu);
            peers.insert(r.remoteAddress);
        }
        if (r.path == "/small") {
            w.header().set("X-Before", "1");
            writeBody(w, "hello");
            // Set after writeBody, so the check for its absence shows the header was already sent.
            w.header().set("X-After", "1");  // the header is already frozen
        } else if (r.path == "/flushed") {
            // Written in parts; the client's checks show whether each part arrived.
            (void)w.write("ab");
            (void)w.flush();
            (void)w.write("cd");
        } else if (r.path == "/large") {
            // An answer this large is expected in chunks, not with a Content-Length.
            writeBody(w, std::string(100000, 'L'));
        } else if (r.path == "/declared") {
            // A declared length is kept even across a flush, so this answer is not chunked.
            w.header().set("Content-Length", "6");
            (void)w.write("abc");
            (void)w.flush();
            (void)w.write("def");
        } else if (r.path == "/empty") {
            // nothing written at all
        } else if (r.path == "/twice") {
            // Only the first status counts; the later 500 is ignored and the answer stays 201.
            w.writeHeader(201);
            w.writeHeader(500);
            writeBody(w, "created");
        } else if (r.path == "/nocontent") {
            w.writeHeader(204);
            // A write after a 204 returns an error, and the answer carries no Content-Length.
            EXPECT_TRUE(w.write("not allowed").has_value());
        }
    };
    ServerThread s(handler, quickOptions(), tcpListener());
    RawConn c = RawConn::tcp(s.port());
    auto get = [&](const std::string& path, const char* method = "GET") {
        c.send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // The HEAD flag tells the reader not to expect a body after the head.
        auto r = c.readResponse(3000ms, std::string(method) == "HEAD");
        EXPECT_TRUE(r) << path;
        // A missing answer becomes an empty RawResponse, so the checks that follow fail instead of
        // dereferencing nothing.
        return r.value_or(RawResponse{});
    };

    auto small = get("/small");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.header("Content-Length"), "5");
    EXPECT_EQ(small.body, "hello");
    EXPECT_TRUE(small.has("X-Before"));
    EXPECT_FALSE(small.has("X-After"));

    auto flushed = get("/flushed");
    EXPECT_TRUE(flushed.chunked);
    EXPECT_EQ(flushed.body, "abcd");

    auto large = get("/large");
    EXPECT_TRUE(large.chunked);
    EXPECT_EQ(large.body, std::string(100000, 'L'));

    auto declared = get("/declared");
    EXPECT_FALSE(declared.chunked);
    EXPECT_EQ(declared.header("Content-Length"), "6");
    EXPECT_EQ(declared.body, "abcdef");

    auto empty = get("/empty");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_EQ(empty.body, "");

    auto twice = get("/twice");
    EXPECT_EQ(twice.status, 201);
    EXPECT_EQ(twice.body, "created");

    auto noContent = get("/nocontent");
    EXPECT_EQ(noContent.status, 204);
    EXPECT_FALSE(noContent.has("Content-Length"));

    auto head = get("/small", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "5");

    // Still in step after the HEAD: no body bytes were sent for it.
    auto after = get("/small");
    EXPECT_EQ(after.body, "hello");
    EXPECT_EQ(peers.size(), 1u);

    // HTTP/1.0 without keep-alive: answered, then closed.
    c.send("GET /small HTTP/1.0\r\n\r\n");
    auto old = c.readResponse();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->body, "hello");
    bool closed = false;
    c.readUntilClose(2000ms, &closed);
    EXPECT_TRUE(closed);
}

TEST(Server, RequestFieldsAndBodies) {
    std::mutex mu;
    Request seen;
    std::string seenBody;
    auto handler = [&](ResponseWriter& w, Request& r) {
        // The 64-byte cap makes the later 65-byte body fail with kBodyTooLarge, which the handler
        // maps to 413.
        auto body = r.readBody(64);
        std::lock_guard<std::mutex> l(mu);
        seen.method = r.method;
        seen.target = r.target;
        seen.path = r.path;
        seen.rawQuery = r.rawQuery;
        seen.headers = r.headers;
        seen.localAddress = r.localAddress;
        seen.remoteAddress = r.remoteAddress;
        seen.contentLength = r.contentLength;
        if (!body) {
            error(w, body.error().sysErrno() == kBodyTooLarge ? "too large" : body.error().message(),
                  body.error().sysErrno() == kBodyTooLarge ? 413 : 400);
            return;
        }
        seenBody = *body;
        writeBody(w, "got " + *body);
    };
    ServerThread s(handler, quickOptions(), tcpListener());
    RawConn c = RawConn::tcp(s.port());

    c.send("PUT /api/a%20b?x=1%202&y HTTP/1.1\r\nHost: desk.local:8080\r\nContent-Length: 5\r\n\r\nhello");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got hello");
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(seen.method, "PUT");
        EXPECT_EQ(seen.target, "/api/a%20b?x=1%202&y");
        // path is percent-decoded, while target and rawQuery keep their escapes; "host" shows
        // field lookup ignores case.
        EXPECT_EQ(seen.path, "/api/a b");
        EXPECT_EQ(seen.rawQuery, "x=1%202&y");
        EXPECT_EQ(seen.headers.get("host"), "desk.local:8080");
        EXPECT_EQ(seen.contentLength, 5);
        EXPECT_EQ(seen.localAddress, "127.0.0.1:" + std::to_string(s.port()));
        EXPECT_EQ(seen.remoteAddress.rfind("127.0.0.1:", 0), 0u) << seen.remoteAddress;
    }

    // A chunked body, on the same connection.
    c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got abcde");
    // contentLength is -1 when a chunked body gives no length up front.
    EXPECT_EQ(seen.contentLength, -1);

    // A body over the handler's cap.
    c.send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'z'));
    r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);

    // Expect: 100-continue gets the interim answer before the body is sent.
    RawConn e = RawConn::tcp(s.port());
    e.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    std::string interim = e.readSome(2000ms);
    // The interim answer must be the first bytes sent, before the client sends any body.
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
    e.send("body");
    r = e.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got body");
}

TEST(Server, UnreadBodyIsDrainedSoTheConnectionStaysInStep) {
    ServerThread s(hello, quickOptions(), tcpListener());
    RawConn c = RawConn::tcp(s.port());
    // The handler never reads the 10-byte body; the server must skip it, or "0123456789" would be
    // parsed as the start of the next request.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = c.readResponse();
    auto second = c.readResponse();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hello");
}

// A client that stops reading: each write gets the write time-out, unless
// the handler cleared it (as a live stream does).
TEST(Server, WriteTimeoutAppliesPerWriteAndCanBeCleared) {
    ServerOptions o = quickOptions();
    o.writeTimeout = std::chrono::milliseconds(200);
    const std::string piece(64 * 1024, 'w');
    // 512 pieces of 64 KiB give 32 MiB, more than both socket buffers hold, so a client that is
    // not reading stalls the writes.
    const int pieces = 512;  // 32 MiB: more than the socket buffers hold
    std::mutex mu;
    std::map<std::string, std::pair<bool, std::chrono::milliseconds>> outcome;  // failed, when
    ServerThread s(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/cleared") {
                // A zero duration clears the write limit for this answer only.
                EXPECT_TRUE(w.setWriteTimeout(Duration::zero()));
            }
            auto t0 = SteadyClock::now();
            bool failed = false;
            // write returns an error when it fails, and the loop stops at the first failure.
            for (int i = 0; i < pieces && !failed; ++i) failed = w.write(piece).has_value();
            std::lock_guard<std::mutex> l(mu);
            outcome[r.path] = {failed, since(t0)};
        },
        o, tcpListener());

    RawConn stalled = RawConn::tcp(s.port());
    stalled.send("GET /stalled HTTP/1.1\r\nHost: x\r\n\r\n");
    RawConn cleared = RawConn::tcp(s.port());
    cleared.send("GET /cleared HTTP/1.1\r\nHost: x\r\n\r\n");
    // During 700 ms of not reading, the stalled writer must fail (at about 200 ms) while the
    // cleared writer keeps waiting.
    std::this_thread::sleep_for(700ms);  // neither client reads meanwhile

    // Reading now lets the cleared answer finish all 32 MiB.
    auto r = cleared.readResponse(10000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), piece.size() * pieces);
    bool closed = false;
    stalled.readUntilClose(3000ms, &closed);
    EXPECT_TRUE(closed);

    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(outcome.count("/stalled"), 1u);
    EXPECT_TRUE(outcome["/stalled"].first);
    EXPECT_GE(outcome["/stalled"].second, 150ms);
    EXPECT_LT(outcome["/stalled"].second, 700ms);
    EXPECT_FALSE(outcome["/cleared"].first);
}

// The fast request on a second connection is answered while the first handler is still blocked.
TEST(Server, BlockingHandlerDoesNotHoldUpOtherConnections) {
    Gate gate;
    ServerThread s(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/block") gate.wait();
            writeBody(w, r.path);
        },
        quickOptions(), tcpListener());
    RawConn blocked = RawConn::tcp(s.port());
    blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    RawConn other = RawConn::tcp(s.port());
    other.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    auto fast = other.readResponse(2000ms);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "/fast");
    EXPECT_FALSE(gate.isOpen());
    gate.open();
    auto slow = blocked.readResponse();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "/block");
}

TEST(Server, GracefulShutdownFinishesInFlightRequestAndRefusesNewConnections) {
    Gate entered, release;
    ServerThread s(
        [&](ResponseWriter& w, Request& r) {
            if (r.path == "/block") {
                entered.open();
                release.wait();
                // A full, multi-write answer; the client's checks show whether it arrived.
                (void)w.write(std::string(50000, 'F'));
                return;
            }
            writeBody(w, "idle");
        },
        quickOptions(), tcpListener());

    RawConn idle = RawConn::tcp(s.port());
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.readResponse());

    RawConn busy = RawConn::tcp(s.port());
    busy.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(entered.wait(2000ms));

    // shutdown waits for the in-flight request, so it runs on its own thread while the test checks
    // what happens meanwhile.
    auto shutdown = std::async(std::launch::async, [&] { return s.server().shutdown(std::chrono::seconds(5)); });

    // The idle connection is closed at once, and new connections are refused
    // while the busy request is still running.
    bool closed = false;
    idle.readUntilClose(1000ms, &closed);
    EXPECT_TRUE(closed);
    auto t0 = SteadyClock::now();
    int err = 0;
    while ((err = RawConn::tryTCP(s.port())) == 0 && since(t0) < 1000ms) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(err, ECONNREFUSED);
    // serve has already returned the server-closed error while shutdown itself is still waiting.
    Err served = s.join();
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(isServerClosed(*served));
    EXPECT_EQ(shutdown.wait_for(0ms), std::future_status::timeout) << "shutdown returned with a request in flight";

    release.open();
    auto r = busy.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string(50000, 'F'));
    // The answer finished during shutdown carries Connection: close, and its connection then ends.
    EXPECT_EQ(r->header("Connection"), "close");
    busy.readUntilClose(1000ms, &closed);
    EXPECT_TRUE(closed);
    // Once the in-flight answer is done within the 5 s deadline, shutdown reports no error.
    EXPECT_FALSE(shutdown.get().has_value());
}

TEST(Server, ShutdownDeadlineForceClosesAndReportsAnError) {
    Gate entered, release;
    ServerThread s(
        [&](ResponseWriter& w, Request&) {
            entered.open();
            release.wait();
            writeBody(w, "late");
        },
        quickOptions(), tcpListener());
    RawConn busy = RawConn::tcp(s.port());
    busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(entered.wait(2000ms));

    auto t0 = SteadyClock::now();
    // With the handler still blocked, the 200 ms deadline passes, so shutdown returns an error
    // other than server-closed and drops the busy connection unanswered.
    Err e = s.server().shutdown(std::chrono::milliseconds(200));
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(isServerClosed(*e));
    EXPECT_GE(since(t0), 150ms);
    bool closed = false;
    EXPECT_EQ(busy.readUntilClose(1000ms, &closed), "");
    EXPECT_TRUE(closed);
    // Opening the gate lets the blocked handler thread finish.
    release.open();
}

TEST(Server, UnixListenerIsPrivateAndRemovedOnClose) {
    TempDir dir;
    const std::string path = dir.file("control.sock");
    // Under umask 0022 a socket file would normally stay readable by group and others; the check
    // on the mode shows listenUnix removes those bits itself and puts the umask back.
    mode_t before = ::umask(0022);
    auto l = listenUnix(path);
    mode_t restored = ::umask(before);
    EXPECT_EQ(restored, 0022u) << "the process umask must be restored";
    ASSERT_TRUE(l.ok()) << l.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(l->address(), path);
    l->close();
    // Closing the listener removes its socket file.
    EXPECT_NE(::lstat(path.c_str(), &st), 0);

    // Served: request fields name the socket; a clean stop removes the file.
    auto served = listenUnix(path);
    ASSERT_TRUE(served.ok());
    std::string local, remote;
    {
        ServerThread s(
            [&](ResponseWriter& w, Request& r) {
                local = r.localAddress;
                remote = r.remoteAddress;
                writeBody(w, "unix");
            },
            quickOptions(), std::move(*served));
        RawConn c = RawConn::unixSocket(path);
        c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "unix");
        EXPECT_FALSE(s.server().shutdown(std::chrono::seconds(2)).has_value());
        Err served = s.join();
        EXPECT_TRUE(served && isServerClosed(*served));
        EXPECT_NE(::lstat(path.c_str(), &st), 0) << "socket file left behind after shutdown";
    }
    EXPECT_EQ(local, path);
    // The remote address of an unnamed Unix client is reported as "@".
    EXPECT_EQ(remote, "@");

    // An existing file at the path is not replaced.
    auto again = listenUnix(dir.file("control.sock"));
    ASSERT_TRUE(again.ok());
    auto clash = listenUnix(dir.file("control.sock"));
    EXPECT_FALSE(clash.ok());
}

TEST(Server, ListenAddresses) {
    auto any = listenTCP(":0");
    ASSERT_TRUE(any.ok()) << any.error().message();
    EXPECT_GT(any->port(), 0);
    // ":0" binds every address, reported as either the IPv6 or IPv4 wildcard depending on the
    // system.
    EXPECT_TRUE(any->address() == "[::]:" + std::to_string(any->port()) ||
                any->address() == "0.0.0.0:" + std::to_string(any->port()))
        << any->address();
    // Every address includes IPv4 loopback.
    EXPECT_EQ(RawConn::tryTCP(any->port()), 0);

    auto v4 = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->address(), "127.0.0.1:" + std::to_string(v4->port()));

    // IPv6 loopback may be unavailable, so this part runs only when binding succeeds.
    auto v6 = listenTCP("[::1]:0");
    if (v6.ok()) {
        EXPECT_EQ(v6->address(), "[::1]:" + std::to_string(v6->port()));
        ServerThread s(hello, quickOptions(), std::move(*v6));
        RawConn c = RawConn::tcp(s.port(), "::1");
        c.send("GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n");
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "hello");
    }

    // In order: no host, empty, bracketed host without a port, unbracketed IPv6, port above 65535,
    // non-numeric port, and an octet of 256.
    for (const char* bad : {"8080", "", "[::1]", "::1:80", "127.0.0.1:99999", "127.0.0.1:x", "256.0.0.1:80"}) {
        EXPECT_FALSE(listenTCP(bad).ok()) << bad;
    }
    // A port in use is an error, not a silent second listener.
    auto taken = listenTCP("127.0.0.1:" + std::to_string(v4->port()));
    EXPECT_FALSE(taken.ok());
}

TEST(Server, ServeAfterShutdownReportsClosedAtOnce) {
    Server server(hello, quickOptions());
    // Shutdown before serve succeeds with nothing to wait for. A later serve then returns
    // server-closed at once, and the port it was handed refuses connections.
    EXPECT_FALSE(server.shutdown(std::chrono::seconds(1)).has_value());
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    int port = l->port();
    Err e = server.serve(std::move(*l));
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(isServerClosed(*e));
    EXPECT_EQ(RawConn::tryTCP(port), ECONNREFUSED);
}

}  // namespace
}  // namespace lumivar::http
