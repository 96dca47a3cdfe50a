/*
 * Turns accepted lighting snapshots into output-policy plans for the loopback simulation, and
 * projects a snapshot into transport frames. acceptedSimulationObservation::Accept checks each
 * snapshot against the one it accepted before. It digests the patch's fixture placements and
 * profile definitions and raises version counters when a digest changes. After a success it keeps
 * the routes, canonical patch and plan. projectLoopbackFrames renders a snapshot on its own,
 * copies each universe's slots and labels the slots that carry mechanical channels.
 */
#include "simulation/observation.hpp"

#include <algorithm>
#include <array>

#include "lighting/render/render.hpp"
#include "lighting/show/model.hpp"
#include "lighting/show/validate.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "simulation/canonical.hpp"

namespace lumivar::simulation {

namespace {

constexpr uint64_t kMaxExactInteger = 9007199254740991ull;

// This is an exact, case-sensitive match against the seven channel IDs whose slots get labels.
bool mechanical(std::string_view channel) {
    static constexpr std::array<std::string_view, 7> ids{"pan",  "tilt",       "panFine", "tiltFine",
                                                         "gobo", "colorWheel", "speed"};
    return std::find(ids.begin(), ids.end(), channel) != ids.end();
}

// The routes are taken by value and the copy is sorted by ID, so the same routes in any order give
// the same text for Accept to compare.
std::string routesJSON(std::vector<simulationRoute> routes) {
    std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    std::string out;
    json::Writer w(out);
    w.beginArray();
    for (const auto& r : routes) writeSimulationRoute(w, r);
    w.endArray();
    return out;
}

Result<std::vector<lighting::lightingFixture>> fixturesOf(std::string_view patch) {
    auto doc = json::parse(patch, lighting::kLightingMaxDepth + 1);
    if (!doc) return doc.error();
    std::vector<lighting::lightingFixture> fixtures;
    if (Err err = lighting::decodeFixtures(doc->root().field("fixtures"), fixtures)) return *err;
    return fixtures;
}

void writeProfile(json::Writer& w, const lighting::lightingProfile& p) {
    w.beginObject();
    w.key("id").string(p.ID);
    w.key("name").string(p.Name);
    w.key("channels").beginArray();
    for (const auto& c : p.Channels)
        w.beginObject()
            .key("id")
            .string(c.ID)
            .key("name")
            .string(c.Name)
            .key("defaultValue")
            .integer(c.DefaultValue)
            .endObject();
    w.endArray();
    w.endObject();
}

// The placements and definitions lists of fixtures sorted by ID.
std::pair<std::string, std::string> manifests(const std::vector<lighting::lightingFixture>& fixtures) {
    // Callers sort fixtures by ID, so both texts and their digests do not depend on fixture order
    // in the patch. Placements name a profile only by ID, while definitions carry its channels and
    // default values.
    std::string placements, definitions;
    json::Writer p(placements), d(definitions);
    p.beginArray();
    d.beginArray();
    for (const auto& f : fixtures) {
        p.beginObject().key("ID").string(f.ID).key("Universe").integer(f.Universe).key("Address").integer(f.Address);
        p.key("ProfileID").string(f.Profile.ID).endObject();
        d.beginObject().key("FixtureID").string(f.ID).key("Profile");
        writeProfile(d, f.Profile);
        d.endObject();
    }
    p.endArray();
    d.endArray();
    return {placements, definitions};
}

outputpolicy::Evidence syntheticEvidence(const outputpolicy::Versions& v) {
    return {v.Structural(),
            "SYNTHETIC profile assumptions - NOT manufacturer verification",
            "SYNTHETIC loopback ownership - NOT external controller fencing",
            "SYNTHETIC localhost bytes only",
            "SYNTHETIC traffic stand-down - NOT darkness",
            "SYNTHETIC harness - NOT real attendance"};
}

}  // namespace

// Routes to the same destination address share one node ID.
std::string loopbackNodeID(const net::Endpoint& destination) { return "loopback:" + destination.address.str(); }

Result<outputpolicy::Plan> acceptedSimulationObservation::Accept(const lighting::lightingSnapshot& s,
                                                                 const simulationConfig& config) {
    std::string routes = routesJSON(config.Routes);
    // routesCanonical_ stays empty until the first success, so the first call accepts any routes
    // and fixes them.
    if (!routesCanonical_.empty() && routes != routesCanonical_)
        return Error("test routes immutable; new explicit process/session required");
    if (s.Schema != 1 || s.OutputEnabled || s.DeviceID != device_ || s.Revision > kMaxExactInteger)
        return Error("invalid accepted snapshot envelope");
    if (snapshot_) {
        if (s.Revision < snapshot_->Revision) return Error("regressed accepted state");
        // The same revision with byte-identical patch text returns the kept plan without
        // validating again or changing any version.
        if (s.Revision == snapshot_->Revision && s.Patch == snapshot_->Patch) return plan_;
    }
    if (Err err = lighting::validateLightingPatch(s.Patch)) return *err;
    auto canonical = canonicalJSON(s.Patch);
    if (!canonical) return canonical.error();
    if (snapshot_ && s.Revision == snapshot_->Revision && *canonical != canonical_)
        return Error("same accepted revision changed canonical data");
    auto fixtures = fixturesOf(s.Patch);
    if (!fixtures) return fixtures.error();
    std::sort(fixtures->begin(), fixtures->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    auto [placements, definitions] = manifests(*fixtures);

    outputpolicy::Plan plan;
    plan.FixtureManifestDigest = canonicalSimulationJSON(placements)->Digest;
    plan.ProfileManifestDigest = canonicalSimulationJSON(definitions)->Digest;
    outputpolicy::Versions v = snapshot_ ? plan_.Versions : outputpolicy::Versions{0, 1, 1, 1, 1};
    if (snapshot_) {
        // For example, a newer revision that only changes a profile's default value keeps the
        // placements digest but changes the definitions digest, so Profiles and Handoff each grow
        // by 1 and Patch stays the same.
        bool patch = plan.FixtureManifestDigest != plan_.FixtureManifestDigest;
        bool profiles = plan.ProfileManifestDigest != plan_.ProfileManifestDigest;
        v.Patch += patch;
        v.Profiles += profiles;
        v.Handoff += (patch || profiles);
    }
    v.State = s.Revision;
    v.Routes = 1;
    plan.Versions = v;
    for (const auto& f : *fixtures) plan.FixtureIDs.push_back(f.ID);
    // Plan routes follow config order; only the comparison text is sorted.
    for (const auto& r : config.Routes)
        plan.Routes.push_back({r.ID, loopbackNodeID(r.Destination), r.Universe, r.Destination, r.PortAddress});
    plan.Evidence = syntheticEvidence(v);

    // Kept state changes only here, after every check has passed, so a refused snapshot leaves the
    // previous plan in force.
    snapshot_ = s;
    routesCanonical_ = std::move(routes);
    canonical_ = std::move(*canonical);
    plan_ = plan;
    return plan;
}

Result<std::vector<artnet::TransportFrame>> projectLoopbackFrames(const lighting::lightingSnapshot& s) {
    if (s.Schema != 1 || s.OutputEnabled || s.Revision > kMaxExactInteger || s.DeviceID.size() != 32)
        return Error("invalid disabled snapshot");
    if (!crypto::hexDecode(s.DeviceID)) return Error("encoding/hex: invalid byte in device identity");
    auto rendered = lighting::renderLightingPatchLive(s.Patch, nullptr, Instant{});
    if (!rendered) return rendered.error();
    // Overlapping patches are refused outright here instead of being planned around.
    if (!rendered->Overlaps.empty()) return Error("overlapping patch cannot enter a transport");
    auto fixtures = fixturesOf(s.Patch);
    if (!fixtures) return fixtures.error();
    std::vector<artnet::TransportFrame> frames;
    frames.reserve(rendered->Frames.size());
    for (const auto& rf : rendered->Frames) {
        artnet::TransportFrame& t = frames.emplace_back();
        t.Universe = rf.Universe;
        for (size_t i = 0; i < t.Slots.size(); ++i) t.Slots[i] = static_cast<uint8_t>(rf.Slots[i]);
        for (const auto& f : *fixtures) {
            if (f.Universe != rf.Universe) continue;
            // Only the fixture ID is lower-cased: fixture "Spot1" with channel "pan" gives
            // "spot1/pan".
            const std::string label = text::toLower(f.ID) + "/";
            for (size_t k = 0; k < f.Profile.Channels.size(); ++k) {
                // DMX addresses start at 1 and slots at 0, so channel k=1 of a fixture at address
                // 10 goes in slot 10. Slots outside the frame are skipped.
                int64_t slot = f.Address + static_cast<int64_t>(k) - 1;
                if (mechanical(f.Profile.Channels[k].ID) && slot >= 0 && slot < int64_t(t.Slots.size()))
                    t.Mechanical[static_cast<size_t>(slot)] = label + f.Profile.Channels[k].ID;
            }
        }
    }
    return frames;
}

}  // namespace lumivar::simulation
