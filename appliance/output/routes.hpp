// Output routes (which desk universe goes to which Art-Net node and port
// address), their checks and file, frame planning, and the JSON documents the
// output control, the pump poll and the pump exchange.
//
// Everything here is pure: no lock, no clock, no socket. The lighting store
// calls these functions under its own lock; the pump decodes what the store
// answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dmx/frame.hpp"
#include "dmx/route.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::output {

using dmx::dmxSlots;
using dmx::lightingFrame;
using dmx::lightingOverlap;
using dmx::lightingRoute;

inline constexpr size_t kMaxOutputRoutes = 64;
// The header that carries the pump's epoch on every poll.
inline constexpr const char* kPumpHeader = "X-Lumivar-Pump";

// One route's frame as handed to the pump: the route and its 512 slots.
struct plannedLightingFrame {
    lightingRoute Route;
    dmxSlots Slots{};
    bool operator==(const plannedLightingFrame&) const = default;
};

// ---------------------------------------------------------------------------
// Routes

// Decodes one route from JSON text: the text must be a JSON object ("invalid
// route"), each of "id", "universe", "destination" and "portAddress" must be
// present with exactly that spelling and not null ("route requires explicit
// id", ...), and no other key is allowed ("unknown field \"x\""). Ranges are
// not checked here; see validateLightingRoutes.
Err UnmarshalJSON(std::string_view data, lightingRoute& out);
// The same for a value inside an already parsed document.
Err decodeLightingRoute(json::Value v, lightingRoute& out);

// {"id":..,"universe":..,"destination":..,"portAddress":..}
void writeRoute(json::Writer& w, const lightingRoute& r);
void writeRoutes(json::Writer& w, const std::vector<lightingRoute>& routes);

// The checks every consumer of routes applies; the first failure is reported.
Err validateLightingRoutes(const std::vector<lightingRoute>& routes);
// The stricter checks for routes that may drive real nodes: at most 64, and
// private IPv4 destinations only.
Err validateOutputRoutes(const std::vector<lightingRoute>& routes);

// The routes file: a JSON array with two-space indentation and no trailing
// newline. An empty list is written as "[]", never as null.
std::string encodeRoutesFile(const std::vector<lightingRoute>& routes);

// Reads <directory>/routes.json. A missing file gives no routes. A file that
// does not decode as a list of routes gives "invalid saved output routes;
// refusing replacement"; routes that fail validateOutputRoutes give its error.
Result<std::vector<lightingRoute>> loadOutputRoutes(const std::string& directory);

// One planned frame per route, in route order: the slots of the first
// rendered frame of the route's universe, or 512 zeros when none was
// rendered. Fails when the routes are invalid or a routed universe has a slot
// that several fixtures write.
Result<std::vector<plannedLightingFrame>> planLightingFrames(const std::vector<lightingFrame>& frames,
                                                             const std::vector<lightingOverlap>& overlaps,
                                                             const std::vector<lightingRoute>& routes);

// ---------------------------------------------------------------------------
// Documents

// Body of a POST to the output control.
struct outputCommand {
    std::string DeviceID;               // "deviceId"
    std::string Action;                 // "action"
    std::vector<lightingRoute> Routes;  // "routes", left out when empty
    bool operator==(const outputCommand&) const = default;
};

// Exactly one JSON object with no keys other than "deviceId", "action" and
// "routes" (each route decoded as by decodeLightingRoute), followed only by
// white space. A null "routes" is an empty list. Any failure is an error; the
// caller answers 400 "Invalid output command" whatever it says.
Result<outputCommand> decodeOutputCommand(std::string_view body);
std::string encodeOutputCommand(const outputCommand& c);

// Answer of the output control.
struct outputStatus {
    std::string Inhibited;  // why arming is not possible now; left out when empty
    bool Armed = false;
    bool Blackout = false;
    std::vector<lightingRoute> Routes;
    std::string DeviceID;
    uint64_t Revision = 0;
};

// {"inhibited":..,"armed":..,"blackout":..,"routes":[..],"deviceId":..,"revision":..}
// as one compact document, without a line end.
std::string encodeOutputStatus(const outputStatus& s);

// Answer of the pump poll.
struct pumpFrames {
    bool Armed = false;
    bool Blackout = false;
    std::vector<plannedLightingFrame> Frames;
    bool operator==(const pumpFrames&) const = default;
};

// {"armed":..,"blackout":..,"frames":[{"route":{..},"slots":[..]},..]} as one
// compact document, without a line end. "frames" is [] when there are none.
std::string encodePumpFrames(const pumpFrames& f);
void writePlannedFrame(json::Writer& w, const plannedLightingFrame& f);

// Decodes the pump poll's answer: one JSON object; unknown keys are ignored
// except inside a route, which decodes strictly. Each frame must carry exactly
// 512 integer slots, of which the low 8 bits are kept.
Result<pumpFrames> decodePumpFrames(std::string_view body);

// The compact form of the same answer, for a pump that asks for it with
// "Accept" set to kCompactFramesType; the JSON form stays the default. All
// numbers little-endian:
//
//   "LVF1", flags (1 byte: 1 armed, 2 blackout), frame count (2 bytes), then
//   per frame: route ID length (2) and bytes, universe (4, signed), the
//   destination's length (1) and bytes, port address (2), 512 slot bytes.
//
// The encoder answers nothing when a route does not fit those sizes (then
// the JSON form serves); the decoder takes exactly that and nothing after it.
inline constexpr const char* kCompactFramesType = "application/x-lumivar-frames";
std::optional<std::string> encodePumpFramesCompact(const pumpFrames& f);
Result<pumpFrames> decodePumpFramesCompact(std::string_view body);

// Tags the pump poll's answers for the compact form's "ETag": consecutive
// equal answers (flags, routes and slots) share a tag, and each change gets a
// new one. A tag is the instance text and a counter, so a pump that kept an
// answer of another instance (a restarted state service) never matches. A
// poll whose "If-None-Match" names the tag of the current answer is answered
// 304 without a body: the pump already holds exactly these frames.
class pumpAnswerTags {
public:
    explicit pumpAnswerTags(std::string instance) : instance_(std::move(instance)) {}
    // The quoted tag of answer.
    std::string tagFor(const pumpFrames& answer);

private:
    std::string instance_;
    uint64_t generation_ = 0;
    std::optional<pumpFrames> last_;
};

}  // namespace lumivar::output
