// Scheduling priority of the calling thread, for work that must keep its
// cadence while the rest of the process is busy (the output pump, the poll it
// depends on). Raising is best effort: where the system does not permit it
// (no privilege, a container without the capability) the thread keeps its
// priority and nothing is reported; callers never depend on it.
#pragma once

namespace lumivar::sched {

// Moves the calling thread to the lowest real-time priority (round-robin,
// above every ordinary thread), or failing that to nice -10. Stays in force
// for the thread's life.
void raiseThreadPriority();

// Raises the calling thread's priority as above for the object's scope and
// puts back what it had.
class raisedPriority {
public:
    raisedPriority();
    ~raisedPriority();
    raisedPriority(const raisedPriority&) = delete;
    raisedPriority& operator=(const raisedPriority&) = delete;

private:
    int policy_ = 0;
    int priority_ = 0;
    int nice_ = 0;
    bool realtime_ = false;  // the raise to real time took effect
    bool niced_ = false;     // the fallback raise took effect
};

}  // namespace lumivar::sched
