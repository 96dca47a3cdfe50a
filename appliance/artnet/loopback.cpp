/*
 * Sends Art-Net DMX packets for a fixed set of routes to UDP test ports on loopback addresses,
 * behind a publish, arm and tick gate. newLoopbackTransport checks routes and rate. Publish
 * replaces the latest set of frames, keyed by universe. Arm opens the gate once a frame set exists
 * and a route is active. Each TickWithGate then sends at most one packet per active route through
 * the writer, and no more often than the interval. Every public method takes mu, and a route that
 * is released or faulted stops being active. Blackout zeroes ordinary slots and holds mechanical
 * slots, and Stop closes the gate, fires the stop token and closes the writer.
 */
#include "artnet/loopback.hpp"

#include <set>
#include <tuple>

#include "platform/unicode.hpp"

namespace lumivar::artnet {

namespace {

// Universes 1 to 63999 are accepted, both for routes and for published frames.
constexpr int64_t kMinUniverse = 1;
constexpr int64_t kMaxUniverse = 63999;
// Destination ports below 1024 are refused, so routes can only reach unprivileged test ports.
constexpr uint16_t kMinTestPort = 1024;
// Each send gets this deadline, so a blocked socket fails the send instead of holding the
// transport's mutex during a tick.
constexpr Duration kWriteDeadline = std::chrono::milliseconds(20);

bool validUniverse(int64_t u) { return u >= kMinUniverse && u <= kMaxUniverse; }

}  // namespace

// Fields are written in a fixed order, with SentPackets and Sequence as unsigned integers.
void writeRouteStatus(json::Writer& w, const RouteStatus& s) {
    w.beginObject();
    w.key("ID").string(s.ID);
    w.key("Released").boolean(s.Released);
    w.key("Fault").string(s.Fault);
    w.key("SentPackets").unsignedInteger(s.SentPackets);
    w.key("Sequence").unsignedInteger(s.Sequence);
    w.endObject();
}

Err udpLoopbackWriter::Send(std::span<const uint8_t> packet, const net::Endpoint& destination) {
    if (!connection) {
        auto s = net::UdpSocket::open(net::Endpoint{net::IPv4(127, 0, 0, 1), 0});
        if (!s) return s.error();
        connection = std::move(*s);
    }
    // The deadline is set before every send rather than once when the socket opens.
    connection->setWriteDeadline(kWriteDeadline);
    auto n = connection->sendTo(packet, destination);
    if (!n) return n.error();
    if (*n < packet.size()) return Error("short UDP write");
    return std::nullopt;
}

// Closing with no socket succeeds. The socket is dropped even when close fails, so a later Send
// opens a fresh one.
Err udpLoopbackWriter::Close() {
    if (!connection) return std::nullopt;
    Err e = connection->close();
    connection.reset();
    return e;
}

Result<std::unique_ptr<LoopbackTransport>> newLoopbackTransport(std::vector<LoopbackRoute> routes, int64_t rateHz,
                                                                std::unique_ptr<loopbackWriter> writer) {
    if (routes.empty() || routes.size() > kMaxLoopbackRoutes || rateHz < 1 || rateHz > kMaxLoopbackRate)
        return Error("need 1–64 routes and 1–40 Hz");
    if (!writer) return Error("loopback transport needs a writer");
    std::unique_ptr<LoopbackTransport> t(new LoopbackTransport());
    // The interval is 1,000,000,000 / rateHz Duration ticks, truncated: 40 Hz gives 25,000,000 and
    // 3 Hz gives 333,333,333.
    t->interval = Duration(1'000'000'000 / rateHz);
    std::set<std::string> ids;
    // Keyed by destination address, destination port and Art-Net port address. Two routes may
    // share a socket address when their port addresses differ, and several routes may carry the
    // same universe.
    std::set<std::tuple<uint32_t, uint16_t, int64_t>> mappings;
    for (auto& r : routes) {
        // Uniqueness of ID is tested before the ID is inserted. Any failed route discards the
        // partly built transport.
        bool ok = !text::isBlank(r.ID) && !ids.count(r.ID) && validUniverse(r.Universe) && r.PortAddress >= 0 &&
                  r.PortAddress <= kMaxPortAddress && r.Destination.address.isLoopback() &&
                  r.Destination.port >= kMinTestPort;
        if (!ok) return Error("explicit unique route, universe/port mapping and loopback IPv4 test port required");
        ids.insert(r.ID);
        if (!mappings.emplace(r.Destination.address.bits, r.Destination.port, r.PortAddress).second)
            return Error("duplicate destination port mapping");
        LoopbackTransport::loopbackRouteState st;
        st.status.ID = r.ID;
        // The status ID is copied before r is moved from.
        st.route = std::move(r);
        t->routes.push_back(std::move(st));
    }
    t->writer = std::move(writer);
    return t;
}

// Marks every route to that IP address, whatever its port, so one failure stands the whole node
// down. The caller must hold mu.
void LoopbackTransport::faultNodeLocked(net::IPv4 address, const std::string& fault) {
    for (auto& r : routes) {
        if (r.route.Destination.address == address) r.status.Fault = fault;
    }
}

// Dropping latest means Arm needs a new Publish after every gate closure; blackout is cleared too.
void LoopbackTransport::closeGateLocked() {
    armed = false;
    latest.reset();
    blackedOut = false;
}

// The whole set is checked before latest is replaced, so on any error the previous frames stay.
// Frames are required only for active routes, and extra universes are accepted.
Err LoopbackTransport::Publish(const std::vector<TransportFrame>& frames) {
    std::lock_guard<std::mutex> l(mu);
    if (stopped) return Error("transport stopped");
    if (frames.size() > kMaxLoopbackRoutes) return Error("at most 64 explicit universe frames");
    std::map<int64_t, TransportFrame> next;
    for (const auto& f : frames) {
        if (!validUniverse(f.Universe) || !next.emplace(f.Universe, f).second)
            return Error("duplicate/invalid universe");
    }
    for (auto& r : routes) {
        if (!r.active()) continue;
        auto it = next.find(r.route.Universe);
        if (it == next.end()) return Error("missing explicit universe frame; refusing implicit zeros");
        // The mechanical identities must match the last packet sent exactly. A change faults every
        // route on that node before the publish is refused.
        if (r.lastSent && r.lastSent->Mechanical != it->second.Mechanical) {
            faultNodeLocked(r.route.Destination.address, "mechanical layout retired; node stood down");
            return Error("mechanical layout changed; explicit new session/handoff required");
        }
    }
    latest = std::move(next);
    return std::nullopt;
}

Err LoopbackTransport::Arm() {
    std::lock_guard<std::mutex> l(mu);
    // Also fails after CloseGate or Stop, because both drop latest.
    if (stopped || !latest) return Error("publish a fresh frame before arming");
    bool anyActive = false;
    for (const auto& r : routes) anyActive = anyActive || r.active();
    if (!anyActive) return Error("no active routes");
    armed = true;
    return std::nullopt;
}

void LoopbackTransport::CloseGate() {
    std::lock_guard<std::mutex> l(mu);
    closeGateLocked();
}

Err LoopbackTransport::Blackout() {
    std::lock_guard<std::mutex> l(mu);
    // Requires an open gate. Routes without a frame in latest are skipped.
    if (!armed || !latest) return Error("blackout needs an armed frame");
    for (const auto& r : routes) {
        // A route that has never sent has no held position, so any mechanical slot in its frame
        // refuses the blackout and closes the whole gate.
        if (!r.active() || r.lastSent) continue;
        auto it = latest->find(r.route.Universe);
        if (it == latest->end()) continue;
        for (const auto& m : it->second.Mechanical) {
            if (!m.empty()) {
                closeGateLocked();
                return Error("no previously sent mechanical position to hold");
            }
        }
    }
    blackedOut = true;
    return std::nullopt;
}

// Releases every route to that address. It still works after Stop.
Err LoopbackTransport::ReleaseNode(net::IPv4 address) {
    std::lock_guard<std::mutex> l(mu);
    bool matched = false;
    for (auto& r : routes) {
        if (r.route.Destination.address == address) {
            r.status.Released = true;
            matched = true;
        }
    }
    if (!matched) return Error("unknown node");
    return std::nullopt;
}

void LoopbackTransport::TickWithGate(Instant now, const RouteGate& allow) {
    std::lock_guard<std::mutex> l(mu);
    if (stopped || !armed || !latest) return;
    // The first tick after construction always sends. Later ticks closer than interval to the last
    // accepted tick do nothing. lastTick advances even when no route sends.
    if (lastTick && now - *lastTick < interval) return;
    lastTick = now;
    for (auto& r : routes) {
        if (!r.active()) continue;
        // A route skipped by allow keeps its sequence and last frame.
        if (allow && !allow(r.route)) continue;
        auto it = latest->find(r.route.Universe);
        if (it == latest->end()) continue;  // Publish guarantees a frame for every active route
        TransportFrame frame = it->second;
        // Ordinary slots go to 0. A mechanical slot takes the previous packet's value when there
        // is one, and otherwise keeps the published value.
        if (blackedOut) {
            for (size_t i = 0; i < kSlotCount; ++i) {
                if (frame.Mechanical[i].empty()) {
                    frame.Slots[i] = 0;
                } else if (r.lastSent) {
                    frame.Slots[i] = r.lastSent->Slots[i];
                }
            }
        }
        // The sequence is committed only after a successful send; a failure faults the route's
        // node instead.
        uint8_t sequence = nextSequence(r.status.Sequence);
        auto packet = DMXPacket(frame.Slots, r.route.PortAddress, sequence);
        Err failure = packet ? writer->Send(*packet, r.route.Destination) : packet.err();
        if (failure) {
            faultNodeLocked(r.route.Destination.address, failure->message());
            continue;
        }
        r.status.Sequence = sequence;
        r.status.SentPackets++;
        // The frame stored is the one actually sent, blacked out or not. Later blackout ticks hold
        // these values, and Publish compares mechanical layouts against it.
        r.lastSent = std::move(frame);
    }
}

// Returns copies taken under the lock.
std::vector<RouteStatus> LoopbackTransport::Status() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<RouteStatus> out;
    out.reserve(routes.size());
    for (const auto& r : routes) out.push_back(r.status);
    return out;
}

// A second Stop returns no error and does not close the writer again. Only the first call reports
// the writer's close error.
Err LoopbackTransport::Stop() {
    std::lock_guard<std::mutex> l(mu);
    if (stopped) return std::nullopt;
    stopped = true;
    stopSignal.request_stop();
    closeGateLocked();
    return writer->Close();
}

}  // namespace lumivar::artnet
