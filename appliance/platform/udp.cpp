/*
 * Wraps IPv4 UDP sockets and the address helpers they use. open creates a non-blocking descriptor,
 * applies the requested options and binds; sends and receives then retry on EAGAIN by polling,
 * bounded by optional read and write deadlines kept in Impl as absolute steady-clock times. A
 * receive also ends on a stop request, noticed because poll is then cut into short waits.
 * listInterfaces gathers getifaddrs entries into one record per interface name.
 */
#include "platform/udp.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

namespace lumivar::net {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Endpoint holds the address and port in host order; both directions convert with htonl/ntohl and
// htons/ntohs.
sockaddr_in toSockaddr(const Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    sa.sin_addr.s_addr = htonl(e.address.bits);
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) { return Endpoint{IPv4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)}; }

// Null and non-IPv4 entries give nothing; copying into a sockaddr_in avoids reading the generic
// structure through another type.
std::optional<IPv4> addressOf(const sockaddr* sa) {
    if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return IPv4(ntohl(in.sin_addr.s_addr));
}

// isTimeout and isCancelled recognise errors only by these errno values, so timeouts and
// cancellations made here carry them.
constexpr int kTimeoutErrno = ETIMEDOUT;
constexpr int kCancelledErrno = ECANCELED;

Error timeoutError(std::string_view op) { return Error(std::string(op) + ": i/o timeout", kTimeoutErrno); }

// How long poll may wait: until the deadline, sliced when a stop request must
// be noticed. -1 waits without limit.
int pollMillis(const std::optional<SteadyTime>& deadline, bool sliced) {
    // Rounding up keeps a fraction of a millisecond from becoming a zero-length poll that would
    // spin; a passed deadline gives 0 and the caller's loop then reports the timeout. Example: 120
    // ms left and sliced gives 50; 20.3 ms left gives 21.
    constexpr int kSlice = 50;
    if (!deadline) return sliced ? kSlice : -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    if (sliced && left > kSlice) left = kSlice;
    return int(std::min<int64_t>(left, INT32_MAX));
}

// Without a deadline this is never true.
bool passed(const std::optional<SteadyTime>& deadline) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

std::string IPv4::str() const {
    std::string s;
    s.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        s += std::to_string((bits >> shift) & 0xFF);
        if (shift) s += '.';
    }
    return s;
}

std::optional<IPv4> parseIPv4(std::string_view text) {
    uint32_t bits = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + unsigned(text[i] - '0');
            ++i;
        }
        size_t digits = i - start;
        if (digits == 0 || value > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;
        bits = (bits << 8) | value;
    }
    if (i != text.size()) return std::nullopt;
    return IPv4(bits);
}

std::string Prefix::str() const { return address.str() + "/" + std::to_string(length); }

std::optional<int> maskLength(IPv4 mask) {
    uint32_t m = mask.bits;
    int ones = __builtin_popcount(m);
    uint32_t expected = ones == 0 ? 0u : ~uint32_t(0) << (32 - ones);
    if (m != expected) return std::nullopt;
    return ones;
}

std::string Endpoint::str() const { return address.str() + ":" + std::to_string(port); }

bool isTimeout(const Error& e) { return e.sysErrno() == kTimeoutErrno; }
bool isCancelled(const Error& e) { return e.sysErrno() == kCancelledErrno; }

// Entries of one name merge into one Interface whose flags are the OR over its entries; entries
// without an IPv4 address add flags but no address. The stable sort by index keeps first-seen
// order among equal indexes, such as 0 from a failed if_nametoindex.
Result<std::vector<Interface>> listInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Error::fromErrno("list network interfaces", errno);
    // The guard frees the list on every return.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);

    std::vector<Interface> out;
    std::map<std::string, size_t> byName;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        // A labelled address ("eth0:1") is an address of eth0.
        std::string name(a->ifa_name);
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        auto [it, inserted] = byName.try_emplace(name, out.size());
        if (inserted) {
            Interface itf;
            itf.name = name;
            itf.index = if_nametoindex(name.c_str());
            out.push_back(std::move(itf));
        }
        Interface& itf = out[it->second];
        unsigned flags = a->ifa_flags;
        itf.up = itf.up || (flags & IFF_UP);
        itf.running = itf.running || (flags & IFF_RUNNING);
        itf.loopback = itf.loopback || (flags & IFF_LOOPBACK);
        itf.pointToPoint = itf.pointToPoint || (flags & IFF_POINTOPOINT);
        itf.broadcast = itf.broadcast || (flags & IFF_BROADCAST);
        itf.multicast = itf.multicast || (flags & IFF_MULTICAST);

        auto address = addressOf(a->ifa_addr);
        if (!address) continue;
        InterfaceAddress ia;
        ia.prefix.address = *address;
        // Without a netmask the address is taken as a single host.
        ia.prefix.length = 32;
        if (auto mask = addressOf(a->ifa_netmask)) {
            auto len = maskLength(*mask);
            if (!len) continue;  // a netmask with holes describes no usable prefix
            ia.prefix.length = *len;
        }
        // Only the address the flags name is read, since the destination and broadcast fields of
        // ifaddrs share storage.
        if ((flags & IFF_POINTOPOINT) != 0) {
            ia.peer = addressOf(a->ifa_dstaddr);
        } else if ((flags & IFF_BROADCAST) != 0) {
            ia.broadcast = addressOf(a->ifa_broadaddr);
        }
        itf.addresses.push_back(ia);
    }
    std::stable_sort(out.begin(), out.end(), [](const Interface& x, const Interface& y) { return x.index < y.index; });
    return out;
}

