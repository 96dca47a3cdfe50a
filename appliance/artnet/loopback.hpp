// The gated loopback transport: an Art-Net sender that only ever talks to UDP
// test ports on 127.0.0.0/8. The simulation publishes frames, arms, blacks out
// and releases nodes, and drives the ticks from its own clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "artnet/packet.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/udp.hpp"

namespace lumivar::artnet {

inline constexpr size_t kMaxLoopbackRoutes = 64;
inline constexpr int64_t kMaxLoopbackRate = 40;

// One universe as handed to the transport.
struct TransportFrame {
    int64_t Universe = 0;
    std::array<uint8_t, kSlotCount> Slots{};
    // Per slot: empty for an ordinary slot, else the identity of the
    // mechanical function (pan, tilt, gobo, ...) that occupies it.
    std::array<std::string, kSlotCount> Mechanical{};
};

struct LoopbackRoute {
    std::string ID;
    int64_t Universe = 0;
    net::Endpoint Destination;
    int64_t PortAddress = 0;
};

struct RouteStatus {
    std::string ID;
    bool Released = false;  // final once set
    std::string Fault;      // empty: no fault; final once set
    uint64_t SentPackets = 0;
    uint8_t Sequence = 0;  // of the last packet written; 0 before the first

    bool operator==(const RouteStatus&) const = default;
};

// Writes {"ID":..,"Released":..,"Fault":..,"SentPackets":..,"Sequence":..}.
void writeRouteStatus(json::Writer& w, const RouteStatus& s);

// Puts packets on the wire.
class loopbackWriter {
public:
    virtual ~loopbackWriter() = default;
    virtual Err Send(std::span<const uint8_t> packet, const net::Endpoint& destination) = 0;
    virtual Err Close() = 0;
};

// Sends from one UDP socket bound to 127.0.0.1, opened on first use.
class udpLoopbackWriter final : public loopbackWriter {
public:
    Err Send(std::span<const uint8_t> packet, const net::Endpoint& destination) override;
    Err Close() override;

private:
    std::optional<net::UdpSocket> connection;
};

using RouteGate = std::function<bool(const LoopbackRoute&)>;

// The operations the simulation drives; a test double can stand in.
class simulationTransportControl {
public:
    virtual ~simulationTransportControl() = default;
    virtual Err Publish(const std::vector<TransportFrame>& frames) = 0;
    virtual Err Arm() = 0;
    virtual void CloseGate() = 0;
    virtual Err Blackout() = 0;
    virtual Err ReleaseNode(net::IPv4 address) = 0;
    // allow, when set, is asked per route and must not call the transport.
    virtual void TickWithGate(Instant now, const RouteGate& allow) = 0;
    virtual std::vector<RouteStatus> Status() = 0;
    virtual Err Stop() = 0;
};

class LoopbackTransport;

// Validates the routes (1-64, each on 127.0.0.0/8 with a port of at least
// 1024) and the rate (1-40 Hz).
Result<std::unique_ptr<LoopbackTransport>> newLoopbackTransport(std::vector<LoopbackRoute> routes, int64_t rateHz,
                                                                std::unique_ptr<loopbackWriter> writer);

class LoopbackTransport final : public simulationTransportControl {
public:
    Err Publish(const std::vector<TransportFrame>& frames) override;
    Err Arm() override;
    void CloseGate() override;
    Err Blackout() override;
    Err ReleaseNode(net::IPv4 address) override;
    void TickWithGate(Instant now, const RouteGate& allow) override;
    std::vector<RouteStatus> Status() override;
    Err Stop() override;

    // Fired once, by the first Stop.
    std::stop_token stopToken() const { return stopSignal.get_token(); }
    Duration tickInterval() const { return interval; }

private:
    friend Result<std::unique_ptr<LoopbackTransport>> newLoopbackTransport(std::vector<LoopbackRoute>, int64_t,
                                                                           std::unique_ptr<loopbackWriter>);
    struct loopbackRouteState {
        LoopbackRoute route;
        RouteStatus status;
        std::optional<TransportFrame> lastSent;

        bool active() const { return !status.Released && status.Fault.empty(); }
    };

    LoopbackTransport() = default;
    void closeGateLocked();
    void faultNodeLocked(net::IPv4 address, const std::string& fault);

    std::mutex mu;
    std::vector<loopbackRouteState> routes;
    std::optional<std::map<int64_t, TransportFrame>> latest;
    std::unique_ptr<loopbackWriter> writer;
    Duration interval{0};
    std::optional<Instant> lastTick;
    bool armed = false;
    bool blackedOut = false;
    bool stopped = false;
    std::stop_source stopSignal;
};

}  // namespace lumivar::artnet
