// SIGINT and SIGTERM as a stop token, and the machine's host name.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace lumivar {

// Turns SIGINT and SIGTERM into a stop request.
//
// Construct it on the main thread before any other thread starts: it blocks
// both signals in the constructing thread, every thread started afterwards
// inherits that mask, and a waiter thread of its own receives them through a
// signalfd. Only one StopSignal should exist at a time. Destroy it on the
// thread that constructed it; the destructor stops the waiter and restores
// that thread's previous signal mask, so default delivery resumes.
//
// stop() requests a stop without a signal (tests, or a task that failed and
// wants the others to end); every waiter is woken either way.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Blocks until a stop is requested and the onStop callbacks have run.
    void wait();
    // Blocks at most d; true when a stop has been requested (as for wait).
    bool waitFor(Duration d);
    bool stopped() const;
    // Requests a stop. Safe from any thread, any number of times.
    void stop();
    // The signal that requested the stop (SIGINT or SIGTERM), 0 when none did.
    int signalNumber() const;
    // Runs fn once when the stop is requested (at once when it already was),
    // on the thread that requests it, before any waiter is released. fn must
    // not wait on this object.
    void onStop(std::function<void()> fn);

    // Whether the signal mask and the waiter thread were set up; when false a
    // signal keeps its default action, but stop() still works.
    bool installed() const { return installed_; }

private:
    void requestStop(int signal);
    void waiterLoop();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;   // a stop was requested
    bool released_ = false;  // ... and its callbacks have run
    int signal_ = 0;
    std::vector<std::function<void()>> callbacks_;

    bool installed_ = false;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    sigset_t oldMask_{};  // the constructing thread's previous mask
    std::thread waiter_;
};

// The machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace lumivar
