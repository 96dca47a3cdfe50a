/*
 * Turns a validated, decoded show into per-fixture lookup tables that rendering reads on every
 * frame, and memoizes that work per document text. preparePatch moves the view into the new object
 * first and then builds indexes, some of them raw pointers into that stored view. It derives, in
 * order, shapes and a case-folded identity index, cue looks, parks, desk-mix flags and scales,
 * effect membership, and the universe layout with overlapping slots. lookFor and lookPosition
 * answer per-frame questions from those tables. renderCache keeps the last text's outcome under a
 * mutex, and preparePatchText is the uncached validate-then-prepare path.
 */
#include "lighting/render/prepared.hpp"

#include <algorithm>
#include <unordered_set>

#include "lighting/show/validate.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

const lightingCueLook* preparedPatch::lookFor(const lightingCue* cue, size_t fixture) const {
    int64_t at = lookPosition(cue, fixture);
    return at < 0 ? nullptr : &cue->Looks[static_cast<size_t>(at)];
}

// The cue's position comes from pointer arithmetic, so cue must point into this patch's own
// view.cues. Each fixture's list is ascending by cue position because it is built in cue order,
// which allows a binary search. Example: a list {(0,2),(3,0)} gives 0 for cue 3 and -1 for cue 1.
int64_t preparedPatch::lookPosition(const lightingCue* cue, size_t fixture) const {
    if (!cue) return -1;
    const auto c = static_cast<uint32_t>(cue - view.cues.data());
    const auto& looks = fixtureLooks[fixture];
    auto it = std::lower_bound(looks.begin(), looks.end(), c,
                               [](const std::pair<uint32_t, uint32_t>& e, uint32_t v) { return e.first < v; });
    return it != looks.end() && it->first == c ? static_cast<int64_t>(it->second) : -1;
}

