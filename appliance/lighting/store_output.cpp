// The output side of the lighting store: routes, arming, live blackout, the
// output control route and the pump's poll with its epoch handshake.
#include <pthread.h>
#include <time.h>

#include <chrono>

#include "lighting/store.hpp"
#include "output/routes.hpp"
#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/priority.hpp"
#include "platform/random.hpp"

namespace lumivar::lighting {
namespace {

constexpr size_t kMaxOutputCommand = 65536;
// A pump that has not polled for longer than this is taken for a stalled one.
constexpr Duration kPumpStall = std::chrono::seconds(1);
// How long a poll waits for the store lock before it looks for a stand-in.
constexpr Duration kStandInCheck = std::chrono::milliseconds(2);

// Takes m, giving up after wait; true when it is held. Unlike a plain lock
// the wait ends, so a poll stuck behind a file write can be answered another
// way.
bool lockWithin(std::mutex& m, Duration wait) {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const auto ns = until.tv_nsec + wait.count();
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ::pthread_mutex_clocklock(m.native_handle(), CLOCK_MONOTONIC, &until) == 0;
}

http::Response jsonLine(std::string body) {
    body.push_back('\n');
    http::Response answer;
    answer.json(200, std::move(body));
    return answer;
}

}  // namespace

// What a poll during a file write is answered from, and what those polls did
// to the handshake and the output state, applied once the write is over.
struct lightingStore::pumpStandIn {
    std::shared_ptr<const preparedPatch> patch;  // the show last rendered
    std::optional<lightingEffectClock> clock;
    std::vector<lightingRoute> routes;
    std::vector<output::plannedLightingFrame> darkFrames;
    bool armed = false;
    bool blackout = false;

    std::string epoch;
    Instant seen;
    bool polled = false;                             // a poll with an epoch came
    bool disarm = false;                             // ... with a new epoch or after a stall
    bool planFailed = false;                         // the show could not be planned
    std::vector<output::plannedLightingFrame> last;  // frames last answered

    output::pumpFrames poll(const std::string& pumpEpoch, Instant arrived, Instant now) {
        if (!pumpEpoch.empty()) {
            if (pumpEpoch != epoch || arrived - seen > kPumpStall) {
                disarm = true;
                armed = false;
                blackout = false;
            }
            epoch = pumpEpoch;
            seen = std::max(seen, arrived);
            polled = true;
        }
        output::pumpFrames answer;
        if (!armed) return answer;
        answer.Armed = true;
        if (blackout) {
            answer.Blackout = true;
            answer.Frames = darkFrames;
            return answer;
        }
        auto planned = patch ? planLightingFramesOf(renderPrepared(*patch, clock ? &*clock : nullptr, now), routes)
                             : Result<std::vector<output::plannedLightingFrame>>(Error("no rendered show"));
        if (!planned.ok()) {
            planFailed = true;
            armed = false;
            return output::pumpFrames{};
        }
        last = *planned;
        answer.Frames = std::move(*planned);
        return answer;
    }

