// The running server over real loopback UDP: which datagrams the reader lets
// through, and how the loop ends.
#include <gtest/gtest.h>

#include "osc/server.hpp"
#include "osc_bytes.hpp"
#include "osc_harness.hpp"

namespace {

using namespace osctest;

std::unique_ptr<oscServer> makeServer(FakeBackend& backend, const std::vector<oscPeer>& peers,
                                      std::shared_ptr<const Clock> clock = std::make_shared<ManualClock>()) {
    auto socket = net::UdpSocket::open(net::Endpoint{net::IPv4(127, 0, 0, 1), 0});
    EXPECT_TRUE(socket) << socket.error().message();
    oscConfig config;
    config.enabled = true;
    config.listen = "127.0.0.1:9000";
    config.peers = peers;
    return std::make_unique<oscServer>(std::move(*socket), config, backend.backend(), std::move(clock));
}

TEST(OSCServerUDP, OnlyConfiguredPeersAreServed) {
    FakeBackend backend;
    Peer configured(net::IPv4(127, 0, 0, 2));
    Peer stranger(net::IPv4(127, 0, 0, 3));
    Peer listener(net::IPv4(127, 0, 0, 2));  // the configured peer's feedback port
    // The feedback goes to the configured port, not to the sending port.
    auto server = makeServer(backend, {{"127.0.0.2", listener.endpoint().port}});
    server->start(std::stop_token{}, /*manualTicks=*/true);
    auto to = server->localEndpoint();

    // A stranger's valid command and malformed packet are dropped silently;
    // so is an oversize datagram from the configured peer.
    stranger.send(to, encodeOSC("/lumivar/blackout/on"));
    stranger.send(to, msg("/lumivar/blackout/on", ",").b);
    stranger.send(to, {1, 2, 3});
    configured.send(to, msg("/lumivar/master", ",s").str(std::string(4100, 'x')).b);
    // Then the configured peer: a refused packet, then a command. The reader
    // keeps arrival order, so by the time the command is applied every
    // earlier datagram has been looked at.
    configured.send(to, {1, 2, 3, 4, 5});
    configured.send(to, msg("/lumivar/blackout/on", ",").b);

    auto got = listener.receiveUntil("/lumivar/revision");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (Received{"/lumivar/error", std::string("invalid OSC packet size")}));
    EXPECT_EQ(valueOf(got, "/lumivar/status"), oscArgument(std::string("BLACKOUT")));
    EXPECT_EQ(backend.calls(), (std::vector<std::optional<oscCommand>>{cmd("blackout", 1)}));
    EXPECT_TRUE(stranger.drain().empty());
    EXPECT_TRUE(configured.drain().empty());

    // Manual ticks drive the periodic feedback.
    server->tick();
    ASSERT_TRUE(backend.waitCalls(2));
    EXPECT_EQ(backend.calls().back(), std::nullopt);
    server->close();
    EXPECT_TRUE(server->finished());
}

TEST(OSCServerUDP, EndsWithTheContextOrClose) {
    FakeBackend backend;
    Peer peer;
    {
        auto server = makeServer(backend, {{"127.0.0.1", peer.endpoint().port}});
        std::stop_source context;
        server->start(context.get_token(), true);
        context.request_stop();
        EXPECT_TRUE(server->waitFinished(std::chrono::seconds(5)));
    }
    {
        // A loop with real ticks ends on close while waiting for the next one.
        auto server = makeServer(backend, {{"127.0.0.1", peer.endpoint().port}});
        server->start(std::stop_token{}, false);
        server->close();
        server->close();
        EXPECT_TRUE(server->finished());
    }
    {
        // Never started: close only releases the socket.
        auto server = makeServer(backend, {{"127.0.0.1", peer.endpoint().port}});
        server->close();
        EXPECT_TRUE(server->finished());
    }
}

}  // namespace
