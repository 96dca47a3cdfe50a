// The flash pulse: a held bump that sends the chosen fixtures' intensity to
// full while a controller keeps renewing its short lease.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/clock.hpp"

namespace lumivar::lighting {

struct flashPulse {
    std::string token;                         // the controller's pulse identity
    std::unordered_set<std::string> fixtures;  // lower-case fixture identities
    Instant started;
    Instant expires;  // active before this; zero when there is no lease

    // True when the pulse is active at now and holds the fixture.
    bool active(std::string_view fixtureID, Instant now) const;
    // The same with the identity already in lower case.
    bool activeLower(const std::string& lowerID, Instant now) const;
    void clear() { *this = flashPulse{}; }
};

}  // namespace lumivar::lighting
