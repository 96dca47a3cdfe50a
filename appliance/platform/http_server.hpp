// HTTP/1.1 server over TCP and Unix stream sockets, and the HTTP client and
// reverse proxy used to reach another process of the appliance.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http.hpp"
#include "platform/tls.hpp"

namespace lumivar::http {

// A bound, listening socket. Closing a Unix listener removes its socket file.
class Listener {
public:
    struct Impl;
    Listener();
    explicit Listener(std::unique_ptr<Impl> impl);
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    bool valid() const { return impl_ != nullptr; }
    // "127.0.0.1:8080", "[::]:8080" or the socket path.
    std::string address() const;
    // The bound TCP port (0 for Unix sockets).
    int port() const;
    void close();

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

// "host:port", ":port" (every address, IPv6 and IPv4) or "[v6]:port"; the
// host is an IP address or "localhost" (no other name is looked up).
Result<Listener> listenTCP(const std::string& address);
// Listens on a Unix stream socket at path. The socket file is created under a
// umask that grants nothing to group and others, so it is never reachable by
// other users, not even before the caller sets its final mode.
Result<Listener> listenUnix(const std::string& path);

struct ServerOptions {
    Duration readHeaderTimeout = std::chrono::seconds(5);  // from the first byte of a request
    Duration readTimeout = std::chrono::seconds(10);       // whole request, header and body
    Duration writeTimeout = std::chrono::seconds(10);      // each write of the answer
    Duration idleTimeout = std::chrono::seconds(30);       // waiting for the next request
    size_t maxHeaderBytes = 8192;                          // 431 beyond
    // Open connections, in all and from one peer address (Unix socket peers
    // count in all only). At a cap, a new connection first closes an idle
    // one, then the oldest one still short of its request header; when
    // every connection is busy with a request, the new one is closed.
    size_t maxConnections = 512;
    size_t maxConnectionsPerPeer = 64;
    // Handlers running at once; further requests wait for a free one.
    size_t maxHandlers = 64;
    // Adds the fields every answer carries to the answers the server writes
    // by itself (400, 431, 501, 505) before any handler ran.
    std::function<void(Headers&)> errorHeaders;
    // When set, every connection starts with a TLS handshake (within the
    // read-header time-out from its accept) and its requests carry tls.
    std::shared_ptr<TlsServerContext> tls;
};

// Waits for requests on one shared I/O thread, so an idle or slow connection
// costs one descriptor and no thread, and runs each request's handler on a
// bounded pool of worker threads, so a handler may block (take a lock, call
// another process) without holding up other connections.
class Server {
public:
    Server(Handler handler, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts on the listener until shutdown or a failure. Returns an error for
    // which isServerClosed is true after shutdown.
    Err serve(Listener listener);

    // Stops accepting at once, closes idle connections, lets requests in
    // flight finish and then closes their connections. After the deadline the
    // remaining connections are closed and a time-out error is returned.
    Err shutdown(Duration deadline);

    struct Impl;  // defined by the platform's sources

private:
    std::shared_ptr<Impl> impl_;
};

bool isServerClosed(const Error& e);

}  // namespace lumivar::http

namespace lumivar::http {

// Connects to a Unix stream socket and closes the connection again: none when
// something accepted, else the connection error (ECONNREFUSED for a socket
// file nobody listens on) or a time-out after limit.
Err probeUnixSocket(const std::string& path, Duration limit);

}  // namespace lumivar::http
