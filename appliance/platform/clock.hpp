// Time for every time-dependent rule. An Instant carries a monotonic reading,
// used for every difference (leases, fades, effect phases, timers), and the
// wall-clock reading, used only where a document or a peer carries Unix time
// (timeline transports, RFC 3339 texts). Tests inject a ManualClock that moves
// both together, so nothing in a test ever sleeps to let time pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace lumivar {

using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Instant {
    Duration mono{0};  // monotonic clock reading
    Duration wall{0};  // nanoseconds since the Unix epoch

    // The zero instant stands for "not set" where a record needs one.
    bool isZero() const { return mono.count() == 0 && wall.count() == 0; }

    Duration operator-(const Instant& o) const { return mono - o.mono; }
    Instant operator+(Duration d) const { return Instant{mono + d, wall + d}; }
    Instant operator-(Duration d) const { return Instant{mono - d, wall - d}; }
    bool operator<(const Instant& o) const { return mono < o.mono; }
    bool operator<=(const Instant& o) const { return mono <= o.mono; }
    bool operator>(const Instant& o) const { return mono > o.mono; }
    bool operator>=(const Instant& o) const { return mono >= o.mono; }
    bool operator==(const Instant& o) const { return mono == o.mono && wall == o.wall; }

    int64_t unixMillis() const { return std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(); }
    // The instant whose wall reading is the given Unix milliseconds, on the
    // same monotonic timeline as this one.
    Instant atUnixMillis(int64_t ms) const {
        Duration target = std::chrono::milliseconds(ms);
        return *this + (target - wall);
    }
};

// Seconds with fractions of a duration.
inline double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
    static std::shared_ptr<const Clock> shared();
};

// A clock that only moves when told to. Safe to share between threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = defaultStart()) : now_(start) {}
    Instant now() const override {
        std::lock_guard<std::mutex> l(mu_);
        return now_;
    }
    void advance(Duration d) {
        std::lock_guard<std::mutex> l(mu_);
        now_ = now_ + d;
    }
    void set(Instant t) {
        std::lock_guard<std::mutex> l(mu_);
        now_ = t;
    }
    // 2026-01-01T00:00:00Z, monotonic reading 1000 s: far from zero so that
    // nothing in a test is mistaken for an unset instant.
    static Instant defaultStart() { return Instant{std::chrono::seconds(1000), std::chrono::seconds(1767225600)}; }

private:
    mutable std::mutex mu_;
    Instant now_;
};

}  // namespace lumivar