// nullopt deadlines let operations wait without limit.
struct UdpSocket::Impl {
    int fd = -1;
    std::optional<SteadyTime> readDeadline;
    std::optional<SteadyTime> writeDeadline;

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

UdpSocket::UdpSocket() = default;
// A moved-from socket has no Impl and reports itself closed.
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

Result<UdpSocket> UdpSocket::open(const Endpoint& local, const UdpOptions& options) {
    auto impl = std::make_unique<Impl>();
    // On any failure below, returning drops impl and its destructor closes the descriptor.
    impl->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) return Error::fromErrno("open UDP socket", errno);
    int fd = impl->fd;
    auto setInt = [fd](int level, int name, int value, const char* what) -> Err {
        if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::fromErrno(what, errno);
        return std::nullopt;
    };
    // Every option is set before bind, as SO_REUSEADDR must be to affect it.
    if (options.reuseAddress) {
        if (auto e = setInt(SOL_SOCKET, SO_REUSEADDR, 1, "set SO_REUSEADDR")) return *e;
    }
    if (options.broadcast) {
        if (auto e = setInt(SOL_SOCKET, SO_BROADCAST, 1, "set SO_BROADCAST")) return *e;
    }
    if (options.multicastInterface) {
        in_addr a{};
        a.s_addr = htonl(options.multicastInterface->bits);
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
            return Error::fromErrno("set IP_MULTICAST_IF", errno);
    }
    if (options.multicastTTL) {
        if (auto e = setInt(IPPROTO_IP, IP_MULTICAST_TTL, *options.multicastTTL, "set IP_MULTICAST_TTL")) return *e;
    }
    if (options.multicastLoop) {
        if (auto e = setInt(IPPROTO_IP, IP_MULTICAST_LOOP, *options.multicastLoop ? 1 : 0, "set IP_MULTICAST_LOOP"))
            return *e;
    }
    // With IP_PKTINFO received datagrams carry their destination address, which receiveFrom reads
    // back.
    if (options.packetInfo) {
        if (auto e = setInt(IPPROTO_IP, IP_PKTINFO, 1, "set IP_PKTINFO")) return *e;
    }
    sockaddr_in sa = toSockaddr(local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return Error::fromErrno("bind udp " + local.str(), errno);
    UdpSocket s;
    s.impl_ = std::move(impl);
    return s;
}

bool UdpSocket::isOpen() const { return impl_ && impl_->fd >= 0; }

Result<Endpoint> UdpSocket::localEndpoint() const {
    if (!isOpen()) return Error("use of closed UDP socket", EBADF);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return Error::fromErrno("udp local address", errno);
    return fromSockaddr(sa);
}

// A zero or negative duration clears the deadline instead of setting one in the past.
static std::optional<SteadyTime> deadlineFromNow(Duration d) {
    if (d.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + d;
}

// Deadlines are fixed when set, not when an operation starts, so a later call has less time.
void UdpSocket::setDeadline(Duration fromNow) {
    setReadDeadline(fromNow);
    setWriteDeadline(fromNow);
}

void UdpSocket::setReadDeadline(Duration fromNow) {
    if (impl_) impl_->readDeadline = deadlineFromNow(fromNow);
}

void UdpSocket::setWriteDeadline(Duration fromNow) {
    if (impl_) impl_->writeDeadline = deadlineFromNow(fromNow);
}

namespace {

// One sendmsg, with an IP_PKTINFO control message naming the source address
// when one is given.
ssize_t sendDatagram(int fd, std::span<const uint8_t> data, const sockaddr_in& to, const std::optional<IPv4>& source) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The control block is attached only when a source is given; otherwise the kernel chooses the
    // source address.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (source) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // Only the source address is set; the interface index stays 0.
        info.ipi_spec_dst.s_addr = htonl(source->bits);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// The destination address of an IP_PKTINFO control message, if there is one.
std::optional<IPv4> destinationOf(msghdr& msg) {
    // The first IP_PKTINFO message is used; there is none when the socket was opened without
    // packetInfo.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return IPv4(ntohl(info.ipi_addr.s_addr));
    }
    return std::nullopt;
}

}  // namespace

Result<size_t> UdpSocket::sendTo(std::span<const uint8_t> data, const Endpoint& to) {
    return sendFrom(data, to, std::nullopt);
}

Result<size_t> UdpSocket::sendTo(std::span<const uint8_t> data, const Endpoint& to, IPv4 source) {
    return sendFrom(data, to, source);
}

Result<size_t> UdpSocket::sendFrom(std::span<const uint8_t> data, const Endpoint& to, std::optional<IPv4> source) {
    std::string op = "write udp " + to.str();
    if (!isOpen()) return Error(op + ": use of closed UDP socket", EBADF);
    sockaddr_in sa = toSockaddr(to);
    for (;;) {
        // The deadline is checked before each attempt, so an expired one fails even when the send
        // could succeed at once.
        if (passed(impl_->writeDeadline)) return timeoutError(op);
        ssize_t n = sendDatagram(impl_->fd, data, sa, source);
        if (n >= 0) return size_t(n);
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return Error::fromErrno(op, err);
        pollfd p{impl_->fd, POLLOUT, 0};
        int r = ::poll(&p, 1, pollMillis(impl_->writeDeadline, false));
        // A poll timeout or wake-up just loops back to the deadline check, which decides.
        if (r < 0 && errno != EINTR) return Error::fromErrno(op, errno);
    }
}

UdpSocket::SentCount UdpSocket::sendMany(std::span<const Outgoing> datagrams) {
    SentCount out;
    if (datagrams.empty()) return out;
    // op names the datagram at index sent, which is the one that failed when an error is recorded.
    auto op = [&] { return "write udp " + datagrams[out.sent].to.str(); };
    if (!isOpen()) {
        out.error = Error(op() + ": use of closed UDP socket", EBADF);
        return out;
    }
    // The vectors are sized once and never grow, so the pointers stored in each message stay
    // valid.
    std::vector<sockaddr_in> addresses(datagrams.size());
    std::vector<iovec> parts(datagrams.size());
    std::vector<mmsghdr> messages(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        addresses[i] = toSockaddr(datagrams[i].to);
        parts[i].iov_base = const_cast<uint8_t*>(datagrams[i].data.data());
        parts[i].iov_len = datagrams[i].data.size();
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &addresses[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (out.sent < datagrams.size()) {
        if (passed(impl_->writeDeadline)) {
            out.error = timeoutError(op());
            return out;
        }
        // One call takes at most UIO_MAXIOV messages; after a partial count the next call starts
        // at the first unsent one.
        const size_t left = std::min<size_t>(datagrams.size() - out.sent, UIO_MAXIOV);
        int n = ::sendmmsg(impl_->fd, messages.data() + out.sent, static_cast<unsigned>(left), MSG_NOSIGNAL);
        if (n > 0) {
            out.sent += size_t(n);
            continue;
        }
        // A result of 0 sent nothing and is handled like EAGAIN: wait for writability, then retry.
        int err = n == 0 ? EAGAIN : errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            out.error = Error::fromErrno(op(), err);
            return out;
        }
        pollfd p{impl_->fd, POLLOUT, 0};
        int r = ::poll(&p, 1, pollMillis(impl_->writeDeadline, false));
        if (r < 0 && errno != EINTR) {
            out.error = Error::fromErrno(op(), errno);
            return out;
        }
    }
    // sent counts datagrams handed to the kernel; error is set only when the loop stopped early.
    return out;
}

Result<Datagram> UdpSocket::receiveFrom(std::span<uint8_t> buffer, std::stop_token stop) {
    const char* op = "read udp";
    if (!isOpen()) return Error(std::string(op) + ": use of closed UDP socket", EBADF);
    for (;;) {
        // Checked before each attempt, and poll is cut to 50 ms slices when a stop is possible, so
        // a request is noticed within about that time.
        if (stop.stop_requested()) return Error(std::string(op) + ": operation cancelled", kCancelledErrno);
        sockaddr_in sa{};
        iovec iov{buffer.data(), buffer.size()};
        // Room for one in_pktinfo, enough for the destination address when packetInfo is on.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &sa;
        msg.msg_namelen = sizeof sa;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(impl_->fd, &msg, 0);
        if (n >= 0) {
            Datagram d;
            // size never exceeds the buffer; truncated reports that the datagram was longer and
            // its excess was discarded.
            d.size = std::min(size_t(n), buffer.size());
            d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
            d.source = fromSockaddr(sa);
            d.destination = destinationOf(msg);
            return d;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return Error::fromErrno(op, err);
        // The deadline is checked only after the queue proved empty, so a datagram already waiting
        // is returned even after the deadline.
        if (passed(impl_->readDeadline)) return timeoutError(op);
        pollfd p{impl_->fd, POLLIN, 0};
        int r = ::poll(&p, 1, pollMillis(impl_->readDeadline, stop.stop_possible()));
        if (r < 0 && errno != EINTR) return Error::fromErrno(op, errno);
    }
}

Err UdpSocket::close() {
    // Closing twice, or closing a moved-from socket, does nothing.
    if (!isOpen()) return std::nullopt;
    int fd = impl_->fd;
    // fd is cleared first so the socket counts as closed even when close reports an error.
    impl_->fd = -1;
    if (::close(fd) != 0) return Error::fromErrno("close udp socket", errno);
    return std::nullopt;
}

}  // namespace lumivar::net
