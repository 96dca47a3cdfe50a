/*
 * Reads the steady and system clocks into one Instant; shared hands every caller the same lazily
 * created SystemClock.
 */
#include "platform/clock.hpp"

namespace lumivar {

Instant SystemClock::now() const {
    return Instant{std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()),
                   std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch())};
}

std::shared_ptr<const Clock> SystemClock::shared() {
    static auto c = std::make_shared<SystemClock>();
    return c;
}

}  // namespace lumivar
