// Live gestures: one controller streams level changes into a working copy of
// the show, which is rendered live and saved once when the gesture ends (or
// when its 2 s lease runs out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dmx/route.hpp"
#include "lighting/render/prepared.hpp"
#include "lighting/timers.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::lighting {

inline constexpr Duration kPerformanceLease = std::chrono::seconds(2);
inline constexpr size_t kMaxPerformanceBody = 131072;
inline constexpr size_t kMaxPerformanceValues = 1024;

// One level of a gesture. Kinds: the grand master (attribute "master", no
// identities), a fixture control (fixtureID and a channel attribute) and an
// effect control (effectID and "rateScale" or "depthScale").
struct performanceValue {
    std::string fixtureID;
    std::string effectID;
    std::string attribute;
    double value = 0;
};

// The running gesture (the store's `performance`).
struct performanceSession {
    std::string token;      // 64 lower-case hexadecimal characters
    uint64_t sequence = 0;  // the last accepted command; 0 after begin
    std::string patch;      // the working copy of the show document
    Instant expires;        // the session ends when the store's clock reaches it
    std::shared_ptr<oneShotTimer> timer;
    bool changed = false;  // values were applied; the working copy must be saved
    uint64_t serial = 0;   // tells this session apart from later ones for its timer
    // Levels taken by the quick path and not yet written into `patch` (one
    // entry per control, the last value kept), and the prepared form of the
    // working copy including them; null when a change went through the text.
    std::vector<performanceValue> pending;
    std::shared_ptr<const preparedPatch> live;
    // The armed-output check of the working copy against the saved show for
    // those routes. Levels never change a footprint, so it holds for every
    // quick move until one of the three changes.
    struct armedCheck {
        std::string saved;
        std::string working;
        std::vector<dmx::lightingRoute> routes;
        Err verdict;
    };
    std::optional<armedCheck> armed;
};

struct performanceCommand {
    std::string deviceID;   // "deviceId"
    std::string action;     // "begin", "move" or "end"
    uint64_t revision = 0;  // begin: the saved revision the controller loaded
    std::string token;
    uint64_t sequence = 0;
    std::vector<performanceValue> values;
};

// What the rules made of a performance command, before anything is answered.
// Every refusal carries its final message; performanceStatus maps each
// outcome to its HTTP status.
enum class performanceOutcome {
    continuing,          // begun, or moved: the session runs on
    finished,            // ended (and saved when it changed)
    invalidCommand,      // unreadable, or too many values
    wrongDevice,         // names another device
    saveFailed,          // a save of the working copy failed (the save's message)
    lookUnsaved,         // storage has not confirmed the last look
    busy,                // begin while another controller performs, or on a changed show
    sessionUnavailable,  // no random token for a new session
    superseded,          // not the running session, or not after its last command
    unknownAction,
    valuesRefused,  // applying or validating the values failed (their message)
    armedPatch,     // the change would move a routed fixture while armed
};

struct performanceResult {
    performanceOutcome outcome;
    std::string message;  // empty for continuing and finished
};

int performanceStatus(performanceOutcome outcome);

// Strict decoding of a request body: one JSON object, keys matched ignoring
// letter case, unknown keys refused (also inside values), nothing after the
// object but white space.
Result<performanceCommand> decodePerformanceCommand(std::string_view body);

// Applies the values to a show document and validates the result. The
// members of every object the change re-encodes (the document, its fixtures
// and effects) come out in ascending key order.
Result<std::string> applyPerformanceValues(std::string_view patch, const std::vector<performanceValue>& values);

}  // namespace lumivar::lighting
