/*
 * Runs the OSC server on two threads. The reader thread drops datagrams that are oversized,
 * truncated or from unconfigured addresses, and queues the rest (at most kQueueDatagrams). The
 * loop thread takes ticks and queued datagrams under mu_. It turns each datagram into backend
 * commands applied one at a time, then sends feedback to every peer. A master value is only
 * remembered in pendingMaster_ and goes to the backend before the next other command or at the
 * next tick. close requests stop_, joins the loop thread once and waits for finished_.
 */
#include "osc/server.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/unicode.hpp"

namespace lumivar::osc {

namespace {

// "HH:MM:SS" of a wall-clock reading, in UTC.
std::string clockText(Duration sinceEpoch) {
    int64_t secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
    // The double modulo keeps readings before the epoch in range: secs = -1 gives -1 + 86400 =
    // 86399, which prints "23:59:59"; secs = 3725 gives "01:02:05".
    int64_t day = ((secs % 86400) + 86400) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(day / 3600), int(day / 60 % 60), int(day % 60));
    return buf;
}

}  // namespace

std::string oscLabel(std::string_view s) {
    std::string out;
    size_t kept = 0;
    // decodeRune advances i past each code point, and output stops after kMaxLabel kept code
    // points, dropping the rest of the text.
    for (size_t i = 0; i < s.size() && kept < kMaxLabel;) {
        char32_t r = text::decodeRune(s, i);
        // Zero code points are dropped and do not count toward kMaxLabel.
        if (r == 0) continue;
        text::appendRune(out, r);
        ++kept;
    }
    return out;
}

oscServer::oscServer(net::UdpSocket socket, oscConfig config, oscBackend backend, std::shared_ptr<const Clock> clock)
    : socket_(std::move(socket)), config_(std::move(config)), backend_(std::move(backend)), clock_(std::move(clock)) {
    // If the socket cannot report its address, local_ keeps its default value.
    if (auto local = socket_.localEndpoint()) local_ = *local;
    for (const auto& p : config_.peers) {
        auto ip = parseOSCHost(p.address);
        // A validated configuration names only addresses and ports that fit.
        peers_.push_back(net::Endpoint{ip.value_or(net::IPv4()), uint16_t(p.feedbackPort)});
    }
}

oscServer::~oscServer() { close(); }

// Only the source address is compared; the returned endpoint carries the peer's configured
// feedback port, not the datagram's source port.
std::optional<net::Endpoint> oscServer::peer(net::IPv4 source) const {
    for (const auto& p : peers_) {
        if (p.address == source) return p;
    }
    return std::nullopt;
}

// Each message is its own datagram; the write deadline keeps a blocked socket from stalling the
// loop.
void oscServer::send(const net::Endpoint& to, std::string_view address, const oscValue& value) {
    auto bytes = encodeOSC(address, value);
    socket_.setWriteDeadline(kSendDeadline);
    // Feedback is repeated twice a second; a datagram that did not go out is
    // replaced by the next one, so a failed send is not worth a log line.
    (void)socket_.sendTo(bytes, to);
}

void oscServer::feedback(const oscLightingState& state, std::string_view problem) {
    // What every peer is told about the eight recall slots and the cues.
    struct Slot {
        bool recall = false;
        bool known = false;
        std::string label;
    };
    // Slots are worked out once and the same values go to every peer.
    std::vector<Slot> slots(kMaxCueSlots);
    std::vector<std::string> lowerIDs;
    std::string heartbeat;
    if (problem.empty()) {
        lowerIDs.reserve(state.cues.size());
        // Ids are lowercased so slot mapping and per-cue addresses ignore case; lowerIDs[i]
        // belongs to state.cues[i].
        for (const auto& c : state.cues) lowerIDs.push_back(text::toLower(c.id));
        for (size_t n = 0; n < kMaxCueSlots; ++n) {
            Slot& slot = slots[n];
            slot.label = "Unmapped cue";
            // A slot past the configured list, an empty entry, or an id missing from the current
            // cues keeps known = false, so it goes out as "Unmapped cue" and read-only.
            if (n >= config_.cueSlots.size() || config_.cueSlots[n].empty()) continue;
            std::string want = text::toLower(config_.cueSlots[n]);
            auto it = std::find(lowerIDs.begin(), lowerIDs.end(), want);
            if (it == lowerIDs.end()) continue;
            const oscCueState& cue = state.cues[size_t(it - lowerIDs.begin())];
            slot.known = true;
            slot.recall = cue.matches;
            slot.label = oscLabel(cue.name);
        }
        // The heartbeat is built only when there is no problem, because only that branch sends it.
        heartbeat = "Pi feedback " + clockText(clock_->now().wall) + " UTC";
    }
    // Blackout wins over armed when both are set.
    const char* status = state.blackout ? "BLACKOUT" : state.armed ? "ARMED" : "DISARMED";

    for (const auto& to : peers_) {
        send(to, "/lumivar/online", problem.empty());
        // The error message is sent even when empty, so peers also receive it after a success.
        // With a problem, only online, error and a "CHECK:" status go out.
        send(to, "/lumivar/error", std::string(problem));
        if (!problem.empty()) {
            send(to, "/lumivar/status", "CHECK: " + std::string(problem));
            continue;
        }
        send(to, "/lumivar/status", std::string(status));
        send(to, "/lumivar/heartbeat", heartbeat);
        send(to, "/lumivar/master", state.master);
        send(to, "/lumivar/blackout", state.blackout);
        send(to, "/lumivar/armed", state.armed);
        send(to, "/lumivar/revision", std::to_string(state.revision));
        for (size_t n = 0; n < kMaxCueSlots; ++n) {
            // Slot index 0 gives "/lumivar/cue/1/recall" and its "/OSCpilot/Text" and
            // "/OSCpilot/ReadOnly" companions.
            std::string address = "/lumivar/cue/" + std::to_string(n + 1) + "/recall";
            send(to, address, slots[n].recall);
            send(to, address + "/OSCpilot/Text", slots[n].label);
            send(to, address + "/OSCpilot/ReadOnly", !slots[n].known);
        }
        for (size_t i = 0; i < state.cues.size(); ++i) {
            send(to, "/lumivar/cue/" + lowerIDs[i] + "/matches", state.cues[i].matches);
        }
    }
}

