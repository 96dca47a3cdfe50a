// One connection's socket with blocking HTTP/1.1 operations bounded by
// deadlines, and a listening socket's accept loop: the building blocks of the
// HTTP server and client. Each Conn runs its own event loop on the calling
// thread, so a connection never waits for another. Everything that touches
// Asio or Beast lives behind this header, in http_conn.cpp.
// Internal to appliance/platform/.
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

namespace lumivar::http::detail {

using SteadyTime = std::chrono::steady_clock::time_point;
// An absolute deadline; none means "no limit".
using Deadline = std::optional<SteadyTime>;

// now + d, or no limit when d is zero or negative.
Deadline after(Duration d);
Deadline earliest(Deadline a, Deadline b);

// An HTTP token, as a method or a header field name must be: visible ASCII
// without separators, at least one character.
bool isToken(std::string_view s);

struct IoError {
    enum Kind {
        timeout,         // the deadline passed (the socket is closed)
        closed,          // the peer closed before a message began
        partial,         // the peer closed in the middle of a message
        headerTooLarge,  // over the header limit
        malformed,       // not HTTP/1.x
        other,           // any other socket failure
    };
    Kind kind = other;
    int sysErrno = 0;
    std::string text;  // readable cause, e.g. "Connection refused"
};
using IoErr = std::optional<IoError>;

// The head of the message being read.
struct MessageHead {
    std::string method;  // requests
    std::string target;  // requests
    int status = 0;      // responses
    int version = 11;    // 10 or 11
    Headers fields;
    bool keepAlive = true;
    std::optional<uint64_t> contentLength;
    bool chunked = false;
};

class Conn {
public:
    Conn();
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Takes over an accepted socket descriptor (closed on failure).
    IoErr adopt(int family, int fd);
    IoErr connect(const sockaddr* address, socklen_t length, Deadline d);

    // Waits until at least one byte has arrived (or is already buffered).
    IoErr waitForData(Deadline d);
    bool hasBufferedData() const;

    // Starts a new message and reads its head. headerLimit counts the
    // request line and every field. For responses, skipBody marks an answer
    // to HEAD.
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

    // Safe from any thread, at any time: shuts the socket down so the peer
    // sees it closed at once and the operation in progress (or the next one)
    // fails, even while the owning thread is busy elsewhere. Only for adopted
    // (accepted) sockets.
    void interrupt();
    void close();
    // The socket's descriptor, -1 when closed. Only for the owning thread.
    int nativeHandle();

    // For a pooled connection: whether the peer has closed it or sent bytes
    // nobody asked for, so it must not be reused.
    bool stale();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A listening socket and its accept loop.
class Acceptor {
public:
    Acceptor();
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Opens, binds and listens; "what" prefixes error texts.
    Err listen(const sockaddr* address, socklen_t length, bool reuseAddress, bool dualStack,
               const std::string& what);
    int nativeHandle() const;
    int family() const;

    // Accepts until stop() or a lasting failure, handing each new descriptor
    // to onAccept. Transient failures (out of descriptors or memory) are
    // retried after a growing pause.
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

}  // namespace lumivar::http::detail
