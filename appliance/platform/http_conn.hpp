// One connection's socket with blocking operations bounded by deadlines, the
// building block of the HTTP server and client. Each Conn runs its own
// io_context on the calling thread, so a connection never waits for another.
// Internal to appliance/platform/: this header pulls in Asio and Beast.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/clock.hpp"

namespace lumivar::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

using SteadyTime = std::chrono::steady_clock::time_point;
// An absolute deadline; none means "no limit".
using Deadline = std::optional<SteadyTime>;

using Protocol = asio::generic::stream_protocol;
using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// now + d, or no limit when d is zero or negative.
Deadline after(Duration d);
Deadline earliest(Deadline a, Deadline b);

class Conn {
public:
    Conn();
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Takes over an accepted socket descriptor (closed on failure).
    error_code adopt(int family, int fd);
    error_code connect(const Protocol::endpoint& endpoint, Deadline d);

    // Reads whatever arrives (at least one byte) into buffer().
    error_code readSome(Deadline d);
    error_code readHeader(RequestParser& p, Deadline d);
    error_code readHeader(ResponseParser& p, Deadline d);
    // Reads body bytes into data; n is the count stored, 0 only when the
    // message is complete.
    error_code readBody(RequestParser& p, char* data, size_t size, size_t& n, Deadline d);
    error_code readBody(ResponseParser& p, char* data, size_t size, size_t& n, Deadline d);
    // Writes the pieces in order as one gathered write.
    error_code write(std::string_view a, std::string_view b, std::string_view c, Deadline d);
    error_code write(std::string_view a, Deadline d) { return write(a, {}, {}, d); }

    // Safe from any thread, at any time: shuts the socket down so the peer
    // sees it closed at once and the operation in progress (or the next
    // one) fails, even while the owning thread is busy elsewhere. Only for
    // adopted (accepted) sockets.
    void interrupt();
    void close();

    // For a pooled connection: whether the peer has closed it or sent bytes
    // nobody asked for, so it must not be reused.
    bool stale();

    beast::flat_buffer& buffer() { return buffer_; }
    int nativeHandle();
    int family() const { return family_; }

private:
    template <class Start>
    error_code run(Deadline d, Start&& start, size_t* transferred);
    template <class Parser>
    error_code readBodyImpl(Parser& p, char* data, size_t size, size_t& n, Deadline d);

    asio::io_context ioc_;
    Stream stream_;
    // A duplicate of an adopted socket's descriptor for interrupt(): it stays
    // ours until the destructor, so the number cannot be reused under us
    // even if the stream closes its own descriptor on a time-out.
    std::mutex controlMu_;
    int control_ = -1;
    beast::flat_buffer buffer_;
    int family_ = AF_UNSPEC;
};

// "ip:port" ("[v6]:port"; IPv4-mapped IPv6 written as IPv4) or the socket
// path for AF_UNIX; "" when unknown.
std::string formatAddress(const sockaddr* sa, socklen_t len);
std::string localAddressOf(int fd);
std::string remoteAddressOf(int fd);

// A readable text for a failed socket or parser operation.
std::string describe(const error_code& ec);
bool isTimeout(const error_code& ec);

}  // namespace lumivar::http::detail