// The server's stop token is passed so the call can end when the server stops. A failure records
// problem_ and resends the previous state_ with it. Only a real command clears problem_; a plain
// read (nullopt) leaves it, so periodic feedback keeps showing the problem until a command or sync
// succeeds.
bool oscServer::apply(const std::optional<oscCommand>& command) {
    auto answer = backend_(stop_.get_token(), kBackendTimeout, command);
    if (!answer) {
        problem_ = answer.error().message();
        feedback(state_, problem_);
        return false;
    }
    state_ = std::move(*answer);
    if (command) problem_.clear();
    return true;
}

// All messages are decoded and translated before any runs. One bad message rejects the whole
// datagram, and the error goes only to its sender.
void oscServer::handleDatagram(const oscDatagram& d) {
    auto messages = decodeOSC(d.bytes);
    if (!messages) {
        send(d.peer, "/lumivar/error", messages.error().message());
        return;
    }
    std::vector<oscCommand> commands;
    commands.reserve(messages->size());
    for (const auto& m : *messages) {
        auto c = oscCommandFor(m, config_);
        if (!c) {
            send(d.peer, "/lumivar/error", c.error().message());
            return;
        }
        commands.push_back(std::move(*c));
    }

    for (const auto& c : commands) {
        if (c.action == "ignore") continue;
        // Later master values overwrite earlier ones: "master 0.2, master 0.7, cue" applies only
        // 0.7, then the cue. A trailing master waits for the next tick.
        if (c.action == "master") {
            pendingMaster_ = c.value;
            continue;
        }
        bool masterApplied = true;
        bool hadPending = pendingMaster_.has_value();
        if (hadPending) {
            // The pending master goes first so it keeps its order relative to the command that
            // follows it.
            masterApplied = apply(oscCommand{"master", *pendingMaster_, ""});
            pendingMaster_.reset();
        }
        if (c.action == "sync") {
            // A failed master has already sent its own failure feedback, so sync skips its read.
            if (masterApplied && apply(std::nullopt)) {
                problem_.clear();
                feedback(state_, problem_);
            }
            continue;
        }
        // "blackout" and "cue": blackout goes through even after a failed master.
        if (masterApplied || c.action == "blackout") {
            // A cue is skipped after a failed master; a blackout is still applied.
            if (apply(c)) feedback(state_, "");
        }
    }
}

// A pending master is applied first; if it fails, apply has already sent feedback and the tick
// ends.
void oscServer::handleTick() {
    Instant now = clock_->now();
    bool hadPending = pendingMaster_.has_value();
    if (hadPending) {
        bool ok = apply(oscCommand{"master", *pendingMaster_, ""});
        pendingMaster_.reset();
        if (!ok) return;
    }
    // After a master, feedback goes out at once from its answer. Otherwise a plain read plus
    // feedback happens once kPeriodicFeedback has passed, and the timer restarts either way.
    if (hadPending || now - lastPeriodic_ >= kPeriodicFeedback) {
        if (!hadPending && !apply(std::nullopt)) {
            // Moving the timer on failure too keeps a failing backend from being polled on every
            // tick.
            lastPeriodic_ = now;  // the failure has sent its own feedback
            return;
        }
        feedback(state_, problem_);
        lastPeriodic_ = now;
    }
}

bool oscServer::stopRequested() const { return stop_.stop_requested(); }

