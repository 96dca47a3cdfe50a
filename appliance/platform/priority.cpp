/*
 * Raises the calling thread's scheduling priority to the lowest round-robin real-time level, or
 * else to a fixed nice value. raiseThreadPriority leaves the raise in place. raisedPriority
 * records the old settings in its constructor, and its destructor restores only the change that
 * took effect, on the calling thread.
 */
#include "platform/priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace lumivar::sched {
namespace {

constexpr int kFallbackNice = -10;

bool toRealtime() {
    sched_param p{};
    p.sched_priority = ::sched_get_priority_min(SCHED_RR);
    return ::pthread_setschedparam(::pthread_self(), SCHED_RR, &p) == 0;
}

// The kernel thread id, so that the PRIO_PROCESS calls below change this thread's nice value
// alone.
pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

void raiseThreadPriority() {
    if (toRealtime()) return;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(threadID()), kFallbackNice);
}

raisedPriority::raisedPriority() {
    sched_param p{};
    if (::pthread_getschedparam(::pthread_self(), &policy_, &p) != 0) return;
    priority_ = p.sched_priority;
    if (policy_ == SCHED_RR || policy_ == SCHED_FIFO) return;  // already raised
    realtime_ = toRealtime();
    if (realtime_) return;
    errno = 0;
    nice_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadID()));
    // getpriority can legitimately return -1, so errno is what tells failure apart. A thread
    // already at -10 or lower is left as it is.
    if (errno != 0 || nice_ <= kFallbackNice) return;
    niced_ = ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadID()), kFallbackNice) == 0;
}

raisedPriority::~raisedPriority() {
    if (realtime_) {
        sched_param p{};
        p.sched_priority = priority_;
        (void)::pthread_setschedparam(::pthread_self(), policy_, &p);
    }
    if (niced_) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(threadID()), nice_);
}

}  // namespace lumivar::sched
