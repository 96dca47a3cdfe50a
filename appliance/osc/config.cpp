/*
 * Loads, decodes and checks the OSC configuration. loadOSCConfig reads the file from the data
 * directory, and decodeOSCConfig turns its JSON into the record, reporting one generic error for
 * any fault. validate applies the address, port, peer and cue-slot rules, and runs only for an
 * enabled configuration. Hosts go through parseOSCHost, which accepts a dotted IPv4 text or an
 * IPv4-mapped IPv6 text and yields the IPv4 address. splitHostPort separates host and port at the
 * last colon, and listenEndpoint turns the listen text into an endpoint.
 */
#include "osc/config.hpp"

#include <array>
#include <cerrno>
#include <set>

#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/json_decode.hpp"
#include "platform/unicode.hpp"

namespace lumivar::osc {

namespace {

const char* const kInvalidFile = "invalid osc.json";

// Parses the groups of one side of an IPv6 text (between the ends and "::")
// into 16-bit values; the last group may be a dotted quad when allowed.
bool parseGroups(std::string_view s, bool quadAllowed, std::vector<uint16_t>& out) {
    // An empty side is allowed: in "::1" the left side of the gap has no groups.
    if (s.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t colon = s.find(':', start);
        std::string_view g = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        bool last = colon == std::string_view::npos;
        // A dotted quad fills two groups, and only the final group of a side may be one.
        if (last && quadAllowed && g.find('.') != std::string_view::npos) {
            auto v4 = net::parseIPv4(g);
            if (!v4) return false;
            out.push_back(uint16_t(v4->bits >> 16));
            out.push_back(uint16_t(v4->bits & 0xFFFF));
            return true;
        }
        // Each group needs one to four hex digits; an empty group, such as one left by a single
        // leading colon, fails here.
        if (g.empty() || g.size() > 4 || !text::isHex(g)) return false;
        // Cannot overflow, since four hex digits fit in 16 bits.
        out.push_back(uint16_t(std::stoul(std::string(g), nullptr, 16)));
        if (last) return true;
        start = colon + 1;
    }
}

// The eight groups of an IPv6 text without zone.
std::optional<std::array<uint16_t, 8>> parseIPv6(std::string_view s) {
    std::vector<uint16_t> head, tail;
    size_t gap = s.find("::");
    // Without a gap, all eight groups must be written out.
    if (gap == std::string_view::npos) {
        if (!parseGroups(s, true, head) || head.size() != 8) return std::nullopt;
    } else {
        // A second "::" would make the zero run ambiguous, so it is refused.
        if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        std::string_view left = s.substr(0, gap), right = s.substr(gap + 2);
        // Only the right side may end in a dotted quad.
        if (!parseGroups(left, false, head) || !parseGroups(right, true, tail)) return std::nullopt;
        // At most seven written groups, so the gap stands for at least one zero group.
        if (head.size() + tail.size() > 7) return std::nullopt;
    }
    std::array<uint16_t, 8> groups{};
    for (size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
    // The tail is right-aligned and the gap stays zero: "::ffff:c0a8:105" gives zeros in groups 0
    // to 4, then ffff, c0a8 and 105.
    for (size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
    return groups;
}

// A decimal port without sign; none when it is not one or out of range.
std::optional<int64_t> decimalPort(std::string_view s) {
    // Nine digits keep v far below int64 overflow; the range check is left to the caller.
    if (s.empty() || s.size() > 9) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Refusing kArtNetPort keeps OSC off the Art-Net port.
bool usablePort(int64_t port) { return port >= 1024 && port <= 65535 && port != kArtNetPort; }

// Decoding of the file into the record: keys match ignoring letter case, in
// order, the last one winning; null leaves a field as it is; a member that
// names no field is refused. Every failure is the same kInvalidFile, so the
// readers' own texts are dropped.
Err decodePeer(json::Value v, oscPeer& out) {
    static constexpr std::array<std::string_view, 2> names{"address", "feedbackPort"};
    if (!v.isObject()) return json::typeError("peers", v, "object");
    for (auto m : v.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, "address", out.address); break;
            case 1: e = json::getInt64(m.value, "feedbackPort", out.feedbackPort); break;
            default: e = json::unknownField(m.key);
        }
        if (e) return e;
    }
    return {};
}

}  // namespace

std::optional<net::IPv4> parseOSCHost(std::string_view text) {
    if (auto v4 = net::parseIPv4(text)) return v4;
    // A text without a colon that is not IPv4 cannot be IPv6 either.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    auto g = parseIPv6(text);
    if (!g) return std::nullopt;
    // Only the IPv4-mapped form is accepted (groups 0 to 4 zero, group 5 0xffff); any other IPv6
    // address gives none.
    for (int i = 0; i < 5; ++i) {
        if ((*g)[i] != 0) return std::nullopt;
    }
    if ((*g)[5] != 0xFFFF) return std::nullopt;
    // Groups 6 and 7 are the upper and lower halves of the IPv4 address.
    return net::IPv4((uint32_t((*g)[6]) << 16) | (*g)[7]);
}

bool oscLocalIP(std::string_view text) {
    auto ip = parseOSCHost(text);
    return ip && (ip->isPrivate() || ip->isLoopback());
}

std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::nullopt;
    }
    // The port is not checked for digits here; an empty or non-numeric port is left to
    // decimalPort.
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::make_pair(host, port);
}

