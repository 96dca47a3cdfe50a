// The one-shot timers behind the live state: manual timers fire in deadline
// order as the test moves the clock (including timers their callbacks
// start), stopped timers never fire, and real timers fire on their own thread
// and let shutdown wait for a running callback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lighting/timers.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::lighting;
using std::chrono::milliseconds;

TEST(Timers, ManualTimersFollowTheClock) {
    auto clock = std::make_shared<ManualClock>();
    manualTimers timers(clock);
    const Instant start = clock->now();
    std::vector<std::pair<std::string, Duration>> fired;
    auto record = [&](std::string name) { return [&, name] { fired.emplace_back(name, clock->now() - start); }; };
    timers.after(milliseconds(300), record("late"));
    auto stopped = timers.after(milliseconds(100), record("stopped"));
    timers.after(milliseconds(200), [&] {
        fired.emplace_back("chain", clock->now() - start);
        timers.after(milliseconds(50), record("chained"));  // due at 250 ms, before "late"
    });
    stopped->stop();
    EXPECT_EQ(timers.pending(), 2u);
    EXPECT_EQ(timers.fireDue(), 0);
    EXPECT_EQ(timers.advance(milliseconds(199)), 0);
    EXPECT_EQ(timers.advance(milliseconds(1000)), 3);
    const std::vector<std::pair<std::string, Duration>> expected = {
        {"chain", milliseconds(200)}, {"chained", milliseconds(250)}, {"late", milliseconds(300)}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock->now() - start, milliseconds(1199));
    timers.shutdown();
    timers.after(milliseconds(1), record("after shutdown"));
    EXPECT_EQ(timers.advance(milliseconds(10)), 0);
}

TEST(Timers, RealTimersFireOnTheirThreadAndShutdownWaits) {
    threadTimers timers;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> fired;
    auto note = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> l(mu);
            fired.push_back(n);
            cv.notify_all();
        };
    };
    const auto begun = std::chrono::steady_clock::now();
    timers.after(milliseconds(40), note(2));
    timers.after(milliseconds(20), note(1));
    timers.after(milliseconds(30), note(99))->stop();
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return fired.size() == 2; }));
        EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begun, milliseconds(40));

    // A callback that is running when shutdown comes is waited for.
    std::atomic<bool> entered{false}, finished{false};
    timers.after(milliseconds(0), [&] {
        entered = true;
        std::this_thread::sleep_for(milliseconds(50));
        finished = true;
    });
    while (!entered) std::this_thread::sleep_for(milliseconds(1));
    timers.shutdown();
    EXPECT_TRUE(finished);
}

}  // namespace
