/*
 * Implements the test-side network helpers: RawConn owns one socket descriptor plus a pending_
 * buffer that every read method fills through fill, so bytes received past the end of one message
 * stay for the next call. readResponse frames HTTP/1.1 answers by its own rules (status line,
 * headers, then a chunked, Content-Length or close-delimited body), while readRequest does simpler
 * request framing for fake peers. Gate, TempDir, ServerThread and FakePeer wrap a locked flag with
 * a condition variable, a mkdtemp folder, a Server on its own thread, and a listening socket whose
 * acceptor thread starts one worker per connection. Connect failures call ADD_FAILURE, which fails
 * the test but keeps it running, and yield a RawConn whose valid() is false.
 */
#include "net_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace lumivar::testnet {

namespace {

// Compares byte by byte after tolower. The cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Turns an absolute deadline into poll's millisecond timeout. A passed deadline gives 0, so poll
// only checks readiness and returns at once; a negative value would make poll wait forever.
int remainingMs(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Searches in received order, so with duplicate names the first one wins. An absent header gives
// "", and has() is what tells absent from empty.
std::string RawResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

bool RawResponse::has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return true;
    }
    return false;
}

// Closes the current descriptor first so it is not leaked, then takes the source's descriptor and
// unread bytes. Setting o.fd_ to -1 stops the source's destructor from closing a descriptor that
// now belongs here.
RawConn& RawConn::operator=(RawConn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        pending_ = std::move(o.pending_);
        o.fd_ = -1;
    }
    return *this;
}

RawConn::~RawConn() { close(); }

// Resetting to -1 makes a second close, or the destructor after close, do nothing.
void RawConn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Uses a throwaway socket for a single attempt. errno is captured before ::close, which may change
// it. A listening port gives 0; a closed one gives ECONNREFUSED.
int RawConn::tryTCP(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// The source is bound with port 0, so only the source IP is fixed and the kernel picks the local
// port. The destination is always the IPv4 loopback.
RawConn RawConn::tcpFrom(int port, const char* sourceIp) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, sourceIp, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        // The caller gets a default RawConn with valid() false, and the test continues.
        ADD_FAILURE() << "connect from " << sourceIp << ": " << std::strerror(errno);
        ::close(fd);
        return RawConn();
    }
    return RawConn(fd);
}

RawConn RawConn::tcp(int port, const char* ip) {
    bool v6 = std::strchr(ip, ':') != nullptr;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ADD_FAILURE() << "connect to " << ip << ":" << port << ": " << std::strerror(errno);
        ::close(fd);
        return RawConn();
    }
    return RawConn(fd);
}

RawConn RawConn::unixSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct was zero-filled and at most size-1 bytes are copied, so the path stays
    // NUL-terminated; a longer path is cut off.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "connect to " << path << ": " << std::strerror(errno);
        ::close(fd);
        return RawConn();
    }
    return RawConn(fd);
}

bool RawConn::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE
        // in the test process. The loop resends the remainder after a partial write.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends what arrives before the deadline; false on close or time-out.
bool RawConn::fill(SteadyClock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<RawResponse> RawConn::readResponse(std::chrono::milliseconds timeout, bool headOnly) {
    auto deadline = SteadyClock::now() + timeout;
    size_t end;
    // Bytes past the blank line may already belong to the body or to the next answer; they stay in
    // pending_ for the body logic below.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    RawResponse r;
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // Requires "HTTP/1.1 " plus three characters (12 in all). For "HTTP/1.1 200 OK", substr(9, 3)
    // is "200".
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0 || statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        // Only leading spaces are stripped from the value. The name is kept as sent, and header()
        // matches it case-insensitively.
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = e + 2;
    }
    // A 100 interim answer has no body and the real answer follows on the same connection, so
    // parsing starts again with a fresh deadline.
    if (r.status == 100) return readResponse(timeout, headOnly);
    // HEAD answers, 204 and 304 carry no body even when they declare a length, so reading one
    // would wait for bytes that never come.
    if (headOnly || r.status == 204 || r.status == 304) return r;
    if (iequals(r.header("Transfer-Encoding"), "chunked")) {
        r.chunked = true;
        for (;;) {
            size_t e;
            while ((e = pending_.find("\r\n")) == std::string::npos) {
                if (!fill(deadline)) return std::nullopt;
            }
            // The size line is hex: "1a" gives 26, and 28 bytes (data plus CRLF) must be buffered
            // before the chunk is taken. A zero-size chunk ends the body.
            size_t size = std::stoul(pending_.substr(0, e), nullptr, 16);
            pending_.erase(0, e + 2);
            while (pending_.size() < size + 2) {
                if (!fill(deadline)) return std::nullopt;
            }
            r.body += pending_.substr(0, size);
            pending_.erase(0, size + 2);
            if (size == 0) return r;
        }
    }
    // Bytes beyond length stay in pending_, so a pipelined next answer can still be read.
    if (r.has("Content-Length")) {
        size_t length = std::stoul(r.header("Content-Length"));
        while (pending_.size() < length) {
            if (!fill(deadline)) return std::nullopt;
        }
        r.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return r;
    }
    // No framing: the body runs until the peer closes.
    while (fill(deadline)) {}
    // A moved-from string has unspecified contents, so clear() puts pending_ in a known empty
    // state.
    r.body = std::move(pending_);
    pending_.clear();
    return r;
}

