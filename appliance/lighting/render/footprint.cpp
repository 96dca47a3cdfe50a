// The footprint of routed universes and the armed-output rule built on it.
#include <set>

#include "lighting/render/document.hpp"
#include "lighting/render/render.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {
// Matches a profile by one fixed identity (ignoring letter case) or by the word "unverified"
// anywhere in its identity or name after case folding.
bool unverifiedProfile(const lightingProfile& p) {
    if (text::equalFold(p.ID, "led-bar-rgb-7")) return true;
    return text::foldCase(p.ID + " " + p.Name).find("unverified") != std::string::npos;
}
}  // namespace

// Only fixtures in a universe that some route names count. Each fixture is checked in turn, so the
// first unverified profile in a routed universe fails the whole call.
Result<physicalFootprintMap> footprintOf(const std::vector<physicalFixture>& fixtures,
                                         const std::vector<lightingRoute>& routes) {
    std::set<int64_t> routed;
    for (const auto& r : routes) routed.insert(r.Universe);
    std::set<int64_t> populated;
    physicalFootprintMap footprint;
    for (const auto& f : fixtures) {
        if (!routed.count(f.Universe)) continue;
        // A fixture is in the footprint only after passing this check, so a failing fixture fails
        // the call even when other fixtures fill its universe.
        if (unverifiedProfile(f.Profile))
            return Error("universe " + std::to_string(f.Universe) + " contains an unverified fixture profile");
        populated.insert(f.Universe);
        // Keyed by lower-case identity, so two fixtures whose identities differ only in letter
        // case share one entry and the later one in the list is kept.
        footprint.insert_or_assign(text::toLower(f.ID), f);
    }
    // Every routed universe needs at least one fixture. Example: routes to 1 and 2 with fixtures
    // only in 1 fails on universe 2.
    for (int64_t u : routed)
        if (!populated.count(u)) return Error("routed universe " + std::to_string(u) + " has no fixtures");
    return footprint;
}

Result<physicalFootprintMap> physicalFootprint(std::string_view patch, const std::vector<lightingRoute>& routes) {
    std::vector<lightingFixture> decoded;
    if (auto e = decodeFixtureList(patch, decoded)) return *e;
    std::vector<physicalFixture> fixtures;
    fixtures.reserve(decoded.size());
    // Only identity, universe, address and profile are carried over; channel values are dropped,
    // so level edits never change a footprint.
    for (auto& f : decoded)
        fixtures.push_back(physicalFixture{std::move(f.ID), f.Universe, f.Address, std::move(f.Profile)});
    return footprintOf(fixtures, routes);
}

Err checkArmedPatch(std::string_view saved, std::string_view next, const std::vector<lightingRoute>& routes) {
    auto before = physicalFootprint(saved, routes);
    if (!before.ok()) return before.error();
    auto after = physicalFootprint(next, routes);
    if (!after.ok()) return after.error();
    // Map equality compares keys and whole records. Renaming a fixture's letter case, moving it,
    // re-addressing it, changing its profile, or adding or removing a routed fixture all make the
    // footprints differ.
    if (before.value() != after.value())
        return Error("stop output before changing a routed fixture, address or profile");
    return std::nullopt;
}

}  // namespace lumivar::lighting
