// One connection's socket with HTTP/1.1 operations bounded by deadlines, and
// a listening socket's accept loop: the building blocks of the HTTP server
// and client. Every connection's socket and timers run on one I/O thread
// shared by the whole process, so a connection costs one descriptor and no
// thread while it waits. The blocking operations may be called from any
// thread but the I/O thread: they hand the work to it and wait. The
// asynchronous ones (used by the server while a connection waits for a
// request) must be started on the I/O thread (post()) and complete there.
// Unparsed input is kept in a buffer that never grows past the header limit
// plus one read, whatever the peer sends. Everything that touches Asio lives
// behind this header, in http_conn.cpp. Internal to appliance/platform/.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/http_parser.hpp"

namespace lumivar::http {
class TlsServerContext;
}

namespace lumivar::http::detail {

using SteadyTime = std::chrono::steady_clock::time_point;
// An absolute deadline; none means "no limit".
using Deadline = std::optional<SteadyTime>;

// now + d, or no limit when d is zero or negative.
Deadline after(Duration d);
Deadline earliest(Deadline a, Deadline b);

// Runs fn on the shared I/O thread.
void post(std::function<void()> fn);

struct IoError {
    enum Kind {
        timeout,    // the deadline passed
        closed,     // the peer closed before a message began
        partial,    // the peer closed in the middle of a message
        malformed,  // the framing is broken or over a limit; status says how
        other,      // any other socket failure
    };
    Kind kind = other;
    int sysErrno = 0;
    int status = 0;    // for malformed: the answer a server gives (400, 431, 501, 505)
    std::string text;  // readable cause, e.g. "Connection refused"
};
using IoErr = std::optional<IoError>;

class Conn {
public:
    Conn();
    ~Conn();  // closes the socket
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Takes over an accepted socket descriptor (closed on failure).
    IoErr adopt(int family, int fd);
    IoErr connect(const sockaddr* address, socklen_t length, Deadline d);

    // Blocking operations.
    // The client side of a TLS handshake: the peer's certificate must chain
    // to a certificate in caFile and name serverName (also sent as SNI).
    IoErr clientHandshake(const std::string& caFile, const std::string& serverName, Deadline d);
    IoErr waitForData(Deadline d);
    bool hasBufferedData() const;
    // Starts a new message and reads its head. headerLimit counts the
    // request line and every field, and bounds the trailer of a chunked body
    // together with them. For responses, skipBody marks an answer to HEAD.
    IoErr readRequestHead(MessageHead& head, size_t headerLimit, Deadline d);
    IoErr readResponseHead(MessageHead& head, bool skipBody, Deadline d);
    // Whether the current message has been read to its end.
    bool messageDone() const;
    // Whether any byte of the current message has arrived.
    bool messageStarted() const;
    // Reads body bytes of the current message; n is 0 only at its end.
    IoErr readBody(char* data, size_t size, size_t& n, Deadline d);
    // Writes the pieces in order as one gathered write.
    IoErr write(std::string_view a, std::string_view b, std::string_view c, Deadline d);
    IoErr write(std::string_view a, Deadline d) { return write(a, {}, {}, d); }
    // Whether bytes (or the peer's close) are waiting to be read, now.
    bool readable();

    // Asynchronous operations, on the I/O thread only. The callbacks run
    // there too.
    using Done = std::function<void(IoErr)>;
    // Runs the server side of a TLS handshake; afterwards every read and
    // write of the connection is encrypted. A failed handshake is malformed
    // (status 0: nothing is answered).
    void asyncHandshake(std::shared_ptr<TlsServerContext> context, Deadline d, Done done);
    void asyncWaitForData(Deadline d, Done done);
    void asyncReadRequestHead(MessageHead& head, size_t headerLimit, Deadline d, Done done);
    void asyncWrite(std::string bytes, Deadline d, Done done);
    // Ends our side of the connection, then reads and drops what the peer
    // still sends, up to limit bytes or until d, so the peer reads our last
    // answer before it sees the connection reset. Then the socket closes.
    void asyncLingerClose(size_t limit, Deadline d, std::function<void()> done);

    // Safe from any thread, at any time: shuts the socket down so the peer
    // sees it closed at once and the operation in progress (or the next one)
    // fails.
    void interrupt();
    void close();
    // The socket's descriptor, -1 when closed. Only for the owning thread.
    int nativeHandle();

    // For a pooled connection: whether the peer has closed it or sent bytes
    // nobody asked for, so it must not be reused.
    bool stale();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A listening socket and its accept loop.
class Acceptor {
public:
    Acceptor();
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Opens, binds and listens; "what" prefixes error texts.
    Err listen(const sockaddr* address, socklen_t length, bool reuseAddress, bool dualStack, const std::string& what);
    int nativeHandle() const;
    int family() const;

    // Accepts until stop() or a lasting failure, handing each new descriptor
    // to onAccept. Transient failures (out of descriptors or memory) and
    // exceptions thrown by onAccept are retried after a growing pause.
    Err run(const std::function<void(int fd)>& onAccept);
    // Safe from any thread: closes the socket on run()'s thread, which then
    // returns (at once, or as soon as it starts).
    void stop();
    // Closes the socket; only while run() is not running.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "ip:port" ("[v6]:port"; IPv4-mapped IPv6 written as IPv4) or the socket
// path for AF_UNIX; "" when unknown.
std::string formatAddress(const sockaddr* sa, socklen_t len);
std::string localAddressOf(int fd);
std::string remoteAddressOf(int fd);

// Raises the soft limit of open descriptors to the hard limit, once per
// process.
void raiseOpenFileLimit();

}  // namespace lumivar::http::detail