    static Result<std::vector<output::plannedLightingFrame>> planLightingFramesOf(
        const lightingFrames& frames, const std::vector<lightingRoute>& routes) {
        return output::planLightingFrames(frames.Frames, frames.Overlaps, routes);
    }
};

lightingWriteOutcome lightingStore::writeStateLocked(const std::string& path, std::string_view bytes) {
    auto s = std::make_shared<pumpStandIn>();
    s->armed = outputArmed && !durabilityPending && !outputStorageFault;
    s->blackout = outputBlackout;
    s->epoch = pumpEpoch;
    s->seen = pumpSeen;
    if (s->armed && outputBlackout) {
        s->darkFrames = darkFrames;
    } else if (s->armed) {
        s->patch = performance && performance->live ? performance->live : cache.last();
        if (!s->patch) {
            auto prepared = livePreparedLocked();
            if (prepared.ok()) s->patch = prepared.value();
        }
        s->clock = effectClock;
        s->routes = outputRoutes;
    }
    {
        std::lock_guard<std::mutex> l(pumpMu);
        standIn = s;
    }
    lightingWriteOutcome outcome = writeState(path, bytes);
    {
        std::lock_guard<std::mutex> l(pumpMu);
        standIn.reset();
    }
    // No poll touches s any more.
    if (s->polled) {
        pumpEpoch = s->epoch;
        pumpSeen = s->seen;
    }
    if (s->disarm) {
        disarmLocked();
    } else if (s->planFailed) {
        outputArmed = false;
        setBlackoutLocked(false);
    } else if (!s->last.empty() && outputArmed && !outputBlackout) {
        lastOutput = std::move(s->last);
    }
    return outcome;
}

void lightingStore::pumpHandshakeLocked(const std::string& epoch, Instant arrived) {
    if (epoch.empty()) return;
    if (epoch != pumpEpoch || arrived - pumpSeen > kPumpStall) disarmLocked();
    pumpEpoch = epoch;
    pumpSeen = std::max(pumpSeen, arrived);
}

uint64_t lightingStore::livePatchKeyLocked() {
    const std::string& text = livePatchLocked();
    liveSource now;
    now.revision = state.Revision;
    now.session = performance ? performance->serial : 0;
    now.sequence = performance ? performance->sequence : 0;
    now.unsaved = performanceUnsaved.has_value();
    now.text = &text;
    now.size = text.size();
    now.edits = liveTextEdits;
    if (now != liveSeen) {
        liveSeen = now;
        ++liveKey;
    }
    return liveKey;
}

Result<std::vector<output::plannedLightingFrame>> lightingStore::plannedOutputLocked() {
    auto frames = renderPreparedLive(livePreparedLocked(), effectClock ? &*effectClock : nullptr, currentTime());
    if (!frames.ok()) return frames.error();
    return output::planLightingFrames(frames->Frames, frames->Overlaps, outputRoutes);
}

output::outputStatus lightingStore::outputStatusLocked() const {
    output::outputStatus s;
    if (durabilityPending || outputStorageFault) {
        s.Inhibited = "Storage needs a confirmed save before Arm.";
    } else if (armGuard) {
        if (auto e = armGuard(currentTime())) s.Inhibited = e->message();
    }
    s.Armed = outputArmed;
    s.Blackout = outputBlackout;
    s.Routes = outputRoutes;
    s.DeviceID = state.DeviceID;
    s.Revision = state.Revision;
    return s;
}

void lightingStore::disarmLocked() {
    if (outputArmed) {
        if (effectClock) effectClock->flash = flashPulse{};
        cancelFollowLocked();
    }
    outputArmed = false;
    setBlackoutLocked(false);
    lastOutput.clear();
}

void lightingStore::setBlackoutLocked(bool on) {
    if (!on) {
        outputBlackout = false;
        darkFrames.clear();
        return;
    }
    if (outputBlackout) return;
    cancelFollowLocked();
    if (effectClock) effectClock->flash = flashPulse{};
    outputBlackout = true;

    std::vector<output::plannedLightingFrame> source = lastOutput;
    if (source.empty()) {
        auto planned = plannedOutputLocked();
        if (!planned.ok()) {
            outputArmed = false;
            outputBlackout = false;
            return;
        }
        source = std::move(*planned);
    }
    std::vector<lightingFrame> frames;
    frames.reserve(source.size());
    for (const auto& f : source) frames.push_back(lightingFrame{f.Route.Universe, f.Slots});
    auto dark = darkenFrames(state.Patch, frames);
    if (!dark.ok()) {
        // Without the fixtures there is no safe dark look: disarm instead.
        outputArmed = false;
        outputBlackout = false;
        darkFrames.clear();
        return;
    }
    darkFrames = std::move(source);
    for (size_t i = 0; i < darkFrames.size(); ++i) darkFrames[i].Slots = (*dark)[i].Slots;
}

output::pumpFrames lightingStore::pumpFramesLocked() {
    // The poll answers frames, not saves: a failed save of an expired gesture
    // leaves the storage flags, which disarm output on the next line.
    (void)expirePerformanceLocked();
    if (durabilityPending || outputStorageFault) disarmLocked();
    output::pumpFrames answer;
    if (!outputArmed) {
        answer.Blackout = outputBlackout;
        return answer;
    }
    if (outputBlackout) {
        answer.Armed = true;
        answer.Blackout = true;
        answer.Frames = darkFrames;
        return answer;
    }
    auto planned = plannedOutputLocked();
    if (!planned.ok()) {
        outputArmed = false;
        setBlackoutLocked(false);
        return answer;
    }
    lastOutput = *planned;
    answer.Armed = true;
    answer.Frames = std::move(*planned);
    return answer;
}

void lightingStore::serveInternalOutput(http::ResponseWriter& w, http::Request& r) {
    // Liveness is judged from when the poll arrived, not from when it got the
    // lock: a pump kept waiting by someone else is not a stalled pump.
    const Instant arrived = currentTime();
    const std::string epoch = r.headers.get(output::kPumpHeader);
    // The pump waits for this answer: the desk's requests must not starve it.
    sched::raisedPriority raised;
    std::optional<output::pumpFrames> answer;
    while (!answer) {
        if (lockWithin(mu, kStandInCheck)) {
            std::lock_guard<std::mutex> l(mu, std::adopt_lock);
            pumpHandshakeLocked(epoch, arrived);
            answer = pumpFramesLocked();
            break;
        }
        // A file write holds the lock: frames keep flowing from the stand-in.
        std::lock_guard<std::mutex> l(pumpMu);
        if (standIn) answer = standIn->poll(epoch, arrived, currentTime());
    }
    // Encoded after the lock is released; a pump that asks for the compact
    // form gets it, everyone else JSON.
    if (r.headers.get("Accept") == output::kCompactFramesType) {
        const std::string tag = pumpTagFor(*answer);
        if (!tag.empty()) w.header().set("ETag", tag);
        if (!tag.empty() && r.headers.get("If-None-Match") == tag) {
            // The pump holds exactly these frames already.
            w.writeHeader(304);
            return;
        }
        if (auto compact = output::encodePumpFramesCompact(*answer)) {
            w.header().set("Content-Type", output::kCompactFramesType);
            w.header().set("Content-Length", std::to_string(compact->size()));
            w.writeHeader(200);
            http::writeBody(w, *compact);
            return;
        }
        w.header().erase("ETag");  // the JSON form goes untagged
    }
    // A failed write is the server's to handle, as for every answer.
    (void)http::send(w, jsonLine(output::encodePumpFrames(*answer)));
}

std::string lightingStore::pumpTagFor(const output::pumpFrames& answer) {
    std::lock_guard<std::mutex> l(pumpTagMu);
    if (!pumpTags) {
        auto instance = randomHex(8);
        if (!instance) return "";  // untagged answers still serve, in full
        pumpTags = std::make_unique<output::pumpAnswerTags>(*instance);
    }
    return pumpTags->tagFor(answer);
}

int outputCommandStatus(outputOutcome outcome) {
    switch (outcome) {
        case outputOutcome::applied: return 200;
        case outputOutcome::invalidCommand: return 400;
        case outputOutcome::refused: return 409;
        case outputOutcome::saveFailed: return 500;
        case outputOutcome::storageUnconfirmed: return 503;
    }
    return 500;
}

void lightingStore::serveOutput(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
        answerUnlocked(w, [&] {
            // A failed save of an expiring gesture is kept as the unsaved look
            // and reported by the status and the next edit; reading goes on.
            (void)expirePerformanceLocked();
            return jsonLine(output::encodeOutputStatus(outputStatusLocked()));
        });
        return;
    }
    // The content type and the command are checked before the lock is taken.
    if (r.headers.get("Content-Type") != "application/json") {
        http::error(w, "JSON required", 415);
        return;
    }
    auto body = r.readBody(kMaxOutputCommand);
    auto command = body.ok() ? output::decodeOutputCommand(*body) : Result<output::outputCommand>(body.error());
    if (!command.ok()) {
        http::error(w, "Invalid output command", outputCommandStatus(outputOutcome::invalidCommand));
        return;
    }
    // The answer is built under the lock and written after it is released.
    answerUnlocked(w, [&] {
        const outputResult result = applyOutputCommandLocked(*command);
        if (result.outcome != outputOutcome::applied) {
            http::Response out;
            out.error(result.message, outputCommandStatus(result.outcome));
            return out;
        }
        return jsonLine(output::encodeOutputStatus(outputStatusLocked()));
    });
}

