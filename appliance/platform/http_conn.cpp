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
#include <mutex>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace lumivar::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
// One stream type serves TCP and Unix sockets alike.
using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

Deadline after(Duration d) {
    if (d <= Duration::zero()) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127) return false;
        if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

Deadline earliest(Deadline a, Deadline b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

namespace {

IoError toIoError(const error_code& ec) {
    IoError e;
    e.sysErrno = ec.category() == boost::system::system_category() ? ec.value() : 0;
    if (ec == beast::error::timeout) {
        e.kind = IoError::timeout;
        e.text = "i/o timeout";
    } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
        e.kind = IoError::closed;
        e.text = "connection closed by peer";
    } else if (ec == bhttp::error::partial_message) {
        e.kind = IoError::partial;
        e.text = "connection closed in the middle of a message";
    } else if (ec == bhttp::error::header_limit) {
        e.kind = IoError::headerTooLarge;
        e.text = "header too large";
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        e.kind = IoError::malformed;
        e.text = ec.message();
    } else {
        e.kind = IoError::other;
        e.text = ec.message();
    }
    return e;
}

IoErr check(const error_code& ec) {
    if (!ec) return std::nullopt;
    return toIoError(ec);
}

template <class Parser>
void copyHead(const Parser& p, MessageHead& head) {
    const auto& msg = p.get();
    head.version = static_cast<int>(msg.version());
    head.fields.clear();
    for (const auto& field : msg) {
        head.fields.add(std::string(field.name_string()), std::string(field.value()));
    }
    head.keepAlive = p.keep_alive();
    auto length = p.content_length();
    head.contentLength = length ? std::optional<uint64_t>(*length) : std::nullopt;
    head.chunked = p.chunked();
}

}  // namespace

struct Conn::Impl {
    asio::io_context ioc;
    Stream stream{ioc};
    beast::flat_buffer buffer;
    int family = AF_UNSPEC;
    std::optional<RequestParser> request;
    std::optional<ResponseParser> response;
    // A duplicate of an adopted socket's descriptor for interrupt(): it stays
    // ours until the destructor, so the number cannot be reused under us
    // even if the stream closes its own descriptor on a time-out.
    std::mutex controlMu;
    int control = -1;

    // Starts one asynchronous operation and runs the io_context on the
    // calling thread until it completes. basic_stream closes the socket
    // when the deadline passes first, failing the operation with a time-out.
    template <class Start>
    error_code run(Deadline d, Start&& start) {
        if (d) {
            stream.expires_at(*d);
        } else {
            stream.expires_never();
        }
        bool done = false;
        error_code result;
        start([&](error_code ec, size_t) {
            result = ec;
            done = true;
        });
        while (!done) {
            if (ioc.stopped()) ioc.restart();
            ioc.run_one();
        }
        return result;
    }

