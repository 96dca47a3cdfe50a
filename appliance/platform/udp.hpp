// IPv4 addresses, UDP sockets and the list of network interfaces, as plain
// types. The socket calls themselves live in udp.cpp; nothing here includes a
// system networking header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::net {

// An IPv4 address; bits holds the address in host byte order
// (192.168.1.2 is 0xC0A80102).
struct IPv4 {
    uint32_t bits = 0;

    constexpr IPv4() = default;
    constexpr explicit IPv4(uint32_t b) : bits(b) {}
    constexpr IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
        : bits((uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d)) {}

    // Dotted decimal text, "192.168.1.2".
    std::string str() const;

    // 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
    constexpr bool isPrivate() const { return (bits >> 24) == 10 || (bits >> 20) == 0xAC1 || (bits >> 16) == 0xC0A8; }
    // 127.0.0.0/8.
    constexpr bool isLoopback() const { return (bits >> 24) == 127; }

    constexpr bool operator==(const IPv4&) const = default;
    constexpr auto operator<=>(const IPv4&) const = default;
};

// Parses a plain dotted quad: exactly four decimal numbers 0-255 separated by
// dots, without signs, white space or leading zeros ("10.0.0.1" parses;
// "10.1", "010.0.0.1", "0x0a.0.0.1" and "10.0.0.1:80" do not).
std::optional<IPv4> parseIPv4(std::string_view text);

// An address with a prefix length, as configured on an interface.
struct Prefix {
    IPv4 address;
    int length = 32;  // 0-32

    IPv4 mask() const { return IPv4(length == 0 ? 0u : ~uint32_t(0) << (32 - length)); }
    IPv4 network() const { return IPv4(address.bits & mask().bits); }
    // The network address with every host bit set.
    IPv4 broadcast() const { return IPv4(network().bits | ~mask().bits); }
    bool contains(IPv4 a) const { return (a.bits & mask().bits) == network().bits; }
    // "192.168.1.2/24".
    std::string str() const;

    bool operator==(const Prefix&) const = default;
};

// Prefix length of a contiguous netmask (255.255.255.0 gives 24); none when
// the mask has holes.
std::optional<int> maskLength(IPv4 mask);

struct Endpoint {
    IPv4 address;
    uint16_t port = 0;

    // "127.0.0.1:6454".
    std::string str() const;
    bool operator==(const Endpoint&) const = default;
};

// One IPv4 address of an interface.
struct InterfaceAddress {
    Prefix prefix;
    // The link's broadcast address as configured (broadcast-capable links).
    std::optional<IPv4> broadcast;
    // The peer address of a point-to-point link.
    std::optional<IPv4> peer;
};

struct Interface {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool running = false;
    bool loopback = false;
    bool pointToPoint = false;
    bool broadcast = false;  // broadcast-capable
    bool multicast = false;
    std::vector<InterfaceAddress> addresses;  // IPv4 only, in system order
};

// The machine's interfaces (also those without an IPv4 address), ordered by
// interface index, each with its IPv4 addresses in the order the system lists
// them. Labelled addresses ("eth0:1") belong to their interface ("eth0").
Result<std::vector<Interface>> listInterfaces();

struct Datagram {
    size_t size = 0;  // bytes stored in the buffer
    Endpoint source;
    bool truncated = false;  // the datagram was larger than the buffer
    // The address the datagram was sent to (one of the machine's addresses,
    // or a broadcast address): known on a socket opened with packetInfo.
    std::optional<IPv4> destination;
};

struct UdpOptions {
    // SO_REUSEADDR before binding (lets several sockets share a port when all
    // of them ask for it). Off by default: a bind to a busy port then fails.
    bool reuseAddress = false;
    // SO_BROADCAST before binding.
    bool broadcast = false;
    // IP_MULTICAST_IF, IP_MULTICAST_TTL and IP_MULTICAST_LOOP before binding.
    std::optional<IPv4> multicastInterface;
    std::optional<int> multicastTTL;
    std::optional<bool> multicastLoop;
    // IP_PKTINFO: every received datagram reports its destination address,
    // so a socket bound to the wildcard address can tell which of the
    // machine's addresses (or which broadcast address) it came in on.
    bool packetInfo = false;
};

// True for the error of a send or receive whose deadline passed.
bool isTimeout(const Error& e);

// An IPv4 UDP socket. Deadlines are absolute points on the system's
// monotonic clock, set relative to now, and bound every send or receive that
// starts before they pass (like a socket deadline, not a per-call timeout).
// Not safe for concurrent use.
class UdpSocket {
public:
    UdpSocket();
    UdpSocket(UdpSocket&&) noexcept;
    UdpSocket& operator=(UdpSocket&&) noexcept;
    ~UdpSocket();

    // Opens a socket bound to local (port 0: chosen by the system).
    static Result<UdpSocket> open(const Endpoint& local, const UdpOptions& options = {});

    bool isOpen() const;
    // The bound address and port.
    Result<Endpoint> localEndpoint() const;

    // Deadlines from now; a zero or negative duration removes the deadline.
    void setDeadline(Duration fromNow);
    void setReadDeadline(Duration fromNow);
    void setWriteDeadline(Duration fromNow);

    // Writes data as one datagram; returns the number of bytes written.
    Result<size_t> sendTo(std::span<const uint8_t> data, const Endpoint& to);
    // The same with the datagram's source address chosen as if the socket
    // were bound to source (one of the machine's addresses): for a socket
    // bound to the wildcard address that must still speak from one adapter.
    Result<size_t> sendTo(std::span<const uint8_t> data, const Endpoint& to, IPv4 source);

    // Writes the datagrams in order, as many per system call as the system
    // takes, and stops at the first that fails. Returns how many were
    // written; when that is fewer than given, error says why the next one
    // failed.
    struct Outgoing {
        std::span<const uint8_t> data;
        Endpoint to;
    };
    struct SentCount {
        size_t sent = 0;
        Err error;
    };
    SentCount sendMany(std::span<const Outgoing> datagrams);

    // Reads one datagram into buffer. Waits until the read deadline (forever
    // without one) and ends early, with an error for which isCancelled holds,
    // once stop is requested.
    Result<Datagram> receiveFrom(std::span<uint8_t> buffer, std::stop_token stop = {});

    // Closes the socket; a second close does nothing.
    Err close();

private:
    Result<size_t> sendFrom(std::span<const uint8_t> data, const Endpoint& to, std::optional<IPv4> source);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True for the error of a receive that ended because stop was requested.
bool isCancelled(const Error& e);

}  // namespace lumivar::net
