/*
 * Keeps one-shot timers as shared entries in an unsorted list and picks the next one by deadline,
 * then by start order. threadTimers serves the list from a single thread, started with the first
 * timer, that sleeps until the earliest deadline and wakes early when a timer is added or the
 * service shuts down. manualTimers holds the same entries but fires them only when fireDue or
 * advance is called, moving its ManualClock. Stopping a timer only sets a flag on the entry that
 * the handle shares with the list, and stopped entries are swept out later.
 */
#include "lighting/timers.hpp"

#include <algorithm>
#include <atomic>

namespace lumivar::lighting {

namespace detail {

// Shared by the service's list and the caller's handle; stopped is atomic because a handle sets it
// without taking the service's lock.
struct timerEntry {
    Instant deadline;
    uint64_t order = 0;  // start order, to fire equal deadlines first come first
    std::function<void()> fn;
    std::atomic<bool> stopped{false};
};

}  // namespace detail

namespace {

using detail::timerEntry;

class entryHandle final : public oneShotTimer {
public:
    explicit entryHandle(std::shared_ptr<timerEntry> e) : entry_(std::move(e)) {}
    // Only sets the flag, taking no lock, so it never waits on a running callback; an entry
    // already taken for firing still runs.
    void stop() override { entry_->stopped = true; }

private:
    std::shared_ptr<timerEntry> entry_;
};

// Ties on the monotonic deadline go to the lower start order: two timers due at the same instant
// with order 3 and 5 fire 3 first.
bool earlier(const std::shared_ptr<timerEntry>& a, const std::shared_ptr<timerEntry>& b) {
    if (a->deadline.mono != b->deadline.mono) return a->deadline.mono < b->deadline.mono;
    return a->order < b->order;
}

void dropStopped(std::vector<std::shared_ptr<timerEntry>>& pending) {
    std::erase_if(pending, [](const auto& e) { return e->stopped.load(); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Real timers

threadTimers::~threadTimers() { shutdown(); }

Instant threadTimers::now() const { return SystemClock::shared()->now(); }

// The deadline is fixed before the lock is taken. After shutdown the caller still gets a handle,
// but to an entry that is stopped and never queued.
std::shared_ptr<oneShotTimer> threadTimers::after(Duration delay, std::function<void()> fn) {
    auto e = std::make_shared<timerEntry>();
    e->deadline = now() + delay;
    e->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) {
            e->stopped = true;
            return std::make_shared<entryHandle>(e);
        }
        e->order = order_++;
        pending_.push_back(e);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
    return std::make_shared<entryHandle>(e);
}

void threadTimers::loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!closed_) {
        dropStopped(pending_);
        if (pending_.empty()) {
            cv_.wait(l);
            continue;
        }
        auto first = std::min_element(pending_.begin(), pending_.end(), earlier);
        const Instant deadline = (*first)->deadline;
        if (now() < deadline) {
            // A new, earlier timer or a stop wakes the wait early; the loop
            // then looks again.
            cv_.wait_until(l, std::chrono::steady_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline.mono)));
            continue;
        }
        std::shared_ptr<timerEntry> due = *first;
        pending_.erase(first);
        // stop can set the flag at any moment, even during the wait above, so the entry is checked
        // again once it is out of the list.
        if (due->stopped) continue;
        // The callback runs without mu_, so it may start new timers through after, and shutdown
        // can take the lock meanwhile.
        l.unlock();
        due->fn();
        due->fn = nullptr;  // let go of what the callback holds
        l.lock();
    }
}

// The thread is moved out under the lock and joined outside it, since the loop needs mu_ to see
// closed_ and return; with thread_ empty and closed_ set, after never starts it again.
void threadTimers::shutdown() {
    std::thread t;
    {
        std::lock_guard<std::mutex> l(mu_);
        closed_ = true;
        for (auto& e : pending_) e->stopped = true;
        pending_.clear();
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
}

// ---------------------------------------------------------------------------
// Manual timers

std::shared_ptr<oneShotTimer> manualTimers::after(Duration delay, std::function<void()> fn) {
    auto e = std::make_shared<timerEntry>();
    e->deadline = clock_->now() + delay;
    e->fn = std::move(fn);
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
        e->stopped = true;
    } else {
        // Each start sweeps out stopped entries so the list does not keep them forever.
        dropStopped(pending_);
        e->order = order_++;
        pending_.push_back(e);
    }
    return std::make_shared<entryHandle>(e);
}

void manualTimers::shutdown() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    for (auto& e : pending_) e->stopped = true;
    pending_.clear();
}

// The due entry is removed under the lock and returned, so fireDue runs its callback with the lock
// released.
std::shared_ptr<timerEntry> manualTimers::takeDue(Instant at) {
    std::lock_guard<std::mutex> l(mu_);
    dropStopped(pending_);
    if (pending_.empty()) return nullptr;
    auto first = std::min_element(pending_.begin(), pending_.end(), earlier);
    if ((*first)->deadline > at) return nullptr;
    auto due = *first;
    pending_.erase(first);
    return due;
}

int manualTimers::fireDue() {
    int fired = 0;
    // The clock is read afresh on each pass, so a timer started by a callback with no delay fires
    // in the same call.
    while (auto due = takeDue(clock_->now())) {
        if (due->stopped) continue;
        due->fn();
        ++fired;
    }
    return fired;
}

// With the clock at 0, d of 10s and timers at 3s and 7s: the clock moves to 3s and fires, then to
// 7s and fires, then to 10s, answering 2.
int manualTimers::advance(Duration d) {
    const Instant end = clock_->now() + d;
    int fired = 0;
    for (;;) {
        auto next = nextDeadline();
        if (!next || *next > end) break;
        // A deadline already behind the clock fires without moving the clock back.
        if (*next > clock_->now()) clock_->advance(*next - clock_->now());
        fired += fireDue();
    }
    if (end > clock_->now()) clock_->advance(end - clock_->now());
    return fired;
}

size_t manualTimers::pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<size_t>(
        std::count_if(pending_.begin(), pending_.end(), [](const auto& e) { return !e->stopped.load(); }));
}

std::optional<Instant> manualTimers::nextDeadline() const {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<Instant> best;
    for (const auto& e : pending_)
        if (!e->stopped && (!best || e->deadline < *best)) best = e->deadline;
    return best;
}

}  // namespace lumivar::lighting
