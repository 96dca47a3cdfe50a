// The OSC server of the web service: controllers on the local network (or on
// loopback) send blackout, grand master, cue recall and sync messages; each
// becomes a command for the lighting state service, sent one at a time, and
// every configured controller is sent a fixed set of feedback messages after
// each change and twice a second otherwise.
//
// Two tasks per server: the reader (socket reads into a bounded queue) and the
// loop (everything else: decoding, backend calls, every socket write).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "osc/codec.hpp"
#include "osc/command.hpp"
#include "osc/config.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/udp.hpp"

namespace lumivar::http {
class Client;
}
namespace lumivar::log {
class Logger;
}

namespace lumivar::osc {

inline constexpr Duration kTickInterval = std::chrono::milliseconds(100);
inline constexpr Duration kPeriodicFeedback = std::chrono::milliseconds(500);
inline constexpr Duration kBackendTimeout = std::chrono::seconds(1);
inline constexpr Duration kSendDeadline = std::chrono::milliseconds(50);
inline constexpr size_t kQueueDatagrams = 64;
inline constexpr size_t kMaxStateBody = 2u << 20;  // 2 MiB
inline constexpr size_t kMaxErrorBody = 256;
inline constexpr size_t kMaxLabel = 80;  // code points

// The lighting state service as the server sees it: the command, or none for
// a plain read of the state. The call ends by timeout at the latest; stop is
// requested when the server ends.
using oscBackend = std::function<Result<oscLightingState>(std::stop_token stop, Duration timeout,
                                                          const std::optional<oscCommand>& command)>;

// Calls "/internal/osc" through the lighting proxy's client: POST with the
// command as JSON, GET without one.
oscBackend oscProxyBackend(std::shared_ptr<http::Client> client);

// At most 80 code points of text, zero characters removed, invalid UTF-8
// bytes replaced.
std::string oscLabel(std::string_view text);

// One datagram of a configured peer and where that peer takes feedback.
struct oscDatagram {
    std::vector<uint8_t> bytes;
    net::Endpoint peer;
};

class oscServer {
public:
    // socket is bound already; config is validated and enabled.
    oscServer(net::UdpSocket socket, oscConfig config, oscBackend backend,
              std::shared_ptr<const Clock> clock = SystemClock::shared());
    ~oscServer();
    oscServer(const oscServer&) = delete;
    oscServer& operator=(const oscServer&) = delete;

    // The feedback address of a configured peer (source port ignored).
    std::optional<net::Endpoint> peer(net::IPv4 source) const;
    // One message to one destination, with a 50 ms write deadline. Failures
    // are ignored.
    void send(const net::Endpoint& to, std::string_view address, const oscValue& value);
    // The feedback set, to every configured peer.
    void feedback(const oscLightingState& state, std::string_view problem);

    // The loop: reads datagrams through the reader task, handles them and the
    // ticks until ctx (or close) ends it or the socket fails; then closes the
    // socket. Ticks come every 100 ms unless manualTicks is set, in which case
    // only tick() makes them. Call it once.
    void run(std::stop_token ctx, bool manualTicks = false);
    // run on a task of its own.
    void start(std::stop_token ctx, bool manualTicks = false);
    // Asks the loop for one tick (for a loop run with manual ticks).
    void tick();
    // Ends the loop and waits for both tasks. Safe to call more than once.
    void close();
    // The loop has ended (or never started and close was called).
    bool finished() const;
    // Waits at most limit for the loop to end; true when it has.
    bool waitFinished(Duration limit);

    // One step of the loop each. Only the loop calls them while it runs; a
    // test may drive a server that does not run through them directly.
    void handleDatagram(const oscDatagram& datagram);
    void handleTick();
    // One backend call; false on failure, after the failure's feedback.
    bool apply(const std::optional<oscCommand>& command);

    const oscConfig& config() const { return config_; }
    net::Endpoint localEndpoint() const { return local_; }

    // Loop state, for observation while the loop does not run.
    const oscLightingState& lastState() const { return state_; }
    const std::string& problem() const { return problem_; }
    std::optional<double> pendingMaster() const { return pendingMaster_; }

private:
    void readLoop(std::stop_token stop);
    bool stopRequested() const;

    net::UdpSocket socket_;
    net::Endpoint local_;
    oscConfig config_;
    std::vector<net::Endpoint> peers_;  // resolved, in configuration order
    oscBackend backend_;
    std::shared_ptr<const Clock> clock_;

    // Loop state, owned by the loop task.
    oscLightingState state_;
    std::string problem_;
    std::optional<double> pendingMaster_;
    Instant lastPeriodic_;

    // Shared between the reader, the loop and callers of tick/close.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<oscDatagram> queue_;
    bool queueClosed_ = false;
    bool tickRequested_ = false;
    bool running_ = false;   // run has begun
    bool finished_ = false;  // run has ended, or close found it never begun
    std::stop_source stop_;
    std::thread loopTask_;
    std::once_flag closeOnce_;
};

struct oscStartOptions {
    std::shared_ptr<const Clock> clock = SystemClock::shared();
    // Ticks only through oscServer::tick.
    bool manualTicks = false;
    // Replaces the proxy backend over the client.
    oscBackend backend;
};

// Loads "<dataDir>/osc.json"; when enabled binds the listen address, logs
// "osc.ready" and starts the loop, which ends with ctx or close(). None when
// OSC is disabled.
Result<std::unique_ptr<oscServer>> startOSC(std::stop_token ctx, const std::string& dataDir,
                                            std::shared_ptr<http::Client> client, log::Logger& logger,
                                            oscStartOptions options = {});

}  // namespace lumivar::osc
