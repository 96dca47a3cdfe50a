/*
 * Turns SIGINT and SIGTERM into a one-time stop request. The constructor blocks both signals and a
 * waiter thread reads them from a signalfd. requestStop marks the stop once, runs the onStop
 * callbacks outside the lock, then sets released_ and wakes wait and waitFor. The destructor wakes
 * the waiter through an eventfd, joins it, drains pending signals and restores the old mask.
 */
#include "platform/signals.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace lumivar {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignal::StopSignal() {
    sigset_t set = stopSignals();
    // The signals must be blocked for the signalfd to receive them. If blocking fails, nothing
    // else is set up and installed_ stays false.
    if (pthread_sigmask(SIG_BLOCK, &set, &oldMask_) != 0) return;
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || wakeFd_ < 0) {
        if (signalFd_ >= 0) ::close(signalFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        signalFd_ = wakeFd_ = -1;
        // Removes the block so the signals keep their default action when no waiter can read them.
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        return;
    }
    installed_ = true;
    waiter_ = std::thread([this] { waiterLoop(); });
}

StopSignal::~StopSignal() {
    if (!installed_) return;
    uint64_t one = 1;
    // Any nonzero eventfd count makes the waiter's poll report wakeFd, and the waiter then
    // returns.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {}
    waiter_.join();
    // Signals that arrived while the token was in place were meant for it:
    // consume them rather than let them end the process once unblocked.
    signalfd_siginfo info;
    while (::read(signalFd_, &info, sizeof info) > 0) {}
    ::close(signalFd_);
    ::close(wakeFd_);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

void StopSignal::waiterLoop() {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            // The signalfd is non-blocking, so this loop drains every queued signal. Only the
            // first signal's number is kept, because requestStop ignores later calls.
            while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                requestStop(static_cast<int>(info.ssi_signo));
        }
        if (fds[1].revents != 0) return;  // destructor
    }
}

void StopSignal::requestStop(int signal) {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (stopped_) return;
        stopped_ = true;
        signal_ = signal;
        // Swapping the callbacks out lets them run without the lock held, so a callback may call
        // stopped() or stop() without deadlock.
        run.swap(callbacks_);
    }
    // Waiters are released only after the callbacks ran, so whoever returns
    // from wait() sees their effects.
    for (auto& fn : run) fn();
    {
        std::lock_guard<std::mutex> l(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

void StopSignal::stop() { requestStop(0); }

bool StopSignal::stopped() const {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
}

int StopSignal::signalNumber() const {
    std::lock_guard<std::mutex> l(mu_);
    return signal_;
}

void StopSignal::wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return released_; });
}

bool StopSignal::waitFor(Duration d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return released_; });
}

void StopSignal::onStop(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!stopped_) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

std::string hostName() {
    // gethostname is given one byte less than the buffer holds, so the last zero byte always
    // terminates the string, even when the name was truncated.
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return std::string(buf);
}

}  // namespace lumivar