std::shared_ptr<const preparedPatch> preparePatch(renderView view) {
    auto p = std::make_shared<preparedPatch>();
    // The view is moved in before any index is taken, so park pointers and look positions refer to
    // the stored copy and not to the argument.
    p->view = std::move(view);
    const renderView& v = p->view;
    const size_t n = v.fixtures.size();

    attributeKeys keys;
    p->shapes.reserve(n);
    std::vector<std::string> folds;
    folds.reserve(n);
    std::unordered_map<std::string, std::vector<uint32_t>> byFold;
    for (size_t i = 0; i < n; ++i) {
        p->shapes.push_back(shapeOf(v.fixtures[i], keys));
        folds.push_back(text::foldCase(v.fixtures[i].ID));
        // Several fixtures can fold to the same identity. Each of them is then hit by any look,
        // effect or group entry naming that identity.
        byFold[folds.back()].push_back(static_cast<uint32_t>(i));
    }
    auto fixturesNamed = [&](std::string_view id) -> const std::vector<uint32_t>* {
        auto it = byFold.find(text::foldCase(id));
        return it == byFold.end() ? nullptr : &it->second;
    };

    // Cues and their looks.
    p->cues = indexCues(v.cues);
    p->fixtureLooks.resize(n);
    for (size_t c = 0; c < v.cues.size(); ++c) {
        const auto& looks = v.cues[c].Looks;
        for (size_t j = 0; j < looks.size(); ++j) {
            auto* hits = fixturesNamed(looks[j].FixtureID);
            if (!hits) continue;
            for (uint32_t i : *hits) {
                auto& list = p->fixtureLooks[i];
                // Cues are walked in ascending order, so a matching last entry means this cue
                // already gave a look. Example: cue 2 with looks for "A" at 1 and "a" at 4 records
                // only (2,1).
                if (!list.empty() && list.back().first == c) continue;  // the first look counts
                list.emplace_back(static_cast<uint32_t>(c), static_cast<uint32_t>(j));
            }
        }
    }

    // Parks hold a fixture only when the look was recorded for exactly its
    // profile.
    std::unordered_map<std::string, const lightingCueLook*> parkIndex;
    // The lower-cased identity is the key, so a later park for the same identity replaces an
    // earlier one.
    for (const auto& look : v.parks) parkIndex.insert_or_assign(text::toLower(look.FixtureID), &look);
    p->parks.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        auto it = parkIndex.find(p->shapes[i].lowerID);
        // A park whose recorded profile differs from the fixture's current profile is ignored, and
        // the fixture stays unparked.
        if (it != parkIndex.end() && it->second->Profile == v.fixtures[i].Profile) p->parks[i] = it->second;
    }

    // Desk mix membership and scale.
    std::unordered_set<std::string> solos, highlights;
    for (const auto& id : v.isolation.Solos) solos.insert(text::foldCase(id));
    for (const auto& id : v.isolation.Highlights) highlights.insert(text::foldCase(id));
    p->highlightActive = !v.isolation.Highlights.empty();
    p->soloed.assign(n, 0);
    p->highlighted.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        // An empty solo list silences nothing. A non-empty one marks every fixture it does not
        // name as soloed, meaning silenced.
        if (!v.isolation.Solos.empty() && solos.count(folds[i]) == 0) p->soloed[i] = 1;
        if (highlights.count(folds[i])) p->highlighted[i] = 1;
    }
    // Each submaster applies once per fixture even when its group names the fixture twice, because
    // the set removes repeats. Example: master 0.5 and one group at 0.5 give 0.25.
    p->scale.assign(n, v.master ? *v.master : 1.0);
    for (const auto& g : v.groups) {
        if (!g.Submaster) continue;
        std::unordered_set<uint32_t> listed;
        for (const auto& id : g.FixtureIDs)
            if (auto* hits = fixturesNamed(id))
                for (uint32_t i : *hits) listed.insert(i);
        for (uint32_t i : listed) p->scale[i] *= *g.Submaster;
    }

    // Effects and chases.
    p->effects.reserve(v.effects.size());
    p->fixtureEffects.resize(n);
    for (size_t k = 0; k < v.effects.size(); ++k) {
        const lightingEffect& e = v.effects[k];
        // Every effect is prepared, with its 1-based document position. Membership below is built
        // only for running effects.
        p->effects.push_back(prepareEffect(e, static_cast<int64_t>(k) + 1, keys));
        if (!e.Running) continue;
        p->runningEffects.push_back(static_cast<uint32_t>(k));
        for (size_t j = 0; j < e.FixtureIDs.size(); ++j) {
            auto* hits = fixturesNamed(e.FixtureIDs[j]);
            if (!hits) continue;
            for (uint32_t i : *hits) {
                auto& refs = p->fixtureEffects[i];
                // Effects are walked in order, so this keeps only the fixture's first position in
                // one effect's list.
                if (!refs.empty() && refs.back().effect == k) continue;  // the first entry counts
                refs.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(j)});
            }
        }
    }
    for (size_t c = 0; c < v.chases.size(); ++c)
        if (v.chases[c].Running) p->runningChases.push_back(static_cast<uint32_t>(c));

    // Frame layout and the slots several fixtures write.
    for (const auto& f : v.fixtures) p->universes.push_back(f.Universe);
    std::sort(p->universes.begin(), p->universes.end());
    // The universes are sorted and made unique. Because they come from the same fixtures,
    // lower_bound always finds the fixture's own universe. Example: universes 3, 1, 3 give
    // universes [1,3] and frameOf [1,0,1].
    p->universes.erase(std::unique(p->universes.begin(), p->universes.end()), p->universes.end());
    p->frameOf.resize(n);
    for (size_t i = 0; i < n; ++i) {
        auto it = std::lower_bound(p->universes.begin(), p->universes.end(), v.fixtures[i].Universe);
        p->frameOf[i] = static_cast<uint32_t>(it - p->universes.begin());
    }
    std::vector<std::array<uint32_t, 512>> writers(p->universes.size());
    for (auto& w : writers) w.fill(0);
    auto slotsOf = [&](size_t i, auto&& visit) {
        const auto& f = v.fixtures[i];
        for (size_t k = 0; k < f.Values.size(); ++k) {
            int64_t slot = f.Address + static_cast<int64_t>(k);
            // Only slots 1 to 512 are visited, as 0-based indexes. Example: address 510 with four
            // values visits slots 510 to 512 and drops the fourth.
            if (slot >= 1 && slot <= 512) visit(static_cast<size_t>(slot - 1));
        }
    };
    for (size_t i = 0; i < n; ++i) slotsOf(i, [&](size_t s) { ++writers[p->frameOf[i]][s]; });
    // Overlap positions in universe, then address order.
    std::vector<std::array<int32_t, 512>> overlapAt(p->universes.size());
    for (size_t u = 0; u < p->universes.size(); ++u) {
        overlapAt[u].fill(-1);
        for (size_t s = 0; s < 512; ++s) {
            // A slot becomes an overlap only when two or more fixtures write it. overlapAt maps
            // the slot to that overlap's position.
            if (writers[u][s] < 2) continue;
            overlapAt[u][s] = static_cast<int32_t>(p->overlaps.size());
            lightingOverlap o;
            o.Universe = p->universes[u];
            o.Address = static_cast<int64_t>(s) + 1;
            o.FixtureIDs.reserve(writers[u][s]);
            p->overlaps.push_back(std::move(o));
        }
    }
    // The second pass fills each overlap's identities in document order, and it is skipped
    // entirely when no slot is shared.
    if (!p->overlaps.empty()) {
        for (size_t i = 0; i < n; ++i) {
            slotsOf(i, [&](size_t s) {
                int32_t at = overlapAt[p->frameOf[i]][s];
                if (at >= 0) p->overlaps[static_cast<size_t>(at)].FixtureIDs.push_back(v.fixtures[i].ID);
            });
        }
    }
    return p;
}

