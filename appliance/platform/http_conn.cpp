#include "platform/http_conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>

namespace lumivar::http::detail {

Deadline after(Duration d) {
    if (d <= Duration::zero()) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

Deadline earliest(Deadline a, Deadline b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

Conn::Conn() : stream_(ioc_) {}

Conn::~Conn() {
    close();
    std::lock_guard<std::mutex> l(controlMu_);
    if (control_ >= 0) ::close(control_);
    control_ = -1;
}

// Starts one asynchronous operation and runs this connection's io_context on
// the calling thread until it completes. basic_stream closes the socket when
// the deadline passes first, failing the operation with a time-out.
template <class Start>
error_code Conn::run(Deadline d, Start&& start, size_t* transferred) {
    if (d) {
        stream_.expires_at(*d);
    } else {
        stream_.expires_never();
    }
    bool done = false;
    error_code result;
    size_t bytes = 0;
    start([&](error_code ec, size_t n) {
        result = ec;
        bytes = n;
        done = true;
    });
    while (!done) {
        if (ioc_.stopped()) ioc_.restart();
        ioc_.run_one();
    }
    if (transferred) *transferred = bytes;
    return result;
}

error_code Conn::adopt(int family, int fd) {
    error_code ec;
    family_ = family;
    stream_.socket().assign(Protocol(family, SOCK_STREAM), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    {
        std::lock_guard<std::mutex> l(controlMu_);
        control_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (family == AF_INET || family == AF_INET6) {
        // Headers and small chunks go out as separate writes; Nagle's
        // algorithm would hold the second back for the peer's delayed ACK.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return {};
}

error_code Conn::connect(const Protocol::endpoint& endpoint, Deadline d) {
    family_ = endpoint.protocol().family();
    error_code ec = run(d, [&](auto handler) {
        stream_.async_connect(endpoint, [handler](error_code e) mutable { handler(e, 0); });
    }, nullptr);
    if (!ec && (family_ == AF_INET || family_ == AF_INET6)) {
        int one = 1;
        ::setsockopt(nativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return ec;
}

error_code Conn::readSome(Deadline d) {
    size_t n = 0;
    auto space = buffer_.prepare(16384);
    error_code ec = run(d, [&](auto handler) { stream_.async_read_some(space, std::move(handler)); }, &n);
    buffer_.commit(n);
    return ec;
}

error_code Conn::readHeader(RequestParser& p, Deadline d) {
    return run(d, [&](auto handler) { bhttp::async_read_header(stream_, buffer_, p, std::move(handler)); }, nullptr);
}

error_code Conn::readHeader(ResponseParser& p, Deadline d) {
    return run(d, [&](auto handler) { bhttp::async_read_header(stream_, buffer_, p, std::move(handler)); }, nullptr);
}

// async_read_some rather than async_read: the latter would wait until the
// caller's whole buffer is full, which stalls a stream relayed piece by piece.
template <class Parser>
error_code Conn::readBodyImpl(Parser& p, char* data, size_t size, size_t& n, Deadline d) {
    n = 0;
    while (!p.is_done()) {
        auto& body = p.get().body();
        body.data = data;
        body.size = size;
        body.more = true;
        error_code ec = run(d, [&](auto handler) { bhttp::async_read_some(stream_, buffer_, p, std::move(handler)); }, nullptr);
        size_t got = size - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return ec;
        if (got > 0) {
            n = got;
            return {};
        }
    }
    return {};
}

error_code Conn::readBody(RequestParser& p, char* data, size_t size, size_t& n, Deadline d) {
    return readBodyImpl(p, data, size, n, d);
}

error_code Conn::readBody(ResponseParser& p, char* data, size_t size, size_t& n, Deadline d) {
    return readBodyImpl(p, data, size, n, d);
}

error_code Conn::write(std::string_view a, std::string_view b, std::string_view c, Deadline d) {
    std::array<asio::const_buffer, 3> pieces{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                             asio::buffer(c.data(), c.size())};
    return run(d, [&](auto handler) { asio::async_write(stream_, pieces, std::move(handler)); }, nullptr);
}

void Conn::interrupt() {
    std::lock_guard<std::mutex> l(controlMu_);
    if (control_ >= 0) ::shutdown(control_, SHUT_RDWR);
}

void Conn::close() {
    if (stream_.socket().is_open()) {
        error_code ignored;
        stream_.socket().shutdown(Protocol::socket::shutdown_both, ignored);
        stream_.close();
    }
}

bool Conn::stale() {
    if (!stream_.socket().is_open() || buffer_.size() > 0) return true;
    pollfd p{nativeHandle(), POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    return r != 0;
}

int Conn::nativeHandle() {
    return stream_.socket().is_open() ? stream_.socket().native_handle() : -1;
}

std::string formatAddress(const sockaddr* sa, socklen_t len) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        int port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        std::string host(text);
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            host += "%";
            host += if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
        }
        return "[" + host + "]:" + std::to_string(port);
    }
    if (sa->sa_family == AF_UNIX) {
        auto* un = reinterpret_cast<const sockaddr_un*>(sa);
        size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        return std::string(un->sun_path, strnlen(un->sun_path, max));
    }
    return {};
}

std::string localAddressOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return formatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string remoteAddressOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return formatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

bool isTimeout(const error_code& ec) {
    return ec == beast::error::timeout;
}

std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return "connection closed by peer";
    if (ec == bhttp::error::partial_message) return "connection closed in the middle of a message";
    return ec.message();
}

}  // namespace lumivar::http::detail
