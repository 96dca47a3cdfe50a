/*
 * Decodes the parts of a show document that automatic follow reads, picks the cue after the
 * pressed one, and keeps a single one-shot timer that fires it. observeFollowLocked compares the
 * previous and next saved documents: a new press reschedules the timer, a re-save of the same
 * press pauses or resumes it, and anything that turns follow off cancels it. When the timer fires,
 * advanceFollowLocked reads the saved patch again and fires the next cue through applyOSCLocked.
 * Every cancellation bumps follow.generation, so a callback from an older timer returns without
 * acting.
 */
#include "lighting/follow.hpp"

#include <algorithm>

#include "lighting/show/validate.hpp"
#include "lighting/store.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

Err decodeFollowDocument(std::string_view patch, followDocument& out) {
    json::Document doc;
    json::ParseOptions options;
    options.maxDepth = kLightingMaxDepth;
    if (auto e = json::Document::parse(patch, options, doc)) return Error(e->message);
    json::Value root = doc.root();
    if (!root.isObject()) return Error("json: cannot unmarshal non-object into a show document");
    followDocument d;
    if (auto e = readBool(root, "stackAuto", d.StackAuto)) return e;
    if (auto e = readBool(root, "stackLoop", d.StackLoop)) return e;
    // A null "cueFire" or "timelinePlay" is treated the same as an absent one.
    if (json::Value v = root.field("cueFire"); v.exists() && !v.isNull()) {
        cueFire press;
        if (auto e = decodeCueFire(v, press)) return e;
        d.CueFire = std::move(press);
    }
    if (json::Value v = root.field("cues"); v.exists())
        if (auto e = decodeCues(v, d.Cues)) return e;
    // The fixtures are kept as raw text so that sameFixtures can compare two saves later.
    if (json::Value v = root.field("fixtures"); v.exists()) d.Fixtures = std::string(v.raw());
    if (json::Value v = root.field("timelinePlay"); v.exists() && !v.isNull()) {
        timelineTransport t;
        if (auto e = decodeTransport(v, t)) return e;
        d.TimelinePlay = std::move(t);
    }
    out = std::move(d);
    return std::nullopt;
}

const lightingCue* nextFollowCue(const std::vector<lightingCue>& cues, std::string_view pressedCueID, bool loop) {
    std::vector<std::pair<double, const lightingCue*>> order;
    order.reserve(cues.size());
    for (size_t i = 0; i < cues.size(); ++i)
        order.emplace_back(cues[i].CueNumber.value_or(static_cast<double>(i + 1)), &cues[i]);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < order.size(); ++i) {
        // Only the first cue in sorted order whose ID matches, ignoring case, is used.
        if (!text::equalFold(order[i].second->ID, pressedCueID)) continue;
        if (i + 1 < order.size()) return order[i + 1].second;
        return loop ? order.front().second : nullptr;
    }
    return nullptr;
}

namespace {

// Two raw fixture lists that decode to the same records.
bool sameFixtures(std::string_view a, std::string_view b) {
    // Identical text needs no decoding. An empty raw value decodes to no fixtures, and text that
    // cannot be decoded never counts as the same.
    if (a == b) return true;
    auto decode = [](std::string_view raw, std::vector<lightingFixture>& out) -> bool {
        json::Document doc;
        json::ParseOptions options;
        options.maxDepth = kLightingMaxDepth;
        if (raw.empty()) return true;
        return !json::Document::parse(raw, options, doc) && !decodeFixtures(doc.root(), out);
    };
    std::vector<lightingFixture> x, y;
    return decode(a, x) && decode(b, y) && x == y;
}

}  // namespace

void lightingStore::observeFollowLocked(std::string_view previous, std::string_view next) {
    // Without a pending or paused follow, a document that never mentions "stackAuto" cannot start
    // one, so decoding is skipped.
    if (!follow.timer && !follow.paused && next.find("\"stackAuto\"") == std::string_view::npos) return;
    followDocument now;
    // Follow stops when the new document cannot be read, stackAuto is off, there is no press, a
    // timeline is playing, or output is blacked out.
    if (decodeFollowDocument(next, now) || !now.StackAuto || !now.CueFire || now.TimelinePlay || outputBlackout) {
        cancelFollowLocked();
        return;
    }
    followDocument before;
    if (decodeFollowDocument(previous, before)) {
        cancelFollowLocked();
        return;
    }
    const cueFire& press = *now.CueFire;
    // The same press, saved again.
    if (before.CueFire && text::equalFold(before.CueFire->ID, press.ID)) {
        // A changed fixture list under the same press cancels the follow instead of carrying it
        // on.
        if (!sameFixtures(before.Fixtures, now.Fixtures)) {
            cancelFollowLocked();
            return;
        }
        if (press.Paused && follow.timer) {
            // Pausing keeps the time still left, clamped at zero, and resuming schedules exactly
            // that remainder.
            Duration left = follow.deadline - timerServiceLocked().now();
            if (left.count() < 0) left = Duration{0};
            cancelFollowLocked();
            follow.paused = true;
            follow.remaining = left;
        } else if (!press.Paused && before.CueFire->Paused && follow.paused) {
            scheduleFollowLocked(follow.remaining);
        }
        return;
    }
    // A new press.
    cancelFollowLocked();
    if (press.Paused) return;
    for (const auto& cue : now.Cues) {
        if (!text::equalFold(cue.ID, press.CueID)) continue;
        if (cue.FollowMs) {
            // The delay is fade plus follow. Fade 2000 ms with follow 500 ms gives 2.5 s; fade 0
            // with follow 50 ms is raised to the 100 ms minimum.
            Duration delay = std::chrono::milliseconds(cue.FadeMs + *cue.FollowMs);
            scheduleFollowLocked(std::max(delay, kMinimumFollow));
        }
        return;
    }
}

void lightingStore::scheduleFollowLocked(Duration delay) {
    cancelFollowLocked();
    timerService& timers = timerServiceLocked();
    follow.deadline = timers.now() + delay;
    // The lambda captures the generation current at scheduling and takes mu itself before it
    // touches the store.
    follow.timer = timers.after(delay, [this, generation = follow.generation] {
        std::lock_guard<std::mutex> l(mu);
        advanceFollowLocked(generation);
    });
}

void lightingStore::cancelFollowLocked() {
    // Bumping the generation first makes any callback already queued see a mismatch.
    ++follow.generation;
    follow.deadline = Instant{};
    follow.paused = false;
    follow.remaining = Duration{0};
    if (follow.timer) follow.timer->stop();
    follow.timer.reset();
}

void lightingStore::advanceFollowLocked(uint64_t generation) {
    // A timer that was cancelled after it fired does nothing.
    if (generation != follow.generation) return;
    cancelFollowLocked();
    // Blackout, a storage fault or unconfirmed durability drop the chain without firing.
    if (outputBlackout || outputStorageFault || durabilityPending) return;
    // The saved show, not a gesture's working copy.
    followDocument doc;
    if (decodeFollowDocument(state.Patch, doc) || !doc.StackAuto) return;
    if (!doc.CueFire || doc.CueFire->Paused || doc.TimelinePlay) return;
    // The next cue is chosen from the cue the press names, not from the press's own identity.
    const lightingCue* next = nextFollowCue(doc.Cues, doc.CueFire->CueID, doc.StackLoop);
    if (!next) return;
    // Its save is observed like any other, so a chain runs on by itself.
    // A cue that cannot be fired ends the follow: there is no request to
    // answer, and a failed save already set the storage flags.
    (void)applyOSCLocked("cue", next->ID, 1);
}

}  // namespace lumivar::lighting