void oscServer::readLoop(std::stop_token stop) {
    // One byte more than kMaxDatagram lets an oversized datagram show up as size > kMaxDatagram
    // and be dropped.
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    for (;;) {
        auto got = socket_.receiveFrom(buffer, stop);
        if (!got) break;
        if (got->truncated || got->size > kMaxDatagram) continue;
        auto to = peer(got->source.address);
        if (!to) continue;
        std::lock_guard<std::mutex> l(mu_);
        // With a full queue the new datagram is dropped; older ones are kept.
        if (queue_.size() >= kQueueDatagrams) continue;
        queue_.push_back(oscDatagram{std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(got->size)), *to});
        cv_.notify_all();
    }
    // A receive failure or stop ends reading; queueClosed_ lets the loop finish what is queued and
    // then exit.
    std::lock_guard<std::mutex> l(mu_);
    queueClosed_ = true;
    cv_.notify_all();
}

void oscServer::run(std::stop_token ctx, bool manualTicks) {
    auto wake = [this] {
        // Taking mu_ before notifying keeps a stop from landing between the loop's check and its
        // wait.
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
    };
    {
        std::lock_guard<std::mutex> l(mu_);
        // A second call, or a call after close on a server that never ran, returns at once.
        if (finished_ || running_) return;
        running_ = true;
    }
    // A stop on ctx becomes a stop of the server, and onStop wakes the waiting loop.
    std::stop_callback fromContext(ctx, [this] { stop_.request_stop(); });
    std::stop_callback onStop(stop_.get_token(), wake);

    // The reader has its own stop source so it is stopped only after the loop has ended.
    std::stop_source readerStop;
    std::thread reader([this, token = readerStop.get_token()] { readLoop(token); });

    using Steady = std::chrono::steady_clock;
    auto nextTick = Steady::now() + kTickInterval;
    for (;;) {
        enum class Step { None, Tick, Datagram } step = Step::None;
        oscDatagram datagram;
        {
            std::unique_lock<std::mutex> l(mu_);
            for (;;) {
                // Stop is checked before ticks and the queue, so queued datagrams are abandoned
                // once stop is requested.
                if (stopRequested()) break;
                // Ticks are checked before datagrams, so a stream of datagrams cannot starve them.
                bool tickDue = manualTicks ? tickRequested_ : Steady::now() >= nextTick;
                if (tickDue) {
                    step = Step::Tick;
                    tickRequested_ = false;
                    break;
                }
                if (!queue_.empty()) {
                    step = Step::Datagram;
                    datagram = std::move(queue_.front());
                    queue_.pop_front();
                    break;
                }
                if (queueClosed_) break;
                if (manualTicks)
                    cv_.wait(l);
                else
                    cv_.wait_until(l, nextTick);
            }
        }
        if (step == Step::None) break;
        if (step == Step::Tick) {
            if (!manualTicks) {
                // Ticks missed while busy are dropped, not caught up.
                nextTick += kTickInterval;
                // With nextTick at 100 ms and the tick handled at 350 ms, nextTick becomes 200,
                // which is already past, so it becomes 450.
                if (auto now = Steady::now(); nextTick <= now) nextTick = now + kTickInterval;
            }
            handleTick();
        } else {
            handleDatagram(datagram);
        }
    }

    // The reader is joined before the socket closes, so no read runs on a closed socket.
    readerStop.request_stop();
    reader.join();
    // The server is done with the socket; a failing close leaves nothing
    // to undo or retry.
    (void)socket_.close();
    std::lock_guard<std::mutex> l(mu_);
    // finished_ is set under mu_ with a notify so close and waitFinished wake.
    finished_ = true;
    cv_.notify_all();
}

void oscServer::start(std::stop_token ctx, bool manualTicks) {
    // close joins this thread.
    loopTask_ = std::thread([this, ctx, manualTicks] { run(ctx, manualTicks); });
}

void oscServer::tick() {
    std::lock_guard<std::mutex> l(mu_);
    // Several calls before the loop sees the flag make a single tick.
    tickRequested_ = true;
    cv_.notify_all();
}

void oscServer::close() {
    stop_.request_stop();
    // call_once lets only one caller join loopTask_; later callers wait on finished_ below.
    std::call_once(closeOnce_, [this] {
        if (loopTask_.joinable()) loopTask_.join();
    });
    std::unique_lock<std::mutex> l(mu_);
    // If run was called directly rather than through start, this waits for it to end. If run never
    // began, the socket closes here and the finished flag makes any later run return at once.
    if (running_) {
        cv_.wait(l, [this] { return finished_; });
    } else if (!finished_) {
        // Never started: as at the end of run, nothing to undo or retry.
        (void)socket_.close();
        finished_ = true;
    }
}

bool oscServer::waitFinished(Duration limit) {
    std::unique_lock<std::mutex> l(mu_);
    // Returns true at once when the loop has already ended.
    return cv_.wait_for(l, limit, [this] { return finished_; });
}

bool oscServer::finished() const {
    std::lock_guard<std::mutex> l(mu_);
    return finished_;
}

}  // namespace lumivar::osc