outputResult lightingStore::applyOutputCommandLocked(const output::outputCommand& command) {
    using enum outputOutcome;
    if (command.DeviceID != state.DeviceID) return {refused, "Wrong device identity"};
    const std::string& action = command.Action;
    if ((action == "arm" || action == "resume") && (durabilityPending || outputStorageFault))
        return {storageUnconfirmed, "Confirm a successful lighting save before arming after a storage fault"};
    // A gesture whose save fails here stays as the unsaved look, and the
    // storage flags it leaves refuse arming on their own.
    (void)expirePerformanceLocked();
    if (performanceRunningLocked() && action != "stop" && action != "blackout")
        return {refused, "Finish the live gesture before changing output"};

    if (action == "arm") {
        if (armGuard) {
            if (auto e = armGuard(currentTime())) return {refused, e->message()};
        }
        if (outputRoutes.empty()) return {refused, "Add at least one controller route before arming"};
        if (outputArmed) return {refused, "Already armed; use Resume to leave blackout"};
        if (auto fp = physicalFootprint(state.Patch, outputRoutes); !fp.ok()) return {refused, fp.error().message()};
        if (auto planned = plannedOutputLocked(); !planned.ok())
            return {refused, "Can't arm: " + planned.error().message()};
        lastOutput.clear();
        if (effectClock) effectClock->flash = flashPulse{};
        outputArmed = true;
        setBlackoutLocked(false);
    } else if (action == "stop") {
        disarmLocked();
    } else if (action == "resume") {
        if (!outputArmed) return {refused, "Arm output first"};
        setBlackoutLocked(false);
    } else if (action == "blackout") {
        if (!outputArmed) return {refused, "Arm output before blackout"};
        setBlackoutLocked(true);
    } else if (action == "routes") {
        if (outputArmed) return {refused, "Stop output before changing routes"};
        if (auto e = output::validateOutputRoutes(command.Routes)) return {invalidCommand, e->message()};
        if (auto e = saveRoutesLocked(command.Routes)) return {saveFailed, e->message()};
    } else {
        return {invalidCommand, "Unknown output action"};
    }
    // Output is off or dark now: the gesture ends. Its save failing leaves
    // the unsaved look and the storage flags, which the status reports.
    if (action == "stop" || action == "blackout") (void)finishPerformanceLocked();
    return {applied, ""};
}

lumivar::Err lightingStore::saveRoutesLocked(const std::vector<lightingRoute>& routes) {
    lightingWriteOutcome outcome =
        writeStateLocked(files::joinPath(directory, paths::kRoutesFile), output::encodeRoutesFile(routes));
    if (outcome.Replaced) outputRoutes = routes;
    if (outcome.Replaced && !outcome.Err) return std::nullopt;
    if (outcome.Replaced) durabilityPending = true;
    outputStorageFault = true;
    disarmLocked();
    return Error("Routes were not saved");
}

}  // namespace lumivar::lighting
