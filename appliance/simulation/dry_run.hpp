// The offline dry run: a short scripted scenario of show snapshots and output
// commands replayed without a socket, a data directory or a service. Every
// frame that real output would send is rendered and planned by the same code
// the lighting state service uses, built into the same ArtDmx packet the pump
// sends, and recorded as hexadecimal text beside a log of the commands.
//
// The run is all or nothing: the first failing command ends it with a
// numbered message ("command 3: stale snapshot revision") and no report.
// Nothing here keeps global state, takes a lock or reads a clock; rendering
// uses the zero time point and no playback clock, so a scenario always gives
// the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dmx/route.hpp"
#include "lighting/render/prepared.hpp"
#include "lighting/show/snapshot.hpp"
#include "output/routes.hpp"
#include "platform/error.hpp"
#include "simulation/canonical.hpp"

namespace lumivar::simulation {

using dmx::lightingRoute;

// Largest scenario file read; one byte more is refused.
inline constexpr size_t kMaxDryRunInput = 2u << 20;
inline constexpr size_t kMaxDryRunRoutes = 64;
inline constexpr size_t kMaxDryRunCommands = 64;

struct dryRunPacket {
    std::string Action;  // "preview" or "blackout"
    lightingRoute Route;
    uint64_t Revision = 0;  // of the snapshot in force
    uint8_t Sequence = 0;
    std::string PacketHex;  // the 530-byte ArtDmx packet, lower-case hex
    bool operator==(const dryRunPacket&) const = default;
};

struct dryRunEvent {
    std::string Action;   // "preview", "blackout", "release" or "stop"
    std::string RouteID;  // set for "release" only
    bool operator==(const dryRunEvent&) const = default;
};

struct dryRunReport {
    std::vector<dryRunPacket> CapturedPackets;
    std::vector<dryRunEvent> Events;
};

// {"mode":"offline-dry-run","outputEnabled":false,"physicalReady":false,
//  "capturedPackets":[..],"events":[..]} as one compact document without a
// line end; both lists are [] when empty.
std::string encodeDryRunReport(const dryRunReport& r);

struct dryRunCommand {
    std::string Action;
    std::optional<lighting::lightingSnapshot> Snapshot;
    std::string RouteID;
};

struct dryRunScenario {
    std::vector<lightingRoute> Routes;
    std::vector<dryRunCommand> Commands;
};

// Strict decoding of a scenario text: one JSON object (keys matched ignoring
// letter case, unknown or repeated keys refused, nothing but white space
// after it) with "schema" 1, a "routes" list that is present and not null,
// and 1 to 64 "commands"; routes and snapshots go through their own strict
// decoders, and null stands for an absent snapshot or route identity. Every
// failure is "invalid dry-run scenario".
Result<dryRunScenario> decodeDryRunScenario(std::string_view text);

// The runner's state. Create it with newLightingDryRun.
class lightingDryRun {
public:
    // The routes are checked as every consumer of routes checks them (at most
    // 64); the private-network rule of real output does not apply offline.
    static Result<lightingDryRun> create(std::vector<lightingRoute> routes);

    Err preview(const lighting::lightingSnapshot& snapshot);
    Err blackout();
    Err release(std::string_view routeID);
    void stop();

    const dryRunReport& report() const { return report_; }
    dryRunReport takeReport() { return std::move(report_); }

private:
    explicit lightingDryRun(std::vector<lightingRoute> routes) : routes_(std::move(routes)) {}
    Result<std::vector<output::plannedLightingFrame>> plan(std::string_view patch, lighting::renderCache& cache) const;
    Err capture(const std::vector<output::plannedLightingFrame>& frames, std::string_view action);

    std::vector<lightingRoute> routes_;
    std::set<std::string> released_;
    std::map<std::string, uint8_t> sequences_;
    std::optional<lighting::lightingSnapshot> snapshot_;
    std::string canonicalPatch_;
    bool stopped_ = false;
    dryRunReport report_;
    // Repeated previews of one show and repeated blackouts of the kept one
    // validate and decode their document once; the dark document is made
    // once per kept snapshot.
    std::unique_ptr<lighting::renderCache> previewCache_ = std::make_unique<lighting::renderCache>();
    std::unique_ptr<lighting::renderCache> darkCache_ = std::make_unique<lighting::renderCache>();
    std::optional<std::string> darkPatch_;
};

inline Result<lightingDryRun> newLightingDryRun(std::vector<lightingRoute> routes) {
    return lightingDryRun::create(std::move(routes));
}

// Runs a decoded scenario's commands in order, numbered from 1.
Result<dryRunReport> runDryRunScenario(const dryRunScenario& scenario);

// The whole dry run over a scenario text (at most kMaxDryRunInput bytes).
Result<dryRunReport> simulateLightingText(std::string_view text);

// The whole dry run over a file descriptor: reads at most kMaxDryRunInput + 1
// bytes ("dry-run input exceeds 2 MiB" when there are more), then as above.
Result<dryRunReport> simulateLighting(int fd);

}  // namespace lumivar::simulation
