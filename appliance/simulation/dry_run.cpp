/*
 * Decodes a JSON dry-run scenario, replays its commands against a lightingDryRun, and encodes the
 * report. Text from a descriptor or a string goes through decodeDryRunScenario, then
 * runDryRunScenario builds the runner from the routes and feeds it each command through
 * runCommand. preview keeps the latest snapshot, blackout renders a darkened copy of it, release
 * removes a route from later plans, and stop makes later previews, blackouts and releases fail.
 * Each preview and blackout plans frames and turns them into ArtDmx packets in capture, which
 * keeps one sequence counter per route ID for the whole run.
 */
#include "simulation/dry_run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unistd.h>

#include "artnet/packet.hpp"
#include "lighting/render/render.hpp"
#include "platform/crypto.hpp"
#include "platform/json_decode.hpp"

namespace lumivar::simulation {

namespace {

// This is 2^53 - 1, the largest integer a double holds exactly; a snapshot revision above it is
// refused.
constexpr uint64_t kMaxBrowserInteger = 9007199254740991ull;
constexpr const char* kInvalidScenario = "invalid dry-run scenario";

// Each byte becomes two lower-case digits, high nibble first: 0xA5 gives "a5", so a 530-byte
// packet gives 1060 characters.
std::string hexOf(const artnet::DMXPacketBytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

void writeEvent(json::Writer& w, const dryRunEvent& e) {
    w.beginObject();
    w.key("action").string(e.Action);
    // routeID is written only when it is set, so preview, blackout and stop events carry only an
    // action.
    if (!e.RouteID.empty()) w.key("routeID").string(e.RouteID);
    w.endObject();
}

void writePacket(json::Writer& w, const dryRunPacket& p) {
    w.beginObject();
    w.key("action").string(p.Action);
    w.key("route");
    output::writeRoute(w, p.Route);
    w.key("revision").unsignedInteger(p.Revision);
    w.key("sequence").integer(p.Sequence);
    w.key("packetHex").string(p.PacketHex);
    w.endObject();
}

// ---------------------------------------------------------------------------
// Scenario decoding

Err decodeCommand(json::Value v, dryRunCommand& out) {
    if (!v.isObject()) return Error(kInvalidScenario);
    static constexpr std::array<std::string_view, 3> names{"action", "snapshot", "routeID"};
    for (auto m : v.members()) {
        switch (json::fieldOf(m.key, names)) {
            case 0:
                if (json::getString(m.value, "action", out.Action)) return Error(kInvalidScenario);
                break;
            case 1:
                // A null snapshot clears it, which gives the same command as leaving the key out.
                if (m.value.isNull()) {
                    out.Snapshot.reset();
                    break;
                }
                // The optional is filled before decoding so the decoder writes into it in place.
                out.Snapshot.emplace();
                if (lighting::decodeLightingSnapshot(m.value.raw(), *out.Snapshot)) return Error(kInvalidScenario);
                break;
            case 2:
                if (json::getString(m.value, "routeID", out.RouteID)) return Error(kInvalidScenario);
                break;
            default: return Error(kInvalidScenario);
        }
    }
    return {};
}

// Returns the schema and whether routes appeared through out-parameters. Rules that span several
// members are left to decodeDryRunScenario.
Err decodeScenarioMembers(json::Value root, dryRunScenario& out, int64_t& schema, bool& routesGiven) {
    static constexpr std::array<std::string_view, 3> names{"schema", "routes", "commands"};
    for (auto m : root.members()) {
        switch (json::fieldOf(m.key, names)) {
            case 0:
                if (m.value.isNull() || json::getInt64(m.value, "schema", schema)) return Error(kInvalidScenario);
                break;
            case 1:
                if (!m.value.isArray()) return Error(kInvalidScenario);
                // An empty list still counts as given. The number of routes is not limited here;
                // create limits it to 64.
                routesGiven = true;
                out.Routes.assign(m.value.size(), {});
                {
                    size_t i = 0;
                    for (auto e : m.value.elements())
                        if (output::decodeLightingRoute(e, out.Routes[i++])) return Error(kInvalidScenario);
                }
                break;
            case 2:
                // The 64-command limit is checked before the list is allocated.
                if (!m.value.isArray() || m.value.size() > kMaxDryRunCommands) return Error(kInvalidScenario);
                out.Commands.assign(m.value.size(), {});
                {
                    size_t i = 0;
                    for (auto e : m.value.elements())
                        if (decodeCommand(e, out.Commands[i++])) return Error(kInvalidScenario);
                }
                break;
            default: return Error(kInvalidScenario);
        }
    }
    return {};
}

// The checks of one command before it runs: which members go with which
// action.
Err runCommand(lightingDryRun& run, const dryRunCommand& c) {
    // Members are matched to the action before anything runs, so a release that carries a snapshot
    // fails even if the release itself would succeed.
    if (c.Snapshot && c.Action != "preview") return Error("only preview accepts a snapshot");
    if (!c.RouteID.empty() && c.Action != "release") return Error("only release accepts a route identity");
    if (c.Action == "preview") {
        if (!c.Snapshot) return Error("preview needs a snapshot");
        return run.preview(*c.Snapshot);
    }
    if (c.Action == "blackout") return run.blackout();
    if (c.Action == "release") return run.release(c.RouteID);
    if (c.Action == "stop") {
        run.stop();
        return {};
    }
    return Error("unknown offline action");
}

}  // namespace

std::string encodeDryRunReport(const dryRunReport& r) {
    std::string out;
    // The capacity estimate allows about 1200 characters per packet: its 1060 hex characters plus
    // the route and counters.
    out.reserve(200 + r.CapturedPackets.size() * 1200);
    json::Writer w(out);
    w.beginObject();
    w.key("mode").string("offline-dry-run");
    w.key("outputEnabled").boolean(false);
    w.key("physicalReady").boolean(false);
    w.key("capturedPackets").beginArray();
    for (const auto& p : r.CapturedPackets) writePacket(w, p);
    w.endArray();
    w.key("events").beginArray();
    for (const auto& e : r.Events) writeEvent(w, e);
    w.endArray();
    w.endObject();
    return out;
}

Result<dryRunScenario> decodeDryRunScenario(std::string_view text) {
    json::ParseOptions options;
    options.refuseDuplicateKeys = true;
    options.foldKeys = true;
    json::Document doc;
    if (json::Document::parse(text, options, doc)) return Error(kInvalidScenario);
    json::Value root = doc.root();
    if (!root.isObject()) return Error(kInvalidScenario);
    dryRunScenario out;
    int64_t schema = 0;
    bool routesGiven = false;
    // Any inner error, including a route or snapshot decoder's own message, is replaced by the one
    // scenario error.
    if (decodeScenarioMembers(root, out, schema, routesGiven)) return Error(kInvalidScenario);
    // An absent schema stays 0 and fails here. An empty commands list is refused here; more than
    // 64 were already refused during member decoding.
    if (schema != 1 || !routesGiven || out.Commands.empty()) return Error(kInvalidScenario);
    return out;
}

// ---------------------------------------------------------------------------
// Runner

Result<lightingDryRun> lightingDryRun::create(std::vector<lightingRoute> routes) {
    if (routes.size() > kMaxDryRunRoutes) return Error("dry run supports at most 64 explicit routes");
    if (Err err = output::validateLightingRoutes(routes)) return *err;
    return lightingDryRun(std::move(routes));
}

Result<std::vector<output::plannedLightingFrame>> lightingDryRun::plan(std::string_view patch,
                                                                       lighting::renderCache& cache) const {
    // There is no playback clock, the time is the zero time point, and the given cache is used, so
    // one patch always renders the same frames.
    auto frames = lighting::renderLightingPatchLive(patch, nullptr, Instant{}, &cache);
    if (!frames) return frames.error();
    std::vector<lightingRoute> active;
    active.reserve(routes_.size());
    // Released routes are left out, and the rest keep their configured order.
    for (const auto& r : routes_)
        if (!released_.contains(r.ID)) active.push_back(r);
    return output::planLightingFrames(frames->Frames, frames->Overlaps, active);
}

Err lightingDryRun::preview(const lighting::lightingSnapshot& s) {
    if (stopped_) return Error("dry run is stopped");
    if (s.Schema != 1 || s.OutputEnabled || s.Revision > kMaxBrowserInteger || s.DeviceID.size() != 32)
        return Error("invalid offline snapshot envelope");
    if (!crypto::hexDecode(s.DeviceID)) return Error("invalid device identity");
    // Planning runs before any comparison with the kept snapshot, so a patch that cannot render
    // fails with the render error even when its revision is stale.
    auto planned = plan(s.Patch, *previewCache_);
    if (!planned) return planned.error();
    auto canonical = canonicalJSON(s.Patch);
    if (!canonical) return canonical.error();
    if (snapshot_) {
        if (s.DeviceID != snapshot_->DeviceID) return Error("device changed; start a separate dry run");
        if (s.Revision < snapshot_->Revision) return Error("stale snapshot revision");
        // A repeated revision is accepted only with the same canonical patch, so a re-formatted
        // copy of the kept patch passes at the same revision.
        if (s.Revision == snapshot_->Revision && *canonical != canonicalPatch_)
            return Error("same revision contains different patch data");
    }
    // The dark patch depends only on the patch text. It survives a newer revision that repeats the
    // same text and is rebuilt after any change to it.
    if (!snapshot_ || snapshot_->Patch != s.Patch) darkPatch_.reset();
    // snapshot_ is set before capture because capture stamps each packet with snapshot_->Revision.
    snapshot_ = s;
    canonicalPatch_ = std::move(*canonical);
    if (Err err = capture(*planned, "preview")) return err;
    report_.Events.push_back({"preview", {}});
    return {};
}

Err lightingDryRun::blackout() {
    if (stopped_ || !snapshot_) return Error("blackout needs an active dry-run snapshot");
    // The dark patch is built once per kept patch and is rendered through darkCache_, separate
    // from previewCache_.
    if (!darkPatch_) {
        auto dark = lighting::blackoutLightingPatch(snapshot_->Patch);
        if (!dark) return dark.error();
        darkPatch_ = std::move(*dark);
    }
    auto planned = plan(*darkPatch_, *darkCache_);
    if (!planned) return planned.error();
    if (Err err = capture(*planned, "blackout")) return err;
    report_.Events.push_back({"blackout", {}});
    return {};
}

Err lightingDryRun::release(std::string_view routeID) {
    if (stopped_) return Error("dry run is stopped");
    bool known =
        !routeID.empty() && std::any_of(routes_.begin(), routes_.end(), [&](const auto& r) { return r.ID == routeID; });
    if (!known) return Error("unknown route identity");
    // Releasing an already released route succeeds without a second event. release sends no
    // packets; it only drops the route from later plans.
    if (released_.emplace(routeID).second) report_.Events.push_back({"release", std::string(routeID)});
    return {};
}

void lightingDryRun::stop() {
    // A second stop does nothing and logs no event.
    if (stopped_) return;
    stopped_ = true;
    report_.Events.push_back({"stop", {}});
}

Err lightingDryRun::capture(const std::vector<output::plannedLightingFrame>& frames, std::string_view action) {
    for (const auto& f : frames) {
        // operator[] starts a route's counter at 0 the first time the route is seen, and previews
        // and blackouts share the counter.
        uint8_t& sequence = sequences_[f.Route.ID];
        uint8_t next = artnet::nextSequence(sequence);
        auto packet = artnet::DMXPacket(f.Slots, f.Route.PortAddress, next);
        if (!packet) return packet.error();
        // The counter is stored only after the packet is built, so a failed build leaves it
        // unchanged.
        sequence = next;
        report_.CapturedPackets.push_back({std::string(action), f.Route, snapshot_->Revision, next, hexOf(*packet)});
    }
    return {};
}

Result<dryRunReport> runDryRunScenario(const dryRunScenario& scenario) {
    auto run = newLightingDryRun(scenario.Routes);
    if (!run) return run.error();
    for (size_t i = 0; i < scenario.Commands.size(); ++i) {
        // The first failing command ends the run with no report. Its error is prefixed with its
        // 1-based number; for example, a failure in the third command gives "command 3: ...".
        if (Err err = runCommand(*run, scenario.Commands[i]))
            return Error::wrap("command " + std::to_string(i + 1), *err);
    }
    return run->takeReport();
}

Result<dryRunReport> simulateLightingText(std::string_view text) {
    if (text.size() > kMaxDryRunInput) return Error("dry-run input exceeds 2 MiB");
    auto scenario = decodeDryRunScenario(text);
    if (!scenario) return scenario.error();
    return runDryRunScenario(*scenario);
}

Result<dryRunReport> simulateLighting(int fd) {
    // The buffer holds 2 MiB plus one byte (2097153 bytes). Filling it completely means the input
    // is too long, and simulateLightingText then refuses it.
    std::string text(kMaxDryRunInput + 1, '\0');
    size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        // Interrupted reads are retried, and end of file ends the loop early.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("read", errno);
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    text.resize(have);
    return simulateLightingText(text);
}

}  // namespace lumivar::simulation
