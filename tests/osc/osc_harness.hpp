// A stand-in for the lighting state service behind the OSC server, and a
// controller on loopback that sends datagrams and collects its feedback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "osc/codec.hpp"
#include "osc/server.hpp"
#include "platform/udp.hpp"
#include "platform/unicode.hpp"

namespace osctest {

using namespace lumivar;
using namespace lumivar::osc;

// Answers like a tiny lighting store: master, blackout and cue recalls change
// the state it reports; while `failure` is set every call fails with it.
class FakeBackend {
public:
    oscBackend backend() {
        return
            [this](std::stop_token, Duration timeout, const std::optional<oscCommand>& c) -> Result<oscLightingState> {
                std::lock_guard<std::mutex> l(mu_);
                calls_.push_back(c);
                timeouts_.push_back(timeout);
                cv_.notify_all();
                if (failure_) return Error(*failure_);
                if (c && c->action == "master") state_.master = c->value;
                if (c && c->action == "blackout") state_.blackout = c->value == 1;
                if (c && c->action == "cue") {
                    for (auto& cue : state_.cues) cue.matches = text::equalFold(cue.id, c->cueID);
                }
                if (c) ++state_.revision;
                return state_;
            };
    }

    void setState(oscLightingState s) {
        std::lock_guard<std::mutex> l(mu_);
        state_ = std::move(s);
    }
    void fail(std::optional<std::string> failure) {
        std::lock_guard<std::mutex> l(mu_);
        failure_ = std::move(failure);
    }
    std::vector<std::optional<oscCommand>> calls() const {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    std::vector<Duration> timeouts() const {
        std::lock_guard<std::mutex> l(mu_);
        return timeouts_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        calls_.clear();
    }
    // Waits (in real time) until n calls have been made.
    bool waitCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    oscLightingState state_{1, false, true, 1, {}};
    std::optional<std::string> failure_;
    std::vector<std::optional<oscCommand>> calls_;
    std::vector<Duration> timeouts_;
};

inline oscCommand cmd(std::string action, double value, std::string cueID = {}) {
    return oscCommand{std::move(action), value, std::move(cueID)};
}

using Received = std::pair<std::string, oscArgument>;

inline std::string show(const std::vector<Received>& rs) {
    std::string s;
    for (const auto& [address, v] : rs) {
        s += address + " ";
        if (auto d = std::get_if<double>(&v))
            s += std::to_string(*d);
        else
            s += "\"" + std::get<std::string>(v) + "\"";
        s += "\n";
    }
    return s;
}

// A controller: a UDP socket on a loopback address.
class Peer {
public:
    explicit Peer(net::IPv4 ip = net::IPv4(127, 0, 0, 1)) {
        auto s = net::UdpSocket::open(net::Endpoint{ip, 0});
        if (!s) {
            ADD_FAILURE() << s.error().message();
            return;
        }
        socket_ = std::move(*s);
        endpoint_ = *socket_.localEndpoint();
    }

    const net::Endpoint& endpoint() const { return endpoint_; }

    void send(const net::Endpoint& to, const std::vector<uint8_t>& bytes) {
        auto r = socket_.sendTo(bytes, to);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
    }

    // Reads datagrams until `count` have arrived (or the limit passes); each
    // must hold exactly one message with one argument.
    std::vector<Received> receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        std::vector<Received> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= Duration(0)) break;
            socket_.setReadDeadline(left);
            if (!readOne(out)) break;
        }
        return out;
    }

    // Whatever arrives within a short while: for checking that nothing came.
    std::vector<Received> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
        std::vector<Received> out;
        for (;;) {
            socket_.setReadDeadline(quiet);
            if (!readOne(out)) break;
        }
        return out;
    }

    // Reads until a message with this address arrives; everything read so far.
    std::vector<Received> receiveUntil(const std::string& address,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::vector<Received> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.empty() || out.back().first != address) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= Duration(0)) break;
            socket_.setReadDeadline(left);
            if (!readOne(out)) break;
        }
        return out;
    }

private:
    bool readOne(std::vector<Received>& out) {
        uint8_t buffer[4096];
        auto d = socket_.receiveFrom(buffer);
        if (!d) return false;
        auto m = decodeOSC(std::span<const uint8_t>(buffer, d->size));
        if (!m || m->size() != 1 || (*m)[0].Arguments.size() != 1) {
            ADD_FAILURE() << "feedback datagram is not one message with one argument";
            return true;
        }
        out.emplace_back((*m)[0].Address, (*m)[0].Arguments[0]);
        return true;
    }

    net::UdpSocket socket_;
    net::Endpoint endpoint_;
};

// The value received for an address (the first one), or none.
inline std::optional<oscArgument> valueOf(const std::vector<Received>& rs, const std::string& address) {
    for (const auto& [a, v] : rs) {
        if (a == address) return v;
    }
    return std::nullopt;
}

}  // namespace osctest