    // async_read_some rather than async_read: the latter waits until the
    // caller's whole buffer is full, which stalls a stream relayed piece by
    // piece.
    template <class Parser>
    IoErr readBody(Parser& p, char* data, size_t size, size_t& n, Deadline d) {
        n = 0;
        while (!p.is_done()) {
            auto& body = p.get().body();
            body.data = data;
            body.size = size;
            body.more = true;
            error_code ec = run(d, [&](auto handler) { bhttp::async_read_some(stream, buffer, p, std::move(handler)); });
            size_t got = size - body.size;
            body.data = nullptr;
            body.size = 0;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) return toIoError(ec);
            if (got > 0) {
                n = got;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    void setNoDelay(int fd) {
        if (family == AF_INET || family == AF_INET6) {
            // Headers and small chunks go out as separate writes; Nagle's
            // algorithm would hold the second back for the peer's delayed ACK.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
};

Conn::Conn() : impl_(std::make_unique<Impl>()) {}

Conn::~Conn() {
    close();
    std::lock_guard<std::mutex> l(impl_->controlMu);
    if (impl_->control >= 0) ::close(impl_->control);
    impl_->control = -1;
}

IoErr Conn::adopt(int family, int fd) {
    error_code ec;
    impl_->family = family;
    impl_->stream.socket().assign(Protocol(family, 0), fd, ec);
    if (ec) {
        ::close(fd);
        return toIoError(ec);
    }
    {
        std::lock_guard<std::mutex> l(impl_->controlMu);
        impl_->control = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    impl_->setNoDelay(fd);
    return std::nullopt;
}

IoErr Conn::connect(const sockaddr* address, socklen_t length, Deadline d) {
    impl_->family = address->sa_family;
    Protocol::endpoint endpoint(address, length);
    error_code ec = impl_->run(d, [&](auto handler) {
        impl_->stream.async_connect(endpoint, [handler](error_code e) mutable { handler(e, 0); });
    });
    if (ec) return toIoError(ec);
    impl_->setNoDelay(impl_->stream.socket().native_handle());
    return std::nullopt;
}

IoErr Conn::waitForData(Deadline d) {
    if (impl_->buffer.size() > 0) return std::nullopt;
    auto space = impl_->buffer.prepare(16384);
    size_t got = 0;
    error_code ec = impl_->run(d, [&](auto handler) {
        impl_->stream.async_read_some(space, [&got, handler](error_code e, size_t n) mutable {
            got = n;
            handler(e, n);
        });
    });
    impl_->buffer.commit(got);
    return check(ec);
}

bool Conn::hasBufferedData() const {
    return impl_->buffer.size() > 0;
}

IoErr Conn::readRequestHead(MessageHead& head, size_t headerLimit, Deadline d) {
    impl_->response.reset();
    auto& p = impl_->request.emplace();
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
    p.body_limit(boost::none);  // handlers read bodies through their own caps
    error_code ec = impl_->run(d, [&](auto handler) {
        bhttp::async_read_header(impl_->stream, impl_->buffer, p, std::move(handler));
    });
    if (ec) return toIoError(ec);
    const auto& msg = p.get();
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    copyHead(p, head);
    return std::nullopt;
}

IoErr Conn::readResponseHead(MessageHead& head, bool skipBody, Deadline d) {
    impl_->request.reset();
    auto& p = impl_->response.emplace();
    p.header_limit(1u << 20);
    p.body_limit(boost::none);
    if (skipBody) p.skip(true);
    error_code ec = impl_->run(d, [&](auto handler) {
        bhttp::async_read_header(impl_->stream, impl_->buffer, p, std::move(handler));
    });
    if (ec) return toIoError(ec);
    head.status = p.get().result_int();
    copyHead(p, head);
    return std::nullopt;
}

bool Conn::messageDone() const {
    if (impl_->request) return impl_->request->is_done();
    if (impl_->response) return impl_->response->is_done();
    return true;
}

bool Conn::messageStarted() const {
    if (impl_->request) return impl_->request->got_some();
    if (impl_->response) return impl_->response->got_some();
    return false;
}

IoErr Conn::readBody(char* data, size_t size, size_t& n, Deadline d) {
    n = 0;
    if (impl_->request) return impl_->readBody(*impl_->request, data, size, n, d);
    if (impl_->response) return impl_->readBody(*impl_->response, data, size, n, d);
    return std::nullopt;
}

IoErr Conn::write(std::string_view a, std::string_view b, std::string_view c, Deadline d) {
    std::array<asio::const_buffer, 3> pieces{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                             asio::buffer(c.data(), c.size())};
    return check(impl_->run(d, [&](auto handler) { asio::async_write(impl_->stream, pieces, std::move(handler)); }));
}

void Conn::interrupt() {
    std::lock_guard<std::mutex> l(impl_->controlMu);
    if (impl_->control >= 0) ::shutdown(impl_->control, SHUT_RDWR);
}

int Conn::nativeHandle() {
    auto& socket = impl_->stream.socket();
    return socket.is_open() ? socket.native_handle() : -1;
}

void Conn::close() {
    if (impl_->stream.socket().is_open()) {
        error_code ignored;
        impl_->stream.socket().shutdown(Protocol::socket::shutdown_both, ignored);
        impl_->stream.close();
    }
}

bool Conn::stale() {
    auto& socket = impl_->stream.socket();
    if (!socket.is_open() || impl_->buffer.size() > 0) return true;
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
}

// ---------------------------------------------------------------------------

struct Acceptor::Impl {
    asio::io_context ioc;
    asio::basic_socket_acceptor<Protocol> acceptor{ioc};
    asio::steady_timer retry{ioc};  // back-off after a transient failure
    int family = AF_UNSPEC;

    void closeSocket() {
        error_code ignored;
        retry.cancel();
        acceptor.close(ignored);
    }
};

Acceptor::Acceptor() : impl_(std::make_unique<Impl>()) {}
Acceptor::~Acceptor() = default;

Err Acceptor::listen(const sockaddr* address, socklen_t length, bool reuseAddress, bool dualStack,
                     const std::string& what) {
    error_code ec;
    auto& a = impl_->acceptor;
    impl_->family = address->sa_family;
    a.open(Protocol(address->sa_family, 0), ec);
    if (ec) return Error(what + ": " + ec.message(), ec.value());
    int fd = a.native_handle();
    int one = 1, zero = 0;
    if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    a.bind(Protocol::endpoint(address, length), ec);
    if (!ec) a.listen(SOMAXCONN, ec);
    if (ec) {
        error_code ignored;
        a.close(ignored);
        return Error(what + ": " + ec.message(), ec.value());
    }
    return std::nullopt;
}

int Acceptor::nativeHandle() const {
    return impl_->acceptor.is_open() ? impl_->acceptor.native_handle() : -1;
}

int Acceptor::family() const {
    return impl_->family;
}

Err Acceptor::run(const std::function<void(int fd)>& onAccept) {
    Impl& im = *impl_;
    Err failure;
    Protocol::socket peer(im.ioc);
    std::chrono::milliseconds backoff{0};
    std::function<void()> accept = [&] {
        im.acceptor.async_accept(peer, [&](error_code ec) {
            if (!ec) {
                backoff = std::chrono::milliseconds(0);
                error_code released;
                int fd = peer.release(released);
                if (!released) onAccept(fd);
                accept();
                return;
            }
            if (!im.acceptor.is_open() || ec == asio::error::operation_aborted) return;
            int e = ec.value();
            bool transient = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
                             e == EINTR || e == EAGAIN || e == EPROTO;
            if (!transient) {
                failure = Error("accept: " + ec.message(), e);
                return;
            }
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            im.retry.expires_after(backoff);
            im.retry.async_wait([&](error_code wec) {
                if (!wec && im.acceptor.is_open()) accept();
            });
        });
    };
    if (im.acceptor.is_open()) accept();
    im.ioc.restart();
    im.ioc.run();
    return failure;
}

void Acceptor::stop() {
    Impl* im = impl_.get();
    asio::post(im->ioc, [im] { im->closeSocket(); });
}

void Acceptor::close() {
    impl_->closeSocket();
}

// ---------------------------------------------------------------------------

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

}  // namespace lumivar::http::detail