Result<oscConfig> decodeOSCConfig(std::string_view text) {
    auto doc = json::parse(text);
    // A parse error gives the same kInvalidFile text as a wrong type.
    if (!doc) return Error(kInvalidFile);
    json::Value root = doc->root();
    oscConfig c;
    // A null document gives the default configuration.
    if (root.isNull()) return c;
    if (!root.isObject()) return Error(kInvalidFile);
    static constexpr std::array<std::string_view, 4> names{"enabled", "listen", "peers", "cueSlots"};
    for (auto m : root.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getBool(m.value, "enabled", c.enabled); break;
            case 1: e = json::getString(m.value, "listen", c.listen); break;
            case 2: e = json::getList(m.value, "peers", c.peers, nullptr, decodePeer); break;
            case 3: e = json::getStringList(m.value, "cueSlots", c.cueSlots); break;
            default: e = json::unknownField(m.key);
        }
        // The first failing member ends decoding.
        if (e) return Error(kInvalidFile);
    }
    return c;
}

Result<oscConfig> loadOSCConfig(const std::string& dataDir) {
    auto text = files::readFile(paths::oscConfigPath(dataDir), kMaxConfigBytes);
    if (!text) {
        // A missing file gives the default configuration, not an error.
        if (text.error().sysErrno() == ENOENT) return oscConfig{};
        // readFile is limited to kMaxConfigBytes, and its EFBIG gets its own message.
        if (text.error().sysErrno() == EFBIG) return Error("OSC configuration too large");
        return text.error();
    }
    auto config = decodeOSCConfig(*text);
    if (!config) return config;
    // Only an enabled configuration is validated, so a disabled file may hold addresses or slots
    // that validate would refuse.
    if (config->enabled) {
        if (auto e = validate(*config)) return *e;
    }
    return config;
}

Err validate(const oscConfig& c) {
    auto hostPort = splitHostPort(c.listen);
    if (!hostPort || !oscLocalIP(hostPort->first))
        return Error("OSC listen must use an explicit private or loopback IPv4 address");
    auto port = decimalPort(hostPort->second);
    // Accepted ports run from 1024 to 65535, excluding kArtNetPort.
    if (!port || !usablePort(*port)) return Error("OSC requires a non-Art-Net port from 1024 to 65535");
    if (c.peers.empty() || c.peers.size() > kMaxPeers || c.cueSlots.size() > kMaxCueSlots)
        return Error("OSC requires 1–8 peers and at most 8 cue slots");

    // Cannot fail, because oscLocalIP has just parsed the same host.
    net::IPv4 listenIP = *parseOSCHost(hostPort->first);
    std::set<uint32_t> seen;
    for (const auto& p : c.peers) {
        auto ip = parseOSCHost(p.address);
        if (!ip || !(ip->isPrivate() || ip->isLoopback()) || !usablePort(p.feedbackPort))
            return Error("OSC peers require private/loopback IPv4 addresses and non-Art-Net feedback ports");
        // Peers are duplicates by address alone: two peers on one host with different feedback
        // ports are refused.
        if (!seen.insert(ip->bits).second) return Error("duplicate OSC peer");
        // A peer matching the listener's address and port would send feedback into the service's
        // own socket.
        if (*ip == listenIP && p.feedbackPort == *port) return Error("OSC feedback cannot target its own listener");
        // Either the listener and every peer are loopback, or none are: a loopback listener with a
        // LAN peer fails.
        if (ip->isLoopback() != listenIP.isLoopback()) return Error("OSC loopback and LAN endpoints must not be mixed");
    }
    for (const auto& slot : c.cueSlots) {
        // An empty slot is allowed and stays unmapped; oscCommandFor reports it as "Cue slot is
        // not mapped".
        if (!slot.empty() && !validUUID(slot))
            return Error("OSC cue slots must contain saved cue UUIDs or empty strings");
    }
    return std::nullopt;
}

// Checks only that the host parses and that the port is from 1 to 65535; the private, loopback,
// 1024 and Art-Net rules belong to validate.
Result<net::Endpoint> listenEndpoint(const oscConfig& c) {
    auto hostPort = splitHostPort(c.listen);
    if (!hostPort) return Error("OSC listen must use an explicit private or loopback IPv4 address");
    auto ip = parseOSCHost(hostPort->first);
    auto port = decimalPort(hostPort->second);
    if (!ip) return Error("OSC listen must use an explicit private or loopback IPv4 address");
    if (!port || *port < 1 || *port > 65535) return Error("OSC requires a non-Art-Net port from 1024 to 65535");
    return net::Endpoint{*ip, uint16_t(*port)};
}

}  // namespace lumivar::osc
