// The output pump: the only code that sends Art-Net to real nodes. About
// thirty times a second it fetches the planned frames from the lighting state
// and, while output is armed, sends each as an ArtDmx packet by unicast UDP to
// port 6454 of the route's node, plus an ArtPoll to each node every 3 s. It
// only ever sends to private unicast hosts on a directly attached network, and
// keeps per-host counters and errors for its status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "artnet/packet.hpp"
#include "discovery/adapters.hpp"
#include "output/routes.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/udp.hpp"

namespace lumivar::http {
class Client;
}

namespace lumivar::output {

// Fetches the planned frames. The fetch should give up once timeout has
// passed or stop is requested.
using pumpFetch = std::function<Result<pumpFrames>(std::stop_token stop, Duration timeout)>;

// A fetch of "/internal/output" through the client, which dials the lighting
// control socket. Every fetch presents the same pump epoch, 16 random bytes as
// 32 lower-case hexadecimal characters drawn once when the function is made.
// It asks for the compact form and names the tag of the last compact answer
// in "If-None-Match"; a 304 carrying that tag gives the frames of that answer
// again.
pumpFetch fetchPumpFrames(std::shared_ptr<http::Client> client);

// One packet of a tick and where it goes.
struct pumpPacket {
    std::span<const uint8_t> bytes;
    net::Endpoint destination;
};

// Puts packets on the wire.
class pumpSender {
public:
    virtual ~pumpSender() = default;
    virtual Err Send(std::span<const uint8_t> packet, const net::Endpoint& destination) = 0;
    // Every packet of a tick, in order; results[i] is the outcome of
    // packets[i] as Send would give it. Sends one by one unless a sender
    // knows better.
    virtual void SendAll(std::span<const pumpPacket> packets, std::vector<Err>& results);
};

// True when some network of prefix length 30 or less contains address and
// the address's host part is neither all zeros nor all ones. /31 and /32
// networks never qualify.
bool directUnicast(net::IPv4 address, const std::vector<net::Prefix>& networks);

// True when address is a private unicast host on a directly attached,
// broadcast-capable network: never an adapter's own, broadcast or network
// address, never reached over a link without a broadcast address.
bool controllerOnLAN(net::IPv4 address, const std::vector<discovery::scanAdapter>& adapters);

// Sends over one UDP socket, opened on first use and kept. Destinations are
// checked against the attached networks, which are scanned again at most once
// a second.
class udpPumpSender final : public pumpSender {
public:
    using scanFunc = std::function<Result<std::vector<discovery::scanAdapter>>()>;

    explicit udpPumpSender(std::shared_ptr<const Clock> clock = SystemClock::shared(),
                           scanFunc scan = discovery::scanAdapters);

    // Fails with "controller is outside the attached unicast LAN" for a
    // refused destination; otherwise writes the packet as one datagram within
    // 20 ms and returns the socket's error unchanged.
    Err Send(std::span<const uint8_t> packet, const net::Endpoint& destination) override;
    // The same checks per packet; what passes goes out with as few system
    // calls as the socket allows.
    void SendAll(std::span<const pumpPacket> packets, std::vector<Err>& results) override;

private:
    // Scans the attached networks again when the last scan is a second old.
    void rescanIfDue(Instant now);
    // The socket, opened on first use.
    Err ensureOpen();

    std::shared_ptr<const Clock> clock_;
    scanFunc scan_;
    std::optional<net::UdpSocket> connection_;
    std::vector<discovery::scanAdapter> adapters_;
    std::optional<Instant> checked_;  // time of the last adapter scan
};

struct pumpHostStatus {
    std::string Host;
    uint64_t Packets = 0;
    bool Unreachable = false;
    std::string LastError;  // left out of the JSON when empty
    bool operator==(const pumpHostStatus&) const = default;
};

struct pumpStatus {
    bool Sending = false;
    bool Stale = false;
    std::vector<pumpHostStatus> Hosts;  // by host text
};

// {"sending":..,"stale":..,"hosts":[{"host":..,"packets":..,"unreachable":..,"lastError":..}]}
// as one compact document, without a line end.
std::string encodePumpStatus(const pumpStatus& s);

class outputPump {
public:
    // From the start of one tick to the start of the next, or kMinTickGap
    // after the end of a tick that took longer.
    static constexpr Duration kTickInterval{33'333'333};
    static constexpr Duration kMinTickGap = std::chrono::milliseconds(5);
    static constexpr Duration kFetchTimeout = std::chrono::milliseconds(200);

    outputPump(pumpFetch fetch, std::shared_ptr<pumpSender> sender, log::Logger& logger,
               std::shared_ptr<const Clock> clock = SystemClock::shared());
    outputPump(const outputPump&) = delete;
    outputPump& operator=(const outputPump&) = delete;

    // Ticks until stop is requested, one tick every kTickInterval; each tick
    // gets the clock's current time. The calling thread is raised above
    // ordinary threads where the system permits it.
    void run(std::stop_token stop);

    // One fetch-and-send pass at time now.
    void tick(Instant now, std::stop_token stop = {});

    // Notes the outcome of one send to host. The first failure of a streak
    // logs "output.send_failed"; the streak ends with a success more than 3 s
    // after the last failure.
    void record(const std::string& host, const Err& error, Instant now, bool countPacket);

    pumpStatus status(Instant now) const;

    // GET: the status now as JSON; anything else: 405 "Read-only".
    void serveStatus(http::ResponseWriter& w, http::Request& r);

private:
    // One fetched frame's packet and where it goes.
    struct builtFrame {
        net::IPv4 address;
        std::string host;
        uint8_t* sequence;                             // the route's entry in sequence_
        std::optional<artnet::DMXPacketBytes> packet;  // none when the frame could not be built
    };

    void recordLocked(const std::string& host, const Err& error, Instant now, bool countPacket);
    // Builds the packets of frames, numbered when they go out.
    void buildLocked(std::vector<plannedLightingFrame> frames);

    mutable std::mutex mu_;
    pumpFetch fetch_;
    std::shared_ptr<pumpSender> sender_;
    log::Logger& logger_;
    std::shared_ptr<const Clock> clock_;

    // Last sequence number sent per route ID; never cleared.
    std::unordered_map<std::string, uint8_t> sequence_;
    std::optional<Instant> lastPoll_;               // last ArtPoll pass
    std::optional<Instant> lastGood_;               // last successful fetch
    bool sending_ = false;                          // an ArtDmx packet went out in the latest tick
    bool stale_ = false;                            // fetches failing for more than 1 s
    std::map<std::string, uint64_t> packets_;       // ArtDmx packets written, per host
    std::map<std::string, Instant> lastFailure_;    // last send failure, per host
    std::map<std::string, std::string> lastError_;  // current error text, per host

    // The packets of the frames last fetched, kept while the fetched frames
    // stay the same: a tick then only renumbers and sends them again.
    std::vector<plannedLightingFrame> builtFrom_;
    std::vector<builtFrame> built_;
};

}  // namespace lumivar::output
