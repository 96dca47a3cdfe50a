// One-shot timers for the lighting store's live state (the performance lease,
// the follow timer). A callback runs on the timer service's own thread and
// must take the store's lock itself and check that it still belongs to the
// current session or generation: stopping a timer only keeps it from firing
// when it has not started running yet.
//
// The service uses real timers on a background thread. Tests use
// manualTimers, whose deadlines live on a ManualClock and which fire only
// when the test moves that clock on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace lumivar::lighting {

// A pending one-shot timer.
class oneShotTimer {
public:
    virtual ~oneShotTimer() = default;
    // Keeps the timer from firing. Never waits for a callback that is already
    // running, so it may be called with the store's lock held.
    virtual void stop() = 0;
};

class timerService {
public:
    virtual ~timerService() = default;
    // The clock the deadlines are measured on.
    virtual Instant now() const = 0;
    // Runs fn once, delay from now, unless the timer is stopped first.
    virtual std::shared_ptr<oneShotTimer> after(Duration delay, std::function<void()> fn) = 0;
    // Stops every pending timer and waits for a running callback to finish;
    // later timers never fire. Must not be called from a callback or with a
    // lock held that a callback takes.
    virtual void shutdown() = 0;
};

namespace detail {
struct timerEntry;
}

// Real timers on the monotonic clock, served by one background thread that
// starts with the first timer.
class threadTimers final : public timerService {
public:
    threadTimers() = default;
    ~threadTimers() override;
    Instant now() const override;
    std::shared_ptr<oneShotTimer> after(Duration delay, std::function<void()> fn) override;
    void shutdown() override;

private:
    void loop();
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<detail::timerEntry>> pending_;
    std::thread thread_;
    uint64_t order_ = 0;
    bool closed_ = false;
};

// Timers on a manual clock that fire only when the test says so.
class manualTimers final : public timerService {
public:
    explicit manualTimers(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    Instant now() const override { return clock_->now(); }
    std::shared_ptr<oneShotTimer> after(Duration delay, std::function<void()> fn) override;
    void shutdown() override;

    // Fires, in deadline order, every timer whose deadline is not after the
    // clock's present reading (including timers that those callbacks start).
    // Answers how many fired.
    int fireDue();
    // Moves the clock forward by d in steps: to each deadline that falls
    // within d in turn, firing the timers due there, then to the end.
    int advance(Duration d);
    // Timers started and not yet fired or stopped.
    size_t pending() const;
    // The earliest pending deadline, if any.
    std::optional<Instant> nextDeadline() const;

private:
    std::shared_ptr<detail::timerEntry> takeDue(Instant at);
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<detail::timerEntry>> pending_;
    uint64_t order_ = 0;
    bool closed_ = false;
};

}  // namespace lumivar::lighting
