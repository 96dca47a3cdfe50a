// Test helpers for the HTTP layer: raw client sockets that send exact bytes
// and parse answers independently of the code under test, a one-shot gate,
// a scripted fake peer, temporary folders and a server running in a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace lumivar::testnet {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;
    std::string header(const std::string& name) const;  // case-insensitive, "" if absent
    bool has(const std::string& name) const;
};

class RawConn {
public:
    RawConn() = default;
    explicit RawConn(int fd) : fd_(fd) {}
    RawConn(RawConn&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
    RawConn& operator=(RawConn&& o) noexcept;
    ~RawConn();

    static RawConn tcp(int port, const char* ip = "127.0.0.1");
    // To 127.0.0.1 from the given loopback source address (127.0.0.x).
    static RawConn tcpFrom(int port, const char* sourceIp);
    static RawConn unixSocket(const std::string& path);
    // Connect result without failing the test: errno, or 0 on success.
    static int tryTCP(int port);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes);
    // Reads one answer; headOnly for a HEAD request. nullopt on close/time-out.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds timeout = 3000ms, bool headOnly = false);
    // Waits until the peer closes; returns what arrived, and whether it closed
    // (false on time-out).
    std::string readUntilClose(std::chrono::milliseconds timeout, bool* closed);
    // Reads one request as text (header and Content-Length body), for fake
    // peers. nullopt on close/time-out.
    std::optional<std::string> readRequest(std::chrono::milliseconds timeout = 3000ms);
    // Reads at least one byte (or until time-out).
    std::string readSome(std::chrono::milliseconds timeout);
    void close();

private:
    bool fill(SteadyClock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
};

// Opens once; waiters block until then (bounded, so a broken test fails).
class Gate {
public:
    void open();
    bool wait(std::chrono::milliseconds timeout = 10000ms);
    bool isOpen();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A Server serving one listener on a background thread; shut down and joined
// on destruction.
class ServerThread {
public:
    ServerThread(http::Handler handler, http::ServerOptions options, http::Listener listener);
    ~ServerThread();
    http::Server& server() { return *server_; }
    int port() const { return port_; }
    std::string address() const { return address_; }
    // Waits for serve to return and gives its result.
    Err join();

private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    Err result_;
    bool joined_ = false;
    int port_ = 0;
    std::string address_;
};

// Short time-outs so tests that wait for them stay fast.
http::ServerOptions quickOptions();

// Reads a streamed answer to its end. A failed read fails the calling test
// and ends the reading.
std::string readToEnd(http::StreamingResponse& resp);

// A listening socket whose accepted connections are handed to a script,
// one thread per connection; for peers that misbehave on purpose.
class FakePeer {
public:
    using Script = std::function<void(RawConn&, int index)>;
    // Listens on TCP 127.0.0.1 (port()) or on a Unix socket path.
    explicit FakePeer(Script script, const std::string& unixPath = "");
    ~FakePeer();
    int port() const { return port_; }
    int accepted();

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::string path_;
    Script script_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    int accepted_ = 0;
    bool stopping_ = false;
};

}  // namespace lumivar::testnet
