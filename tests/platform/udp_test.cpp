/*
 * Tests the UDP layer on loopback: strict dotted-quad parsing and address arithmetic, interface
 * listing, and UdpSocket send and receive. Other cases cover truncation, packet info with a chosen
 * source address, absolute read deadlines versus stop-token cancellation, port sharing, and option
 * checks. Sockets bind port 0, so the tests need no fixed ports.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/udp.hpp"

using namespace lumivar;
using namespace lumivar::net;
using namespace std::chrono_literals;

namespace {

TEST(ParseIPv4, AcceptsOnlyPlainDottedQuads) {
    struct Case {
        const char* text;
        std::optional<uint32_t> bits;
    };
    for (Case c : {Case{"0.0.0.0", 0u},
                   Case{"255.255.255.255", 0xFFFFFFFFu},
                   Case{"192.168.1.40", 0xC0A80128u},
                   Case{"10.0.0.1", 0x0A000001u},
                   Case{"127.0.0.1", 0x7F000001u},
                   Case{"10.1", {}},
                   Case{"10.0.1", {}},
                   Case{"010.0.0.1", {}},
                   Case{"10.0.0.01", {}},
                   Case{"10.0.0.00", {}},
                   Case{"0x0a.0.0.1", {}},
                   Case{"256.0.0.1", {}},
                   Case{"1.2.3.4.5", {}},
                   Case{"1.2.3.", {}},
                   Case{".1.2.3", {}},
                   Case{"1..2.3", {}},
                   Case{" 1.2.3.4", {}},
                   Case{"1.2.3.4 ", {}},
                   Case{"1.2.3.4:6454", {}},
                   Case{"+1.2.3.4", {}},
                   Case{"1.2.3.1000", {}},
                   Case{"::ffff:1.2.3.4", {}},
                   Case{"", {}},
                   Case{"localhost", {}},
                   Case{"1.2.3.4/24", {}}}) {
        auto a = parseIPv4(c.text);
        if (c.bits) {
            ASSERT_TRUE(a) << c.text;
            EXPECT_EQ(a->bits, *c.bits) << c.text;
            // str() matching the input holds only because every non-canonical spelling is refused.
            EXPECT_EQ(a->str(), c.text);
        } else {
            EXPECT_FALSE(a) << c.text;
        }
    }
}

TEST(IPv4Ranges, PrivateLoopbackAndPrefixes) {
    struct Case {
        const char* text;
        bool priv;
    };
    // The boundaries cover 10/8, 172.16/12 and 192.168/16. Loopback counts as not private.
    for (Case c :
         {Case{"10.0.0.0", true}, Case{"10.255.255.255", true}, Case{"11.0.0.1", false}, Case{"172.15.255.255", false},
          Case{"172.16.0.0", true}, Case{"172.31.255.255", true}, Case{"172.32.0.0", false}, Case{"192.168.0.1", true},
          Case{"192.169.0.1", false}, Case{"127.0.0.1", false}, Case{"8.8.8.8", false}}) {
        EXPECT_EQ(parseIPv4(c.text)->isPrivate(), c.priv) << c.text;
    }
    EXPECT_TRUE(parseIPv4("127.255.0.9")->isLoopback());
    EXPECT_FALSE(parseIPv4("128.0.0.1")->isLoopback());

    Prefix p{*parseIPv4("192.168.1.77"), 24};
    EXPECT_EQ(p.network().str(), "192.168.1.0");
    EXPECT_EQ(p.broadcast().str(), "192.168.1.255");
    EXPECT_TRUE(p.contains(*parseIPv4("192.168.1.1")));
    EXPECT_FALSE(p.contains(*parseIPv4("192.168.2.1")));
    EXPECT_EQ((Prefix{*parseIPv4("10.1.2.3"), 30}).broadcast().str(), "10.1.2.3");
    EXPECT_EQ((Prefix{*parseIPv4("10.1.2.3"), 0}).broadcast().str(), "255.255.255.255");
    EXPECT_EQ((Prefix{*parseIPv4("10.1.2.3"), 32}).network().str(), "10.1.2.3");

    EXPECT_EQ(maskLength(*parseIPv4("255.255.255.0")), 24);
    EXPECT_EQ(maskLength(*parseIPv4("0.0.0.0")), 0);
    EXPECT_EQ(maskLength(*parseIPv4("255.255.255.255")), 32);
    EXPECT_EQ(maskLength(*parseIPv4("255.0.255.0")), std::nullopt);
}

TEST(ListInterfaces, FindsLoopbackWithItsFlags) {
    auto list = listInterfaces();
    ASSERT_TRUE(list.ok()) << list.error().message();
    const Interface* lo = nullptr;
    for (const auto& i : *list) {
        if (i.name == "lo") lo = &i;
    }
    ASSERT_NE(lo, nullptr);
    EXPECT_TRUE(lo->up);
    EXPECT_TRUE(lo->loopback);
    EXPECT_FALSE(lo->broadcast);
    EXPECT_GT(lo->index, 0u);
    ASSERT_FALSE(lo->addresses.empty());
    EXPECT_EQ(lo->addresses[0].prefix.str(), "127.0.0.1/8");
    // Interfaces must come in strictly rising index order.
    for (size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].index, (*list)[i].index);
}

TEST(UdpSocket, SendsAndReceivesOnLoopback) {
    auto a = UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0});
    auto b = UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0});
    ASSERT_TRUE(a.ok() && b.ok());
    auto aAt = a->localEndpoint();
    auto bAt = b->localEndpoint();
    ASSERT_TRUE(aAt.ok() && bAt.ok());
    EXPECT_NE(bAt->port, 0);

    const std::array<uint8_t, 5> msg = {1, 2, 3, 4, 5};
    a->setWriteDeadline(20ms);
    auto n = a->sendTo(msg, *bAt);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 5u);

    b->setReadDeadline(2s);
    // The 5-byte datagram lands in a 3-byte buffer: size gives the 3 bytes copied and truncated is
    // set.
    std::array<uint8_t, 3> small;
    auto d = b->receiveFrom(small);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->size, 3u);
    EXPECT_TRUE(d->truncated);
    EXPECT_EQ(d->source, *aAt);
    EXPECT_EQ(small, (std::array<uint8_t, 3>{1, 2, 3}));

    // close reports no error even on the second call, while a send after close fails.
    EXPECT_FALSE(a->close());
    EXPECT_FALSE(a->close()) << "closing twice";
    EXPECT_FALSE(a->sendTo(msg, *bAt).ok());
}

// A socket on the wildcard address learns where each datagram was sent and
// can speak from one chosen address of the machine.
TEST(UdpSocket, PacketInfoAndChosenSource) {
    UdpOptions info;
    info.packetInfo = true;
    // IPv4(0u) is the wildcard address.
    auto listener = UdpSocket::open(Endpoint{IPv4(0u), 0}, info);
    auto plain = UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0});
    auto sender = UdpSocket::open(Endpoint{IPv4(0u), 0});
    ASSERT_TRUE(listener.ok() && plain.ok() && sender.ok());
    const uint16_t port = listener->localEndpoint()->port;
    const uint16_t from = sender->localEndpoint()->port;
    const std::array<uint8_t, 2> msg = {7, 8};
    std::array<uint8_t, 16> buf;
    listener->setReadDeadline(2s);
    plain->setReadDeadline(2s);

    ASSERT_TRUE(sender->sendTo(msg, Endpoint{IPv4(127, 0, 0, 3), port}, IPv4(127, 0, 0, 2)).ok());
    auto d = listener->receiveFrom(buf);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->destination, IPv4(127, 0, 0, 3));
    EXPECT_EQ(d->source, (Endpoint{IPv4(127, 0, 0, 2), from}));

    // Without the option the destination is not known.
    ASSERT_TRUE(sender->sendTo(msg, *plain->localEndpoint()).ok());
    auto p = plain->receiveFrom(buf);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_FALSE(p->destination);
    EXPECT_EQ(p->size, 2u);
}

TEST(UdpSocket, ReadDeadlineAndCancellation) {
    auto s = UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0});
    ASSERT_TRUE(s.ok());
    std::array<uint8_t, 16> buf;

    s->setReadDeadline(30ms);
    auto start = std::chrono::steady_clock::now();
    auto d = s->receiveFrom(buf);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(isTimeout(d.error())) << d.error().message();
    // The elapsed time proves the read waited the full 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // The deadline is absolute: a later read fails at once.
    d = s->receiveFrom(buf);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(isTimeout(d.error()));

    s->setReadDeadline(Duration::zero());  // no deadline: only the stop request ends the wait
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // The token is the only thing ending the wait, and it must give a cancellation error, not a
    // time-out.
    d = s->receiveFrom(buf, stop.get_token());
    canceller.join();
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(isCancelled(d.error())) << d.error().message();
    EXPECT_FALSE(isTimeout(d.error()));
}

TEST(UdpSocket, BusyPortFailsUnlessBothShare) {
    auto first = UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0});
    ASSERT_TRUE(first.ok());
    auto at = first->localEndpoint();
    // Reopening the same endpoint without sharing fails, and the message names address and port.
    auto second = UdpSocket::open(*at);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("127.0.0.1:" + std::to_string(at->port)), std::string::npos)
        << second.error().message();

    UdpOptions shared;
    shared.reuseAddress = true;
    auto x = UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0}, shared);
    ASSERT_TRUE(x.ok());
    // Both sockets set reuseAddress, so binding the same endpoint twice succeeds.
    auto y = UdpSocket::open(*x->localEndpoint(), shared);
    EXPECT_TRUE(y.ok());
}

TEST(UdpSocket, AcceptsBroadcastAndMulticastOptions) {
    UdpOptions o;
    o.broadcast = true;
    o.multicastInterface = IPv4(127, 0, 0, 1);
    // 255 is the largest TTL accepted.
    o.multicastTTL = 255;
    o.multicastLoop = false;
    auto s = UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0}, o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    o.multicastTTL = 256;
    EXPECT_FALSE(UdpSocket::open(Endpoint{IPv4(127, 0, 0, 1), 0}, o).ok()) << "the kernel refuses TTL 256";
}

}  // namespace
