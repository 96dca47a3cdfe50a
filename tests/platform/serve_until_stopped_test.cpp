// The serving loop of the long-running modes: which of server and stop ended
// first, and what the server and its graceful shutdown returned.
#include <gtest/gtest.h>

#include <thread>

#include "net_helpers.hpp"
#include "platform/serve_until_stopped.hpp"

namespace lumivar::http {
namespace {

using namespace testnet;

// A server whose one request blocks in its handler until released, and a
// client that sends that request; the stop comes while it is in flight.
class ServeUntilStoppedInFlight : public ::testing::Test {
protected:
    void SetUp() override {
        auto l = listenTCP("127.0.0.1:0");
        ASSERT_TRUE(l.ok()) << l.error().message();
        listener = std::move(*l);
        client = std::thread([this, port = listener.port()] {
            RawConn c = RawConn::tcp(port);
            c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            answer = c.readResponse();
        });
    }
    void TearDown() override {
        release.open();
        if (client.joinable()) client.join();
    }

    StopSignal stop;
    Gate entered, release;
    Server server{[this](ResponseWriter& w, Request&) {
                      entered.open();
                      release.wait();
                      writeBody(w, "done");
                  },
                  quickOptions()};
    Listener listener;
    std::thread client;
    std::optional<RawResponse> answer;
};

TEST_F(ServeUntilStoppedInFlight, StopLetsTheRequestInFlightFinish) {
    std::thread stopper([&] {
        EXPECT_TRUE(entered.wait());
        stop.stop();
        std::this_thread::sleep_for(100ms);
        release.open();
    });
    ServeOutcome o = serveUntilStopped(server, std::move(listener), stop, std::chrono::seconds(5));
    stopper.join();
    client.join();

    EXPECT_TRUE(o.stopped);
    EXPECT_FALSE(o.shutdown) << o.shutdown->message();
    ASSERT_TRUE(o.served);
    EXPECT_TRUE(isServerClosed(*o.served)) << o.served->message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "done");
}

TEST_F(ServeUntilStoppedInFlight, ShutdownPastItsLimitIsReported) {
    std::thread stopper([&] {
        EXPECT_TRUE(entered.wait());
        stop.stop();
    });
    ServeOutcome o = serveUntilStopped(server, std::move(listener), stop, std::chrono::milliseconds(100));
    stopper.join();

    EXPECT_TRUE(o.stopped);
    ASSERT_TRUE(o.shutdown);
    EXPECT_EQ(o.shutdown->message(), "server shutdown timed out with 1 connection(s) still busy");
}

// A server that cannot serve ends the wait at once and requests the stop, so
// that the mode's other tasks end with it.
TEST(ServeUntilStopped, AServerThatEndsByItselfRequestsTheStop) {
    StopSignal stop;
    Server server([](ResponseWriter& w, Request&) { writeBody(w, "never"); }, quickOptions());
    ServeOutcome o = serveUntilStopped(server, Listener(), stop, std::chrono::seconds(5));
    EXPECT_FALSE(o.stopped);
    EXPECT_TRUE(stop.stopped());
    EXPECT_FALSE(o.shutdown);
    ASSERT_TRUE(o.served);
    EXPECT_EQ(o.served->message(), "serve: no listener");
}

}  // namespace
}  // namespace lumivar::http
