// The output side of the lighting store: routes, arming, live blackout, the
// output control route and the pump's poll with its epoch handshake.
#include <chrono>

#include "lighting/store.hpp"
#include "output/routes.hpp"
#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {
namespace {

constexpr size_t kMaxOutputCommand = 65536;

void writeJSONLine(http::ResponseWriter& w, std::string body) {
    body.push_back('\n');
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(body);
}

}  // namespace

Result<std::vector<output::plannedLightingFrame>> lightingStore::plannedOutputLocked() {
    auto frames = renderLightingPatchLive(livePatchLocked(), effectClock ? &*effectClock : nullptr, currentTime(), &cache);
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
    if (r.method != "GET") {
        http::error(w, "Method not allowed", 405);
        return;
    }
    std::string body;
    {
        std::lock_guard<std::mutex> l(mu);
        const std::string epoch = r.headers.get(output::kPumpHeader);
        if (!epoch.empty()) {
            Instant t = currentTime();
            if (epoch != pumpEpoch || t - pumpSeen > std::chrono::seconds(1)) disarmLocked();
            pumpEpoch = epoch;
            pumpSeen = t;
        }
        body = output::encodePumpFrames(pumpFramesLocked());
    }
    writeJSONLine(w, std::move(body));
}

void lightingStore::serveOutput(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
        std::lock_guard<std::mutex> l(mu);
        (void)expirePerformanceLocked();
        writeJSONLine(w, output::encodeOutputStatus(outputStatusLocked()));
        return;
    }
    if (r.method != "POST") {
        w.header().set("Allow", "GET, POST");
        http::error(w, "Method not allowed", 405);
        return;
    }
    // The content type and the command are checked before the lock is taken.
    if (r.headers.get("Content-Type") != "application/json") {
        http::error(w, "JSON required", 415);
        return;
    }
    auto body = r.readBody(kMaxOutputCommand);
    if (!body.ok()) {
        http::error(w, "Invalid output command", 400);
        return;
    }
    auto command = output::decodeOutputCommand(*body);
    if (!command.ok()) {
        http::error(w, "Invalid output command", 400);
        return;
    }
    // From here the lock is held until the answer is written.
    std::lock_guard<std::mutex> l(mu);
    if (command->DeviceID != state.DeviceID) {
        http::error(w, "Wrong device identity", 409);
        return;
    }
    const std::string& action = command->Action;
    if ((action == "arm" || action == "resume") && (durabilityPending || outputStorageFault)) {
        http::error(w, "Confirm a successful lighting save before arming after a storage fault", 503);
        return;
    }
    (void)expirePerformanceLocked();
    if (performanceRunningLocked() && action != "stop" && action != "blackout") {
        http::error(w, "Finish the live gesture before changing output", 409);
        return;
    }

    if (action == "arm") {
        if (armGuard) {
            if (auto e = armGuard(currentTime())) {
                http::error(w, e->message(), 409);
                return;
            }
        }
        if (outputRoutes.empty()) {
            http::error(w, "Add at least one controller route before arming", 409);
            return;
        }
        if (outputArmed) {
            http::error(w, "Already armed; use Resume to leave blackout", 409);
            return;
        }
        if (auto fp = physicalFootprint(state.Patch, outputRoutes); !fp.ok()) {
            http::error(w, fp.error().message(), 409);
            return;
        }
        if (auto planned = plannedOutputLocked(); !planned.ok()) {
            http::error(w, "Can't arm: " + planned.error().message(), 409);
            return;
        }
        lastOutput.clear();
        if (effectClock) effectClock->flash = flashPulse{};
        outputArmed = true;
        setBlackoutLocked(false);
    } else if (action == "stop") {
        disarmLocked();
    } else if (action == "resume") {
        if (!outputArmed) {
            http::error(w, "Arm output first", 409);
            return;
        }
        setBlackoutLocked(false);
    } else if (action == "blackout") {
        if (!outputArmed) {
            http::error(w, "Arm output before blackout", 409);
            return;
        }
        setBlackoutLocked(true);
    } else if (action == "routes") {
        if (outputArmed) {
            http::error(w, "Stop output before changing routes", 409);
            return;
        }
        if (auto e = output::validateOutputRoutes(command->Routes)) {
            http::error(w, e->message(), 400);
            return;
        }
        if (auto e = saveRoutesLocked(command->Routes)) {
            http::error(w, e->message(), 500);
            return;
        }
    } else {
        http::error(w, "Unknown output action", 400);
        return;
    }
    if (action == "stop" || action == "blackout") (void)finishPerformanceLocked();
    writeJSONLine(w, output::encodeOutputStatus(outputStatusLocked()));
}

lumivar::Err lightingStore::saveRoutesLocked(const std::vector<lightingRoute>& routes) {
    lightingWriteOutcome outcome = writeState(files::joinPath(directory, paths::kRoutesFile), output::encodeRoutesFile(routes));
    if (outcome.Replaced) outputRoutes = routes;
    if (outcome.Replaced && !outcome.Err) return std::nullopt;
    if (outcome.Replaced) durabilityPending = true;
    outputStorageFault = true;
    disarmLocked();
    return Error("Routes were not saved");
}

}  // namespace lumivar::lighting
