/*
 * Tests how discovery picks adapters from interface lists and how each adapter is written as JSON.
 * The helpers build interfaces with every flag set and turn a result into the JSON array text that
 * is compared. One test feeds a hand-built interface list through usableAdapters and checks both
 * the listing and the stored prefix. The other calls scanAdapters on the host.
 */
#include <gtest/gtest.h>

#include "discovery/adapters.hpp"

using namespace lumivar;
using namespace lumivar::discovery;

namespace {

// Each prefix string must be in "a.b.c.d/len" form with a valid address, since the parse result is
// dereferenced without a check.
net::Interface itf(std::string name, unsigned index, std::vector<std::string> prefixes) {
    net::Interface i;
    i.name = std::move(name);
    i.index = index;
    i.up = i.running = i.broadcast = i.multicast = true;
    for (auto& p : prefixes) {
        auto slash = p.find('/');
        net::InterfaceAddress a;
        a.prefix = net::Prefix{*net::parseIPv4(p.substr(0, slash)), std::stoi(p.substr(slash + 1))};
        i.addresses.push_back(a);
    }
    return i;
}

// An empty adapter list gives "[]".
std::string listed(const std::vector<scanAdapter>& adapters) {
    std::string out;
    json::Writer w(out);
    w.beginArray();
    for (auto& a : adapters) writeAdapter(w, a);
    w.endArray();
    return out;
}

TEST(UsableAdapters, PrivateIPv4OfUpNonLoopbackInterfaces) {
    auto lo = itf("lo", 1, {"127.0.0.1/8", "10.9.9.9/32"});
    lo.loopback = true;
    lo.broadcast = false;
    auto down = itf("eth1", 3, {"192.168.5.2/24"});
    down.up = false;
    auto notRunning = itf("eth2", 4, {"192.168.6.2/24"});
    notRunning.running = false;  // up but without carrier still counts
    auto tun = itf("tun0", 5, {"10.8.0.2/24"});
    tun.pointToPoint = true;
    tun.broadcast = false;
    auto noBroadcast = itf("wg0", 6, {"172.16.3.1/24"});
    noBroadcast.broadcast = false;
    auto p2pWithBroadcastFlag = itf("ppp0", 7, {"10.64.0.1/24"});
    p2pWithBroadcastFlag.pointToPoint = true;

    std::vector<net::Interface> interfaces = {
        lo,
        itf("eth0", 2,
            {"192.168.1.10/24", "8.8.4.4/24", "172.15.0.1/16", "172.31.0.1/16", "10.0.0.5/30", "10.0.1.1/31",
             "10.0.2.1/32", "169.254.3.3/16", "100.64.0.1/10"}),
        down,
        notRunning,
        tun,
        noBroadcast,
        p2pWithBroadcastFlag,
    };
    EXPECT_EQ(listed(usableAdapters(interfaces)),
              R"([{"name":"eth0","address":"192.168.1.10","broadcast":"192.168.1.255"},)"
              R"({"name":"eth0","address":"172.31.0.1","broadcast":"172.31.255.255"},)"
              R"({"name":"eth0","address":"10.0.0.5","broadcast":"10.0.0.7"},)"
              R"({"name":"eth0","address":"10.0.1.1"},)"
              R"({"name":"eth0","address":"10.0.2.1"},)"
              R"({"name":"eth2","address":"192.168.6.2","broadcast":"192.168.6.255"},)"
              R"({"name":"tun0","address":"10.8.0.2"},)"
              R"({"name":"wg0","address":"172.16.3.1"},)"
              R"({"name":"ppp0","address":"10.64.0.1"}])");

    auto adapters = usableAdapters(interfaces);
    // The prefix keeps the interface's own address (.10), not the network address.
    EXPECT_EQ(adapters[0].prefix, (net::Prefix{*net::parseIPv4("192.168.1.10"), 24}));
    EXPECT_EQ(listed(usableAdapters({lo, down})), "[]");
}

// Runs against the host's real interfaces, so only properties that hold for any list are checked.
TEST(ScanAdapters, NeverListsLoopback) {
    auto adapters = scanAdapters();
    ASSERT_TRUE(adapters.ok()) << adapters.error().message();
    for (auto& a : *adapters) {
        EXPECT_NE(a.Name, "lo");
        EXPECT_TRUE(net::parseIPv4(a.Address)->isPrivate()) << a.Address;
    }
}

}  // namespace
