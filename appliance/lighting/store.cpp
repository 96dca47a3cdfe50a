#include "lighting/store.hpp"

#include <cerrno>
#include <cstring>

#include "lighting/validate.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {
namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kKeyFile = "control-key";

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string p(dir);
    if (p.empty() || p.back() != '/') p.push_back('/');
    p += name;
    return p;
}

// The minimal URL reading the origin check needs: scheme, authority (user
// information and host with port) and whether a path follows.
struct originParts {
    std::string scheme;
    std::string host;
    bool hasUser = false;
    bool hasPath = false;
    bool valid = false;
};

originParts parseOrigin(std::string_view s) {
    originParts o;
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return o;
    std::string_view scheme = s.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return o;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return o;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return o;
    o.scheme = text::asciiLower(scheme);
    std::string_view rest = s.substr(colon + 1);
    // Fragment and query do not belong to the path.
    if (auto f = rest.find('#'); f != std::string_view::npos) rest = rest.substr(0, f);
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    if (rest.substr(0, 2) != "//") {
        // Opaque or rootless form: no host at all.
        o.hasPath = !rest.empty();
        o.valid = true;
        return o;
    }
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    o.hasPath = slash != std::string_view::npos;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        o.hasUser = true;
        authority = authority.substr(at + 1);
    }
    o.host = std::string(authority);
    o.valid = true;
    return o;
}

bool isNotExist(const Error& e) { return e.sysErrno() == ENOENT; }

}  // namespace

// ---------------------------------------------------------------------------
// Files

lumivar::Err syncLightingDirectory(const std::string& path) { return files::syncDirectory(path); }

lightingWriteOutcome replaceLightingState(const std::string& path, std::string_view bytes,
                                          const syncDirectoryFunc& syncDirectory) {
    auto r = files::replaceFileAtomic(path, bytes, 0600, ".state-", syncDirectory);
    return lightingWriteOutcome{r.replaced, r.err};
}

lightingWriteOutcome atomicLightingWrite(const std::string& path, std::string_view bytes) {
    return replaceLightingState(path, bytes, syncLightingDirectory);
}

// ---------------------------------------------------------------------------
// Opening

Result<std::unique_ptr<lightingStore>> openLightingStoreWithSync(const std::string& dataDir,
                                                                  syncDirectoryFunc syncDirectory) {
    // 1. The device identity, written by the service before the store opens.
    auto id = files::readFile(joinPath(dataDir, "device-id"), 4096);
    if (!id.ok()) return Error("device identity unavailable");
    if (id->size() != 32 || !text::isHex(*id)) return Error("invalid device identity");
    const std::string deviceID = *id;

    // 2. The lighting folder.
    const std::string dir = joinPath(dataDir, "lighting");
    if (auto e = files::mkdirAll(dir, 0700)) return *e;

    // 3-4. The control key, created once, crash-safely.
    const std::string keyPath = joinPath(dir, kKeyFile);
    auto key = files::readFile(keyPath, 4096);
    if (!key.ok()) {
        if (!isNotExist(key.error())) return key.error();
        auto fresh = randomHex(32);
        if (!fresh.ok()) return fresh.error();
        if (auto e = files::createOnceDurable(keyPath, *fresh, 0600, syncDirectory)) return *e;
        key = std::move(fresh);
    }
    if (key->size() != 64 || !text::isHex(*key)) return Error("invalid control key; refusing replacement");

    // 5. The store with the default state.
    auto store = std::make_unique<lightingStore>();
    store->directory = dir;
    store->key = *key;
    store->syncDirectory = syncDirectory;
    store->writeState = [sync = syncDirectory](const std::string& path, std::string_view bytes) {
        return replaceLightingState(path, bytes, sync);
    };
    store->effectClock.emplace();
    store->now = SystemClock::shared();
    store->state.Schema = 1;
    store->state.DeviceID = deviceID;
    store->state.Revision = 0;
    store->state.Patch = std::string(defaultLightingPatch);
    store->state.OutputEnabled = false;

    // 6. Output routes.
    auto routes = output::loadOutputRoutes(dir);
    if (!routes.ok()) return routes.error();
    store->outputRoutes = std::move(*routes);

    // 7. The saved snapshot, if any.
    auto saved = files::readFile(joinPath(dir, kStateFile), kMaxLightingDocument + 1);
    if (!saved.ok()) {
        if (isNotExist(saved.error())) return store;
        return saved.error();
    }

    // 8. It must be a sound snapshot of this device.
    const Error invalid("invalid saved lighting state; refusing replacement");
    if (saved->size() > kMaxLightingDocument) return invalid;
    lightingSnapshot snap;
    json::Document parsed;
    if (decodeLightingSnapshot(*saved, snap, parsed)) return invalid;
    if (snap.Schema != 1 || snap.DeviceID != deviceID || snap.OutputEnabled || snap.Revision > kMaxRevision)
        return invalid;

    // 9. The show itself.
    if (auto e = validateParsedLightingPatch(parsed.root().get("patch"))) return *e;

    // 10. Confirm the folder and start the clocks.
    if (auto e = syncDirectory(dir)) return *e;
    store->state = std::move(snap);
    store->effectClock->observe(store->state.Patch, store->currentTime());
    return store;
}

