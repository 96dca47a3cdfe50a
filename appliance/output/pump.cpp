/*
 * Sends Art-Net DMX to lighting controllers. Each tick fetches planned frames outside mu_ and
 * rebuilds packets only when the frames changed. It advances each route's sequence, adds one
 * ArtPoll per distinct host when a poll pass is due, and hands everything to the sender as one
 * batch, recording per-host outcomes in the same order. udpPumpSender refuses any destination that
 * is not a host address on an attached private subnet, using an adapter list rescanned at
 * intervals. status and serveStatus read the recorded outcomes under mu_.
 */
#include "output/pump.hpp"

#include <algorithm>
#include <condition_variable>

#include "artnet/packet.hpp"
#include "platform/priority.hpp"

namespace lumivar::output {

namespace {

// Fetch failures within this time after the last good fetch do not mark the output stale.
constexpr Duration kStaleAfter = std::chrono::seconds(1);
// An ArtPoll pass is due once this much has passed since the last one (3 s).
constexpr Duration kPollPassAfter{2'999'999'999};
// A host counts as unreachable this long after a failed send.
constexpr Duration kUnreachableFor = std::chrono::seconds(3);
// The adapter list is reused while no more than this has passed since the last scan.
constexpr Duration kRescanAfter{999'999'999};
constexpr Duration kWriteTimeout = std::chrono::milliseconds(20);

}  // namespace

// ---------------------------------------------------------------------------
// Destinations

bool directUnicast(net::IPv4 address, const std::vector<net::Prefix>& networks) {
    for (const auto& n : networks) {
        // Lengths above 30 are skipped because such prefixes have no host address distinct from
        // the network and broadcast addresses.
        if (n.length < 0 || n.length > 30 || !n.contains(address)) continue;
        // For a /24 the mask is 0xFF: .0 and .255 are refused, .10 counts as a unicast host.
        uint32_t hostMask = ~uint32_t(0) >> n.length;
        uint32_t host = address.bits & hostMask;
        if (host != 0 && host != hostMask) return true;
    }
    return false;
}

// An adapter's own address, broadcast or network address refuses the destination even if another
// adapter would reach it. Otherwise it is reachable only through an adapter with a broadcast
// address whose prefix holds it as a host.
bool controllerOnLAN(net::IPv4 address, const std::vector<discovery::scanAdapter>& adapters) {
    if (!address.isPrivate()) return false;
    const std::string text = address.str();
    bool reachable = false;
    for (const auto& a : adapters) {
        if (text == a.Address || (!a.Broadcast.empty() && text == a.Broadcast)) return false;
        if (address == a.prefix.network()) return false;
        if (!a.Broadcast.empty() && directUnicast(address, {a.prefix})) reachable = true;
    }
    return reachable;
}

udpPumpSender::udpPumpSender(std::shared_ptr<const Clock> clock, scanFunc scan)
    : clock_(std::move(clock)), scan_(std::move(scan)) {}

// Results match packets in length and order.
void pumpSender::SendAll(std::span<const pumpPacket> packets, std::vector<Err>& results) {
    results.assign(packets.size(), std::nullopt);
    for (size_t i = 0; i < packets.size(); ++i) results[i] = Send(packets[i].bytes, packets[i].destination);
}

void udpPumpSender::rescanIfDue(Instant now) {
    if (checked_ && now - *checked_ <= kRescanAfter) return;
    // A failed scan or a missing scan function empties the list, so every destination is refused
    // until a later scan succeeds. checked_ still moves on, so a failing scan is not repeated on
    // each send.
    auto scanned = scan_ ? scan_() : Result<std::vector<discovery::scanAdapter>>(Error("no adapter scan"));
    if (scanned)
        adapters_ = std::move(*scanned);
    else
        adapters_.clear();
    checked_ = now;
}

Err udpPumpSender::ensureOpen() {
    if (connection_) return {};
    // One socket on the wildcard address and port 0 is opened on first use and kept. If opening
    // fails, it is tried again on the next send.
    auto s = net::UdpSocket::open(net::Endpoint{net::IPv4(0u), 0});
    if (!s) return s.error();
    connection_ = std::move(*s);
    return {};
}

Err udpPumpSender::Send(std::span<const uint8_t> packet, const net::Endpoint& destination) {
    rescanIfDue(clock_->now());
    if (!controllerOnLAN(destination.address, adapters_))
        return Error("controller is outside the attached unicast LAN");
    if (Err e = ensureOpen()) return e;
    connection_->setWriteDeadline(kWriteTimeout);
    auto n = connection_->sendTo(packet, destination);
    if (!n) return n.error();
    return {};
}

void udpPumpSender::SendAll(std::span<const pumpPacket> packets, std::vector<Err>& results) {
    results.assign(packets.size(), std::nullopt);
    rescanIfDue(clock_->now());
    // Refused destinations fail on their own; the rest go out in order.
    std::vector<net::UdpSocket::Outgoing> out;
    // position[k] is the index in packets of out[k], so outcomes land in the caller's order.
    std::vector<size_t> position;
    out.reserve(packets.size());
    position.reserve(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        if (!controllerOnLAN(packets[i].destination.address, adapters_)) {
            results[i] = Error("controller is outside the attached unicast LAN");
            continue;
        }
        out.push_back({packets[i].bytes, packets[i].destination});
        position.push_back(i);
    }
    if (out.empty()) return;
    if (Err e = ensureOpen()) {
        for (size_t p : position) results[p] = e;
        return;
    }
    connection_->setWriteDeadline(kWriteTimeout);
    // A packet that fails is noted and the ones after it still go out.
    for (size_t from = 0; from < out.size();) {
        // From 5 packets, if sendMany sends 2 and fails, the third gets the error and sending
        // resumes with the fourth. from++ also ensures progress when nothing is sent.
        auto sent = connection_->sendMany(std::span(out).subspan(from));
        from += sent.sent;
        if (from < out.size()) results[position[from++]] = sent.error ? sent.error : Err(Error("short UDP write"));
    }
}

// ---------------------------------------------------------------------------
// Status

std::string encodePumpStatus(const pumpStatus& s) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("sending").boolean(s.Sending);
    w.key("stale").boolean(s.Stale);
    w.key("hosts").beginArray();
    for (const auto& h : s.Hosts) {
        w.beginObject();
        w.key("host").string(h.Host);
        w.key("packets").unsignedInteger(h.Packets);
        w.key("unreachable").boolean(h.Unreachable);
        // lastError appears only for hosts with a recorded error.
        if (!h.LastError.empty()) w.key("lastError").string(h.LastError);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

// ---------------------------------------------------------------------------
// Pump

outputPump::outputPump(pumpFetch fetch, std::shared_ptr<pumpSender> sender, log::Logger& logger,
                       std::shared_ptr<const Clock> clock)
    : fetch_(std::move(fetch)), sender_(std::move(sender)), logger_(logger), clock_(std::move(clock)) {}

void outputPump::run(std::stop_token stop) {
    // The cadence must hold while the web desk and everything else keep the
    // process busy.
    sched::raiseThreadPriority();
    std::mutex m;
    // The local condition variable's predicate is always false, so a wait ends only at the
    // deadline or on stop.
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(m);
    auto due = std::chrono::steady_clock::now() + kTickInterval;
    for (;;) {
        cv.wait_until(l, stop, due, [] { return false; });
        if (stop.stop_requested()) return;
        // Counted from the start of the tick, so that the tick's own duration
        // does not lower the rate; a tick that overran is followed by a short
        // breather rather than a burst.
        const auto started = std::chrono::steady_clock::now();
        tick(clock_->now(), stop);
        // When a tick overruns kTickInterval, the next one is due kMinTickGap after it ends.
        due = std::max(started + kTickInterval, std::chrono::steady_clock::now() + kMinTickGap);
    }
}

void outputPump::tick(Instant now, std::stop_token stop) {
    // The fetch runs before mu_ is taken, so status readers are not blocked during the network
    // wait.
    Result<pumpFrames> got = fetch_ ? fetch_(stop, kFetchTimeout) : Result<pumpFrames>(Error("no output fetch"));

    std::lock_guard<std::mutex> l(mu_);
    if (!got) {
        // Output is stale only after at least one good fetch and more than kStaleAfter without
        // another.
        stale_ = lastGood_ && now - *lastGood_ > kStaleAfter;
        sending_ = false;
        return;
    }
    lastGood_ = now;
    sending_ = false;
    stale_ = false;
    const pumpFrames& frames = *got;
    // Disarmed frames send nothing; built packets and sequence numbers are kept for later.
    if (!frames.Armed) return;

    // Frames are compared by value with the last build, so unchanged frames reuse their packets.
    if (frames.Frames != builtFrom_) buildLocked(std::move(got->Frames));

    // The first armed tick always polls.
    const bool pollDue = !lastPoll_ || now - *lastPoll_ > kPollPassAfter;
    std::vector<net::IPv4> polled;
    const auto poll = artnet::artPollPacket();
    // The tick's packets in order, sent together; the outcomes are recorded
    // in the same order afterwards.
    std::vector<pumpPacket> packets;
    packets.reserve(built_.size() + (pollDue ? built_.size() : 0));
    struct outcomeOf {
        const std::string* host;
        bool countPacket;
    };
    std::vector<outcomeOf> outcomes;
    outcomes.reserve(packets.capacity());
    for (auto& b : built_) {
        const net::Endpoint node{b.address, artnet::kPort};
        // Each distinct host gets one poll, placed before its first DMX packet; a poll's outcome
        // is recorded but does not count as a packet.
        if (pollDue && std::find(polled.begin(), polled.end(), b.address) == polled.end()) {
            polled.push_back(b.address);
            packets.push_back({poll, node});
            outcomes.push_back({&b.host, false});
        }

        // The number is used up even when the packet cannot be built or sent.
        uint8_t& last = *b.sequence;
        last = artnet::nextSequence(last);
        if (!b.packet) continue;
        artnet::setDMXSequence(*b.packet, last);
        packets.push_back({*b.packet, node});
        outcomes.push_back({&b.host, true});
    }
    std::vector<Err> results;
    if (!packets.empty()) sender_->SendAll(packets, results);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        // A missing result is treated as "not sent".
        const Err& e = i < results.size() ? results[i] : Err(Error("not sent"));
        // sending_ turns true only when at least one DMX packet went out this tick.
        if (!e && outcomes[i].countPacket) sending_ = true;
        recordLocked(*outcomes[i].host, e, now, outcomes[i].countPacket);
    }
    // The poll time moves on even when poll sends failed.
    if (pollDue) lastPoll_ = now;
}

// A frame whose packet cannot be built keeps its entry, so its sequence still advances and its
// host is still polled.
void outputPump::buildLocked(std::vector<plannedLightingFrame> frames) {
    built_.clear();
    built_.reserve(frames.size());
    for (const auto& f : frames) {
        // Frames for anything but a private IPv4 host are skipped without a
        // trace.
        auto address = net::parseIPv4(f.Route.Destination);
        if (!address || !address->isPrivate()) continue;
        // The host text is the parsed address's own form, used as the key for all per-host
        // records.
        builtFrame b{*address, address->str(), &sequence_[f.Route.ID], std::nullopt};
        if (auto packet = artnet::DMXPacket(f.Slots, f.Route.PortAddress, 0)) b.packet = *packet;
        built_.push_back(std::move(b));
    }
    builtFrom_ = std::move(frames);
}

void outputPump::record(const std::string& host, const Err& error, Instant now, bool countPacket) {
    std::lock_guard<std::mutex> l(mu_);
    recordLocked(host, error, now, countPacket);
}

// A warning is logged only for a first failure, or a failure after the host's error was cleared;
// repeated failures just update the message.
void outputPump::recordLocked(const std::string& host, const Err& error, Instant now, bool countPacket) {
    if (error) {
        auto current = lastError_.find(host);
        if (current == lastError_.end() || current->second.empty())
            logger_.warn("output.send_failed", {{"host", host}, {"error", error->message()}});
        lastFailure_[host] = now;
        lastError_[host] = error->message();
        return;
    }
    if (countPacket) ++packets_[host];
    auto failed = lastFailure_.find(host);
    // A success clears the error only once the last failure is older than kUnreachableFor: after a
    // failure at 10 s, a success at 12 s keeps it and one at 13.5 s clears it.
    if (failed == lastFailure_.end() || now - failed->second > kUnreachableFor) lastError_.erase(host);
}

pumpStatus outputPump::status(Instant now) const {
    std::lock_guard<std::mutex> l(mu_);
    pumpStatus s;
    s.Sending = sending_;
    s.Stale = stale_;
    std::map<std::string, pumpHostStatus> hosts;
    // Hosts come from packet counts and failures alike, in sorted host-text order from the map.
    for (const auto& [host, n] : packets_) hosts[host].Packets = n;
    // A host is unreachable while its last failure is no older than kUnreachableFor.
    for (const auto& [host, at] : lastFailure_) hosts[host].Unreachable = now - at <= kUnreachableFor;
    for (auto& [host, h] : hosts) {
        h.Host = host;
        if (auto e = lastError_.find(host); e != lastError_.end()) h.LastError = e->second;
        s.Hosts.push_back(std::move(h));
    }
    return s;
}

void outputPump::serveStatus(http::ResponseWriter& w, http::Request& r) {
    // Anything but GET gets 405 with an Allow header.
    if (r.method != "GET") {
        w.header().set("Allow", "GET");
        http::error(w, "Read-only", 405);
        return;
    }
    http::writeJSON(w, 200, encodePumpStatus(status(clock_->now())) + "\n");
}

}  // namespace lumivar::output