// ---------------------------------------------------------------------------
// Cache

Result<std::shared_ptr<const preparedPatch>> renderCache::prepare(std::string_view patch, std::optional<uint64_t> key) {
    {
        std::lock_guard<std::mutex> l(mu_);
        // A stored key equal to the given one is a hit with no comparison. Otherwise the texts are
        // compared, and on that hit the caller's key, or its absence, is adopted.
        if (filled_ && ((key && key == key_) || text_ == patch)) {
            key_ = key;
            // A failed text is remembered too, so repeating it returns the same error without
            // validating again.
            if (error_) return *error_;
            return patch_;
        }
    }
    // Validate and decode outside the lock: it is the slow part, and the
    // result depends on nothing but the text.
    auto fresh = preparePatchText(patch);
    std::lock_guard<std::mutex> l(mu_);
    ++misses_;
    filled_ = true;
    text_.assign(patch);
    key_ = key;
    if (fresh.ok()) {
        patch_ = fresh.value();
        error_.reset();
    } else {
        patch_.reset();
        error_ = fresh.error();
    }
    return fresh;
}

void renderCache::install(std::string_view patch, std::shared_ptr<const preparedPatch> prepared) {
    std::lock_guard<std::mutex> l(mu_);
    filled_ = true;
    text_.assign(patch);
    // Clearing the key means the next keyed call compares texts before it can hit.
    key_.reset();  // the installed text came with no key
    patch_ = std::move(prepared);
    error_.reset();
}

std::shared_ptr<const preparedPatch> renderCache::last() const {
    // Holds null after a failed prepare, because that path resets patch_.
    std::lock_guard<std::mutex> l(mu_);
    return patch_;
}

uint64_t renderCache::misses() const {
    std::lock_guard<std::mutex> l(mu_);
    return misses_;
}

Result<std::shared_ptr<const preparedPatch>> preparePatchText(std::string_view patch) {
    renderView view;
    // A validation or decoding error returns before any preparing is done.
    if (auto e = validateAndDecodeLightingPatch(patch, view)) return *e;
    return preparePatch(std::move(view));
}

}  // namespace lumivar::lighting