Instant lightingStore::currentTime() const { return now ? now->now() : SystemClock::shared()->now(); }

const std::string& lightingStore::livePatchLocked() const {
    if (performance) return performance->patch;
    if (performanceUnsaved) return *performanceUnsaved;
    return state.Patch;
}

// ---------------------------------------------------------------------------
// Authorisation

bool authorizeControl(http::ResponseWriter& w, const http::Request& r, std::string_view key) {
    // Constant-time comparison over the whole expected length.
    const std::string expected = "Bearer " + std::string(key);
    const std::string got = r.headers.get("Authorization");
    bool ok = got.size() == expected.size();
    unsigned char diff = ok ? 0 : 1;
    if (ok) {
        for (size_t i = 0; i < expected.size(); ++i)
            diff |= static_cast<unsigned char>(got[i] ^ expected[i]);
    }
    if (diff != 0 || key.empty()) {
        http::error(w, "Control key required", 401);
        return false;
    }
    if (r.headers.has("Origin")) {
        originParts o = parseOrigin(r.headers.get("Origin"));
        const char* scheme = r.tls ? "https" : "http";
        if (!o.valid || o.scheme != scheme || o.host != r.host() || o.hasPath || o.hasUser) {
            http::error(w, "Same-origin control only", 403);
            return false;
        }
    }
    return true;
}

bool lightingStore::authorizeControl(http::ResponseWriter& w, const http::Request& r) const {
    return lighting::authorizeControl(w, r, key);
}

// ---------------------------------------------------------------------------
// Router

void lightingStore::serve(http::ResponseWriter& w, http::Request& r) {
    if (!authorizeControl(w, r)) return;
    const std::string& p = r.path;
    if (p == "/api/desk/brand") {
        http::error(w, "Desk branding is not available in this build", 501);
        return;
    }
    if (p == "/api/lighting/performance") {
        servePerformance(w, r);
        return;
    }
    if (p == "/api/playback/flash") {
        serveFlash(w, r);
        return;
    }
    if (p == "/api/protect/settings") {
        http::error(w, "Camera settings are not available in this build", 501);
        return;
    }
    if (p == "/api/system/reboot") {
        http::error(w, "Reboot is not available in this build", 501);
        return;
    }
    if (p == "/api/output") {
        serveOutput(w, r);
        return;
    }
    if (p == "/api/lighting/frames") {
        if (r.method != "GET") {
            w.header().set("Allow", "GET");
            http::error(w, "Frames are read-only", 405);
            return;
        }
        std::lock_guard<std::mutex> l(mu);
        if (!commonStepsLocked(w)) return;
        serveFrames(w);
        return;
    }
    const bool import = p == "/api/lighting/import";
    if (import && r.method != "PUT") {
        w.header().set("Allow", "PUT");
        http::error(w, "Use PUT to import a patch", 405);
        return;
    }
    if (!import && r.method != "GET" && r.method != "PUT") {
        w.header().set("Allow", "GET, PUT");
        http::error(w, "Method not allowed", 405);
        return;
    }
    // A PUT's body is read before the lock is taken, so a slow upload never
    // holds up the pump's polls; its outcome is reported in its turn below.
    std::optional<Result<std::string>> body;
    if (r.method == "PUT" && r.headers.get("Content-Type") == "application/json")
        body.emplace(r.readBody(kMaxLightingDocument));
    std::lock_guard<std::mutex> l(mu);
    if (!commonStepsLocked(w)) return;
    serveState(w, r, import, body ? &*body : nullptr);
}

bool lightingStore::commonStepsLocked(http::ResponseWriter& w) {
    (void)expirePerformanceLocked();
    if (performance)
        w.header().set("X-Performance-State", "live");
    else if (performanceUnsaved)
        w.header().set("X-Performance-State", "unsaved");
    w.header().set("Content-Type", "application/json");
    w.header().set("X-Lighting-Revision", std::to_string(state.Revision));
    w.header().set("X-Device-ID", state.DeviceID);
    if (durabilityPending) {
        if (syncDirectory(directory)) {
            http::error(w, "Lighting storage durability is unconfirmed; reconnect after storage recovers", 503);
            return false;
        }
        durabilityPending = false;
        outputStorageFault = false;
    }
    return true;
}

void lightingStore::setPlaybackHeaders(http::ResponseWriter& w) const {
    if (!effectClock) return;
    auto remaining = effectClock->fade.remaining(currentTime());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    w.header().set("X-Cue-Fade-Remaining-Ms", std::to_string(ms < 0 ? 0 : ms));
}

void lightingStore::serveFrames(http::ResponseWriter& w) {
    auto frames = renderLightingPatchLive(livePatchLocked(), effectClock ? &*effectClock : nullptr, currentTime(), &cache);
    if (!frames.ok()) {
        http::error(w, "Saved patch cannot be rendered", 500);
        return;
    }
    std::string out;
    json::Writer jw(out);
    jw.beginObject()
        .key("schema").integer(1)
        .key("deviceId").string(state.DeviceID)
        .key("revision").unsignedInteger(state.Revision)
        .key("outputEnabled").boolean(false);
    writeFrameMembers(jw, *frames);
    jw.endObject();
    out.push_back('\n');
    w.writeHeader(200);
    w.write(out);
}

