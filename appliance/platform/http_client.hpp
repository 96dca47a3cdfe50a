// HTTP/1.1 client that dials a Unix socket or TCP per connection and keeps
// idle connections for reuse, and a reverse proxy over it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/http.hpp"

namespace lumivar::http {

struct ClientOptions {
    // Dial a Unix stream socket at this path for every connection, whatever
    // host a request names. Empty: dial TCP to the request's Host.
    std::string unixSocketPath;
    Duration dialTimeout = std::chrono::seconds(2);
    Duration responseHeaderTimeout = std::chrono::seconds(5);   // after the request is sent
    Duration idleConnectionTimeout = std::chrono::seconds(30);  // pooled idle connections
    size_t maxIdleConnections = 16;
    // Non-empty: TCP connections speak TLS (1.2 or later); the peer's
    // certificate must chain to a certificate in this PEM file and name the
    // request's host.
    std::string tlsCAFile;
    // Non-empty: TCP connections go to this "ip:port" whatever host a
    // request names (the Host header and the TLS name stay the request's).
    std::string tcpAddress;
};

struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";  // path and query
    Headers headers;           // "Host" is sent as given ("localhost" when absent)
    std::string body;
    // A body read as it is sent, instead of body: bodyLength bytes, or
    // chunked when it is -1. A source that ends within its first 64 KiB is
    // sent like body; a longer one goes out piece by piece, and sending
    // stops when the answer arrives first (the peer refused the request
    // without reading all of it).
    std::shared_ptr<BodySource> bodySource;
    int64_t bodyLength = -1;
    // Limit for the whole exchange; zero means only the options' time-outs.
    Duration timeout{0};
    // A stop requested here ends the exchange at once, from any thread: the
    // connection in use is shut down and the call (or the read of the
    // answer's body) fails with "request cancelled". A connection that is
    // still being dialled ends at the dial time-out.
    std::stop_token stop;
};

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

// An answer whose body is read as it arrives.
class StreamingResponse {
public:
    virtual ~StreamingResponse() = default;
    virtual int status() const = 0;
    virtual const Headers& headers() const = 0;
    // Up to size bytes; 0 at the end of the body.
    virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole answer, at most maxBody bytes of
    // body. Safe to call from many threads at once.
    Result<ClientResponse> roundTrip(const ClientRequest& request, size_t maxBody = 64u << 20);

    // Sends the request and returns once the answer's header has arrived.
    Result<std::unique_ptr<StreamingResponse>> open(const ClientRequest& request);

    // Closes every pooled idle connection.
    void closeIdle();

    struct Impl;  // defined by the platform's sources

private:
    std::shared_ptr<Impl> impl_;
};

struct ProxyOptions {
    // Adjusts the outgoing request (it starts as a copy of the incoming one
    // with hop-by-hop fields removed).
    std::function<void(ClientRequest& out, const Request& in)> rewrite;
    // Sees the answer's status and header before they are copied back; an
    // error is handed to the error hook instead.
    std::function<Err(int& status, Headers& headers)> modifyResponse;
    // Called when the exchange cannot complete (no socket, refused, time-out,
    // broken answer) before anything was sent to the client.
    std::function<void(ResponseWriter& w, Request& r, const Error& e)> errorHandler;
};

class ReverseProxy {
public:
    ReverseProxy(std::shared_ptr<Client> client, ProxyOptions options);
    // Forwards the request, its body streamed as it arrives, and relays the
    // answer the same way. Nothing is held back but one piece at a time, so
    // the upstream decides every status (a missing key, a body over its cap).
    void serve(ResponseWriter& w, Request& r);

private:
    std::shared_ptr<Client> client_;
    ProxyOptions options_;
};

}  // namespace lumivar::http
