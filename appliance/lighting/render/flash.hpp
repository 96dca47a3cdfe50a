// The flash pulse: a held bump that sends the chosen fixtures' intensity to
// full while a controller keeps renewing its short lease.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::lighting {

inline constexpr Duration kFlashLease = std::chrono::milliseconds(750);
inline constexpr Duration kFlashLimit = std::chrono::seconds(10);

// A controller's request on its pulse: "begin" (with the fixtures), "renew"
// or "end".
struct flashCommand {
    std::string deviceID;  // "deviceId"
    std::string token;     // the controller's pulse identity, a UUID
    std::string action;
    std::vector<std::string> fixtureIDs;
};

// What the store's rules made of a flash command; flashStatus maps each
// outcome to its HTTP status. Refusals carry their final message.
enum class flashOutcome {
    accepted,
    invalidCommand,  // unreadable body
    wrongDevice,
    inhibited,  // blackout or unconfirmed storage (an end still passes)
    refused,    // the pulse's own rules (update's message)
};

struct flashResult {
    flashOutcome outcome;
    std::string message;  // empty when accepted
};

int flashStatus(flashOutcome outcome);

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

    // Applies a command at now; begin selects fixtures of the patch. A begin
    // or renewal holds the pulse for 750 ms, never beyond 10 s from the begin.
    Err update(Instant now, std::string_view patch, const flashCommand& command);
};

}  // namespace lumivar::lighting
