/*
 * Checks StopSignal and hostName. While a StopSignal is installed, SIGTERM and SIGINT are blocked
 * and turned into a one-time stop that records the first signal and runs callbacks once. stop()
 * from any thread wakes all waiters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "platform/signals.hpp"
#include "platform/unicode.hpp"

using namespace lumivar;

namespace {

// Passing a null new set only reads the calling thread's current mask.
bool blockedHere(int sig) {
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, sig) == 1;
}

// A real SIGTERM to the process stops the token instead of ending the
// process; the mask is restored afterwards.
TEST(StopSignal, TurnsATerminationSignalIntoAStop) {
    ASSERT_FALSE(blockedHere(SIGTERM));
    {
        StopSignal stop;
        ASSERT_TRUE(stop.installed());
        EXPECT_TRUE(blockedHere(SIGTERM));
        EXPECT_TRUE(blockedHere(SIGINT));
        std::atomic<int> callbacks{0};
        stop.onStop([&] { ++callbacks; });
        EXPECT_FALSE(stop.stopped());
        EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(0)));

        // The signal goes to the whole process; since it is blocked, it is turned into a stop
        // instead of ending the process.
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(stop.waitFor(std::chrono::seconds(10)));
        EXPECT_TRUE(stop.stopped());
        EXPECT_EQ(stop.signalNumber(), SIGTERM);
        EXPECT_EQ(callbacks.load(), 1);

        // A second signal is absorbed too; the callbacks ran once.
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        // Neither the later SIGINT nor stop() reruns callbacks or changes the recorded first
        // signal.
        stop.stop();
        EXPECT_EQ(callbacks.load(), 1);
        EXPECT_EQ(stop.signalNumber(), SIGTERM);
    }
    EXPECT_FALSE(blockedHere(SIGTERM));
    EXPECT_FALSE(blockedHere(SIGINT));
}

TEST(StopSignal, StopFromAnotherTaskWakesEveryWaiter) {
    StopSignal stop;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            stop.wait();
            ++woken;
        });
    std::thread stopper([&] { stop.stop(); });
    stopper.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    // A stop without a signal records 0.
    EXPECT_EQ(stop.signalNumber(), 0);

    bool late = false;
    stop.onStop([&] { late = true; });
    EXPECT_TRUE(late) << "a callback added after the stop runs at once";
}

TEST(HostName, MatchesTheKernel) {
    std::ifstream f("/proc/sys/kernel/hostname");
    std::string kernel;
    std::getline(f, kernel);
    // getline drops the newline, and trimSpace removes any surrounding spaces before the compare.
    EXPECT_EQ(hostName(), std::string(text::trimSpace(kernel)));
}

}  // namespace
