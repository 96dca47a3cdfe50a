// The output side of the lighting store: routes, arming, live blackout, the
// output control route and the pump's poll with its epoch handshake.
#include <chrono>

#include "lighting/store.hpp"
#include "output/routes.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {
namespace {

constexpr size_t kMaxOutputCommand = 65536;

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string p(dir);
    if (p.empty() || p.back() != '/') p.push_back('/');
    p += name;
    return p;
}

http::Response jsonLine(std::string body) {
    body.push_back('\n');
    http::Response answer;
    answer.json(200, std::move(body));
    return answer;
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
    const std::string epoch = r.headers.get(output::kPumpHeader);
    answerUnlocked(w, [&] {
        if (!epoch.empty()) {
            Instant t = currentTime();
            if (epoch != pumpEpoch || t - pumpSeen > std::chrono::seconds(1)) disarmLocked();
            pumpEpoch = epoch;
            pumpSeen = t;
        }
        return jsonLine(output::encodePumpFrames(pumpFramesLocked()));
    });
}

void lightingStore::serveOutput(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
        answerUnlocked(w, [&] {
            (void)expirePerformanceLocked();
            return jsonLine(output::encodeOutputStatus(outputStatusLocked()));
        });
        return;
    }
    if (r.method != "POST") {
        w.header().set("Allow", "GET, POST");
        http::error(w, "Method not allowed", 405);
        return;
    }
    // 1-2: content type and command, before the lock.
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
    answerUnlocked(w, [&] { return outputCommandLocked(*command); });
}

http::Response lightingStore::outputCommandLocked(const output::outputCommand& c) {
    http::Response out;
    if (c.DeviceID != state.DeviceID) {
        return out.error("Wrong device identity", 409);
    }
    const std::string& action = c.Action;
    if ((action == "arm" || action == "resume") && (durabilityPending || outputStorageFault)) {
        return out.error("Confirm a successful lighting save before arming after a storage fault", 503);
    }
    (void)expirePerformanceLocked();
    if (performanceRunningLocked() && action != "stop" && action != "blackout") {
        return out.error("Finish the live gesture before changing output", 409);
    }

    if (action == "arm") {
        if (armGuard) {
            if (auto e = armGuard(currentTime())) {
                return out.error(e->message(), 409);
            }
        }
        if (outputRoutes.empty()) {
            return out.error("Add at least one controller route before arming", 409);
        }
        if (outputArmed) {
            return out.error("Already armed; use Resume to leave blackout", 409);
        }
        if (auto fp = physicalFootprint(state.Patch, outputRoutes); !fp.ok()) {
            return out.error(fp.error().message(), 409);
        }
        if (auto planned = plannedOutputLocked(); !planned.ok()) {
            return out.error("Can't arm: " + planned.error().message(), 409);
        }
        lastOutput.clear();
        if (effectClock) effectClock->flash = flashPulse{};
        outputArmed = true;
        setBlackoutLocked(false);
    } else if (action == "stop") {
        disarmLocked();
    } else if (action == "resume") {
        if (!outputArmed) {
            return out.error("Arm output first", 409);
        }
        setBlackoutLocked(false);
    } else if (action == "blackout") {
        if (!outputArmed) {
            return out.error("Arm output before blackout", 409);
        }
        setBlackoutLocked(true);
    } else if (action == "routes") {
        if (outputArmed) {
            return out.error("Stop output before changing routes", 409);
        }
        if (auto e = output::validateOutputRoutes(c.Routes)) {
            return out.error(e->message(), 400);
        }
        if (auto e = saveRoutesLocked(c.Routes)) {
            return out.error(e->message(), 500);
        }
    } else {
        return out.error("Unknown output action", 400);
    }
    if (action == "stop" || action == "blackout") (void)finishPerformanceLocked();
    return jsonLine(output::encodeOutputStatus(outputStatusLocked()));
}

lumivar::Err lightingStore::saveRoutesLocked(const std::vector<lightingRoute>& routes) {
    lightingWriteOutcome outcome = writeState(joinPath(directory, output::kRoutesFileName), output::encodeRoutesFile(routes));
    if (outcome.Replaced) outputRoutes = routes;
    if (outcome.Replaced && !outcome.Err) return std::nullopt;
    if (outcome.Replaced) durabilityPending = true;
    outputStorageFault = true;
    disarmLocked();
    return Error("Routes were not saved");
}

}  // namespace lumivar::lighting