// Returns the head, blank line included, followed by the body as one string. Content-Length is
// found only with this exact spelling and one space; otherwise the body length is 0.
std::optional<std::string> RawConn::readRequest(std::chrono::milliseconds timeout) {
    auto deadline = SteadyClock::now() + timeout;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    std::string head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    size_t length = 0;
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    while (pending_.size() < length) {
        if (!fill(deadline)) return std::nullopt;
    }
    head += pending_.substr(0, length);
    pending_.erase(0, length);
    return head;
}

// A poll time-out ends the loop and leaves *closed false; a recv result of 0 or an error sets it
// true. Bytes left over from earlier reads are returned too.
std::string RawConn::readUntilClose(std::chrono::milliseconds timeout, bool* closed) {
    auto deadline = SteadyClock::now() + timeout;
    *closed = false;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
}

std::string RawConn::readSome(std::chrono::milliseconds timeout) {
    // Bytes already buffered are returned without touching the socket. Otherwise one fill is
    // tried, so the result is empty on time-out.
    if (pending_.empty()) fill(SteadyClock::now() + timeout);
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
}

// The flag is set under the lock, so a waiter either sees it true or is already waiting and
// receives the notify.
void Gate::open() {
    {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // With a predicate, wait_for returns true at once if already open, survives spurious wakeups,
    // and gives false only when the timeout passes while still closed.
    return cv_.wait_for(l, timeout, [&] { return open_; });
}

bool Gate::isOpen() {
    std::lock_guard<std::mutex> l(mu_);
    return open_;
}

// mkdtemp fills in the XXXXXX of tmpl in place and creates the folder. On failure path_ becomes
// "/tmp", which the destructor never deletes.
TempDir::TempDir() {
    char tmpl[] = "/tmp/lumivar-http-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

ServerThread::ServerThread(http::Handler handler, http::ServerOptions options, http::Listener listener)
    : server_(std::make_unique<http::Server>(std::move(handler), options)) {
    // Port and address are read before the listener is moved into the serving thread's lambda.
    port_ = listener.port();
    address_ = listener.address();
    thread_ = std::thread([this, l = std::move(listener)]() mutable { result_ = server_->serve(std::move(l)); });
}

// joined_ stops a second call, such as the destructor after a test's own join, from joining the
// std::thread twice.
Err ServerThread::join() {
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return result_;
}

ServerThread::~ServerThread() {
    if (!joined_) {
        // A test that wanted the outcomes has joined already; this only
        // makes sure the thread ends.
        (void)server_->shutdown(std::chrono::seconds(2));
        (void)join();
    }
}

// The 64-byte buffer forces several reads even for short bodies. A read of 0 marks the end.
std::string readToEnd(http::StreamingResponse& resp) {
    std::string out;
    char buf[64];
    for (;;) {
        auto n = resp.read(buf, sizeof buf);
        EXPECT_TRUE(n.ok()) << n.error().message();
        if (!n.ok() || *n == 0) return out;
        out.append(buf, *n);
    }
}

http::ServerOptions quickOptions() {
    http::ServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(2);
    o.readTimeout = std::chrono::seconds(3);
    o.writeTimeout = std::chrono::seconds(3);
    o.idleTimeout = std::chrono::seconds(3);
    return o;
}

FakePeer::FakePeer(Script script, const std::string& unixPath) : path_(unixPath), script_(std::move(script)) {
    if (unixPath.empty()) {
        // Binding port 0 lets the kernel pick a free port; getsockname reads it back into port_.
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    } else {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, unixPath.c_str(), sizeof a.sun_path - 1);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    }
    ::listen(listenFd_, 16);
    // Polling in 50 ms steps lets the acceptor notice stopping_ within about one step. Only this
    // thread appends to workers_ while it runs.
    acceptor_ = std::thread([this] {
        for (;;) {
            pollfd p{listenFd_, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            {
                std::lock_guard<std::mutex> l(mu_);
                if (stopping_) return;
            }
            if (r <= 0) continue;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            int index;
            {
                std::lock_guard<std::mutex> l(mu_);
                // Indexes count from 0 in accept order, so a script can act differently per
                // connection.
                index = accepted_++;
            }
            workers_.emplace_back([this, fd, index] {
                // RawConn takes the descriptor and closes it when the script returns.
                RawConn c(fd);
                script_(c, index);
            });
        }
    });
}

// Stops the acceptor first so no workers are added, then joins each worker after its script
// returns, then closes the listener and removes any socket file.
FakePeer::~FakePeer() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
    }
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

int FakePeer::accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return accepted_;
}

}  // namespace lumivar::testnet
