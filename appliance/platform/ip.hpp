// IP addresses of either family as plain values, host-and-port splitting, and
// every address configured on the machine's interfaces (IPv4 and IPv6).
// The system calls live in ip.cpp; nothing here includes a networking header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace lumivar::net {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address ("::ffff:10.0.0.1")
// is held as the IPv4 address it maps, so both spellings compare equal.
class IPAddress {
public:
    IPAddress() = default;
    static IPAddress v4(const std::array<uint8_t, 4>& bytes);
    static IPAddress v6(const std::array<uint8_t, 16>& bytes);

    bool is4() const { return family_ == 4; }
    bool is6() const { return family_ == 6; }
    bool valid() const { return family_ != 0; }
    // The 4 or 16 address bytes.
    const uint8_t* bytes() const { return bytes_.data(); }
    size_t size() const { return is4() ? 4 : 16; }

    // "192.168.1.2", "fe80::1".
    std::string str() const;

    bool isUnspecified() const;
    bool isLoopback() const;
    bool isMulticast() const;
    // 169.254.0.0/16 and fe80::/10.
    bool isLinkLocalUnicast() const;
    // Not unspecified, loopback, multicast, link-local or the IPv4 limited
    // broadcast address. Private addresses count.
    bool isGlobalUnicast() const;

    bool operator==(const IPAddress&) const = default;

private:
    uint8_t family_ = 0;  // 0 none, 4, 6
    std::array<uint8_t, 16> bytes_{};
};

// A plain address: a dotted quad without leading zeros, or IPv6 text. No
// zone, no brackets, no port.
std::optional<IPAddress> parseIP(std::string_view text);

// "address/length" as configured on an interface.
struct IPPrefix {
    IPAddress address;
    int length = 0;
    // "192.168.1.2/24", "fe80::1/64".
    std::string str() const;
};

// Parses "address/length" with a length within the family's size.
std::optional<IPPrefix> parsePrefix(std::string_view text);

struct HostPort {
    std::string host;  // without brackets
    std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". Fails ("missing
// port in address", "too many colons in address", ...) on anything else,
// including a bare IPv6 address or a bracketed address without a port.
Result<HostPort> splitHostPort(std::string_view text);

// One address configured on an interface.
struct ConfiguredAddress {
    std::string interface;
    bool up = false;
    bool loopback = false;
    IPPrefix prefix;
};

// Every IPv4 and IPv6 address of every interface, in the system's order.
Result<std::vector<ConfiguredAddress>> listConfiguredAddresses();

}  // namespace lumivar::net
