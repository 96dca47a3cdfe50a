/*
 * Implements the IP address values, prefix and host-port parsing, and interface listing declared
 * in ip.hpp. Every address is built through IPAddress::v4 or IPAddress::v6, and v6 folds an
 * IPv4-mapped address to its IPv4 form, so text parsing and getifaddrs results both yield one
 * spelling per address. listConfiguredAddresses walks the system's interface list and turns each
 * IP address and its netmask into an IPPrefix via fromSockaddr and onesOfMask. It frees the list
 * on every return path.
 */
#include "platform/ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/udp.hpp"

namespace lumivar::net {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:0:0/96); the last four carry the IPv4
// address.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Number of leading one bits of a netmask; none when the mask has holes.
std::optional<int> onesOfMask(const uint8_t* bytes, size_t size) {
    int ones = 0;
    size_t i = 0;
    for (; i < size && bytes[i] == 0xff; ++i) ones += 8;
    if (i < size) {
        uint8_t b = bytes[i];
        while (b & 0x80) {
            ++ones;
            b = uint8_t(b << 1);
        }
        if (b != 0) return std::nullopt;
        for (++i; i < size; ++i) {
            if (bytes[i] != 0) return std::nullopt;
        }
    }
    return ones;
}

// Copies the raw address bytes from an IPv4 or IPv6 socket address. Null or any other family
// yields none, so callers can skip such entries.
std::optional<IPAddress> fromSockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &in->sin_addr, 4);
        return IPAddress::v4(b);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        return IPAddress::v6(b);
    }
    return std::nullopt;
}

}  // namespace

IPAddress IPAddress::v4(const std::array<uint8_t, 4>& bytes) {
    IPAddress a;
    a.family_ = 4;
    std::memcpy(a.bytes_.data(), bytes.data(), 4);
    return a;
}

IPAddress IPAddress::v6(const std::array<uint8_t, 16>& bytes) {
    // Checked here, so every caller that builds an address from 16 bytes (parseIP, fromSockaddr)
    // gets the folded form.
    if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin())) {
        return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    }
    IPAddress a;
    a.family_ = 6;
    a.bytes_ = bytes;
    return a;
}

// An invalid address gives an empty string. IPv6 text comes from inet_ntop in its compressed form.
std::string IPAddress::str() const {
    if (is4()) {
        return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." + std::to_string(bytes_[2]) + "." +
               std::to_string(bytes_[3]);
    }
    if (is6()) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf) != nullptr) return buf;
    }
    return "";
}

bool IPAddress::isUnspecified() const {
    if (!valid()) return false;
    for (size_t i = 0; i < size(); ++i) {
        if (bytes_[i] != 0) return false;
    }
    return true;
}

bool IPAddress::isLoopback() const {
    if (is4()) return bytes_[0] == 127;
    if (!is6()) return false;
    for (size_t i = 0; i < 15; ++i) {
        if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
}

bool IPAddress::isMulticast() const {
    if (is4()) return (bytes_[0] & 0xf0) == 0xe0;
    return is6() && bytes_[0] == 0xff;
}

bool IPAddress::isLinkLocalUnicast() const {
    if (is4()) return bytes_[0] == 169 && bytes_[1] == 254;
    return is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

// Only the limited broadcast address is excluded here; the other exclusions delegate to the
// predicates above, after valid() rejects an empty address.
bool IPAddress::isGlobalUnicast() const {
    if (!valid()) return false;
    if (is4() && bytes_[0] == 255 && bytes_[1] == 255 && bytes_[2] == 255 && bytes_[3] == 255) return false;
    return !isUnspecified() && !isLoopback() && !isMulticast() && !isLinkLocalUnicast();
}

std::optional<IPAddress> parseIP(std::string_view text) {
    // Text without a colon goes to parseIPv4, whose bits hold the first octet in the top byte.
    if (text.find(':') == std::string_view::npos) {
        auto v4 = parseIPv4(text);
        if (!v4) return std::nullopt;
        uint32_t b = v4->bits;
        return IPAddress::v4({uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)});
    }
    // inet_pton needs a NUL-terminated string, so the text is copied into a zeroed buffer. Text of
    // INET6_ADDRSTRLEN bytes or more would leave no room for the terminator, so it is refused
    // first.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    std::memcpy(buf, text.data(), text.size());
    std::array<uint8_t, 16> bytes;
    if (inet_pton(AF_INET6, buf, bytes.data()) != 1) return std::nullopt;
    return IPAddress::v6(bytes);
}

std::string IPPrefix::str() const { return address.str() + "/" + std::to_string(length); }

std::optional<IPPrefix> parsePrefix(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parseIP(text.substr(0, slash));
    if (!address) return std::nullopt;
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // An IPv4-mapped IPv6 prefix keeps its IPv6 length; fold it onto IPv4.
    const bool mappedText = address->is4() && text.substr(0, slash).find(':') != std::string_view::npos;
    if (mappedText) length -= 96;
    if (length < 0 || length > int(address->size() * 8)) return std::nullopt;
    return IPPrefix{*address, length};
}

Result<HostPort> splitHostPort(std::string_view text) {
    auto fail = [&](const char* why) { return Error(std::string("address ") + std::string(text) + ": " + why); };
    // The port is whatever follows the last colon. "[::1]:80" gives host "::1" and port "80".
    // "[::1]" reports a missing port because its bracket closes at the end. "::1:80" reports too
    // many colons because the host keeps a colon. "host:" is accepted with an empty port.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    HostPort out;
    size_t j = 0, k = 0;
    if (!text.empty() && text.front() == '[') {
        size_t end = text.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        if (end + 1 == text.size()) return fail("missing port in address");
        // The character after ']' must be the colon found by rfind. "[::1]:80:90" fails as too
        // many colons, and "[::1]x:80" fails as a missing port.
        if (end + 1 != colon) {
            return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        }
        out.host = std::string(text.substr(1, end - 1));
        j = 1;
        k = end + 1;
    } else {
        out.host = std::string(text.substr(0, colon));
        if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
    }
    // j and k skip the one allowed bracket pair. Any further '[' after the first character, or ']'
    // after the closing bracket, fails, e.g. "a[b:80".
    if (text.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (text.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
    out.port = std::string(text.substr(colon + 1));
    return out;
}

Result<std::vector<ConfiguredAddress>> listConfiguredAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Error::fromErrno("list network interfaces", errno);
    // The guard calls freeifaddrs on every return from here on, including the normal one after the
    // loop.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);

    std::vector<ConfiguredAddress> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        auto address = fromSockaddr(a->ifa_addr);
        // Entries with no address or an address of another family are skipped.
        if (!address) continue;
        ConfiguredAddress c;
        c.interface = a->ifa_name;
        // A name with a colon, such as an alias "eth0:1", is cut at the colon, so aliases report
        // their base interface.
        if (auto colon = c.interface.find(':'); colon != std::string::npos) c.interface.resize(colon);
        c.up = (a->ifa_flags & IFF_UP) != 0;
        c.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        c.prefix.address = *address;
        // Without a usable netmask (missing, of another family, or not a contiguous run of ones),
        // the prefix covers the full address: 32 or 128 bits.
        c.prefix.length = int(address->size() * 8);
        if (auto mask = fromSockaddr(a->ifa_netmask); mask && mask->size() == address->size()) {
            if (auto ones = onesOfMask(mask->bytes(), mask->size())) c.prefix.length = *ones;
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace lumivar::net