namespace {
// The snapshot as answered: one JSON object and a line end. Stored and live
// patches are always single JSON values, so encoding cannot fail here; should
// it, the answer says so instead of sending a damaged document.
void writeSnapshot(http::ResponseWriter& w, const lightingSnapshot& s, const std::string& patch) {
    lightingSnapshot view = s;
    view.Patch = patch;
    auto out = encodeLightingSnapshot(view);
    if (!out.ok()) {
        http::error(w, "Could not encode lighting state", 500);
        return;
    }
    out->push_back('\n');
    w.writeHeader(200);
    w.write(*out);
}
}  // namespace

void lightingStore::serveState(http::ResponseWriter& w, http::Request& r, bool import,
                               const Result<std::string>* body) {
    if (r.method == "GET") {
        setPlaybackHeaders(w);
        writeSnapshot(w, state, livePatchLocked());
        return;
    }
    // 1.
    if (performance) {
        http::error(w, "A live gesture is active; wait for it to finish and reload", 409);
        return;
    }
    // 2.
    if (r.headers.get("Content-Type") != "application/json" || body == nullptr) {
        http::error(w, "JSON required", 415);
        return;
    }
    // 3.
    if (!body->ok()) {
        http::error(w, "Lighting document too large", 413);
        return;
    }
    // 4.
    lightingSnapshot next;
    json::Document parsed;
    if (decodeLightingSnapshot(body->value(), next, parsed) || next.Schema != 1 || next.OutputEnabled) {
        http::error(w, "Invalid lighting document", 400);
        return;
    }
    // 5.
    if (next.DeviceID != state.DeviceID) {
        http::error(w, "Wrong device identity", 409);
        return;
    }
    // 6.
    if (next.Revision != state.Revision) {
        http::error(w, "Revision changed; reload before editing", 409);
        return;
    }
    // 7.
    if (auto e = validateParsedLightingPatch(parsed.root().get("patch"))) {
        http::error(w, e->message(), 400);
        return;
    }
    // 8.
    if (import && outputArmed) {
        http::error(w, "Stop output before importing a patch", 423);
        return;
    }
    // 9.
    if (auto e = allowArmedPatchLocked(next.Patch)) {
        http::error(w, e->message(), 409);
        return;
    }
    // 10.
    if (state.Revision >= kMaxRevision) {
        http::error(w, "Revision exhausted", 409);
        return;
    }
    // 11.
    if (auto e = commitLightingLocked(next.Patch)) {
        w.header().set("X-Lighting-Revision", std::to_string(state.Revision));
        http::error(w, e->message(), 500);
        return;
    }
    // 12.
    w.header().set("X-Lighting-Revision", std::to_string(state.Revision));
    setPlaybackHeaders(w);
    writeSnapshot(w, state, state.Patch);
}

// ---------------------------------------------------------------------------
// Committing

lumivar::Err lightingStore::commitLightingLocked(const std::string& patch) {
    if (performance) return Error("A live gesture is active; wait and reload before editing");
    if (durabilityPending || state.Revision >= kMaxRevision)
        return Error("Lighting storage unavailable or revision exhausted; reconnect before editing");
    lightingSnapshot proposed = state;
    proposed.Patch = patch;
    proposed.Revision = state.Revision + 1;
    auto bytes = encodeLightingSnapshot(proposed);
    if (!bytes.ok()) return Error("Could not encode lighting state");

    lightingWriteOutcome outcome = writeStateLocked(joinPath(directory, kStateFile), *bytes);
    if (outcome.Replaced) {
        std::string previous = std::move(state.Patch);
        state = std::move(proposed);
        durabilityPending = outcome.Err.has_value();
        if (effectClock) {
            Instant t = currentTime();
            effectClock->observe(state.Patch, t);
            effectClock->observeCue(previous, state.Patch, t);
        }
        if (!outcome.Err) {
            outputStorageFault = false;
            performanceUnsaved.reset();
            observeFollowLocked(previous, state.Patch);
            return std::nullopt;
        }
    }
    cancelFollowLocked();
    disarmLocked();
    outputStorageFault = true;
    return Error("Lighting save was not confirmed; reconnect before editing");
}

lightingStore::~lightingStore() {
    if (timers) timers->shutdown();
}

timerService& lightingStore::timerServiceLocked() {
    if (!timers) timers = std::make_shared<threadTimers>();
    return *timers;
}

Result<std::string> lightingStore::randomHexLocked(size_t nBytes) const {
    return randomSource ? randomSource(nBytes) : randomHex(nBytes);
}

lumivar::Err lightingStore::allowArmedPatchLocked(std::string_view patch) {
    if (!outputArmed) return std::nullopt;
    return checkArmedPatch(state.Patch, patch, outputRoutes);
}

}  // namespace lumivar::lighting
