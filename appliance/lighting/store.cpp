#include "lighting/store.hpp"

#include <cerrno>
#include <cstring>

#include "lighting/show/validate.hpp"
#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {
namespace {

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
// A file over its reading cap: readable, but certainly not what it should be.
bool isTooLarge(const Error& e) { return e.sysErrno() == EFBIG; }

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
    // The device identity, written by the service before the store opens.
    auto id = files::readFile(paths::deviceIdPath(dataDir), 4096);
    if (!id.ok()) return Error(isTooLarge(id.error()) ? "invalid device identity" : "device identity unavailable");
    if (id->size() != 32 || !text::isHex(*id)) return Error("invalid device identity");
    const std::string deviceID = *id;

    // The lighting folder.
    const std::string dir = paths::lightingDirectory(dataDir);
    if (auto e = files::mkdirAll(dir, 0700)) return *e;

    // The control key, created once, crash-safely, and refused unless it is
    // exactly 64 hexadecimal characters.
    const std::string keyPath = files::joinPath(dir, paths::kControlKeyFile);
    const Error invalidKey("invalid control key; refusing replacement");
    auto key = files::readFile(keyPath, 4096);
    if (!key.ok()) {
        if (isTooLarge(key.error())) return invalidKey;
        if (!isNotExist(key.error())) return key.error();
        auto fresh = randomHex(32);
        if (!fresh.ok()) return fresh.error();
        if (auto e = files::createOnceDurable(keyPath, *fresh, 0600, syncDirectory)) return *e;
        key = std::move(fresh);
    }
    if (key->size() != 64 || !text::isHex(*key)) return invalidKey;

    // The store with the default state.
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

    // Output routes.
    auto routes = output::loadOutputRoutes(dir);
    if (!routes.ok()) return routes.error();
    store->outputRoutes = std::move(*routes);

    // The saved snapshot, if any.
    const Error invalid("invalid saved lighting state; refusing replacement");
    auto saved = files::readFile(files::joinPath(dir, paths::kStateFile), kMaxLightingDocument + 1);
    if (!saved.ok()) {
        if (isNotExist(saved.error())) return store;
        if (isTooLarge(saved.error())) return invalid;
        return saved.error();
    }

    // It must be a sound snapshot of this device.
    if (saved->size() > kMaxLightingDocument) return invalid;
    lightingSnapshot snap;
    json::Document parsed;
    if (decodeLightingSnapshot(*saved, snap, parsed)) return invalid;
    if (snap.Schema != 1 || snap.DeviceID != deviceID || snap.OutputEnabled || snap.Revision > kMaxRevision)
        return invalid;

    // The show itself.
    if (auto e = validateParsedLightingPatch(parsed.root().get("patch"))) return *e;

    // Confirm the folder and start the clocks.
    if (auto e = syncDirectory(dir)) return *e;
    store->state = std::move(snap);
    store->effectClock->observe(store->state.Patch, store->currentTime());
    return store;
}

Instant lightingStore::currentTime() const { return now ? now->now() : SystemClock::shared()->now(); }

const std::string& lightingStore::livePatchLocked() {
    if (performance) {
        flushPerformanceLocked();
        return performance->patch;
    }
    if (performanceUnsaved) return *performanceUnsaved;
    return state.Patch;
}

Result<std::shared_ptr<const preparedPatch>> lightingStore::livePreparedLocked() {
    if (performance && performance->live) return performance->live;
    const uint64_t key = livePatchKeyLocked();
    return cache.prepare(livePatchLocked(), key);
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
        for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ expected[i]);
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
// The state and frames resources (routed by store_routes.cpp)

void lightingStore::serveFramesResource(http::ResponseWriter& w, http::Request&) {
    answerUnlocked(w, [&] {
        http::Response out;
        if (commonStepsLocked(out)) framesLocked(out);
        return out;
    });
}

void lightingStore::serveStateResource(http::ResponseWriter& w, http::Request& r, bool import) {
    // A PUT's body is read before the lock is taken, so a slow upload never
    // holds up the pump's polls; its outcome is reported in its turn below.
    std::optional<Result<std::string>> body;
    if (r.method == "PUT" && r.headers.get("Content-Type") == "application/json")
        body.emplace(r.readBody(kMaxLightingDocument));
    answerUnlocked(w, [&] {
        http::Response out;
        if (commonStepsLocked(out)) stateLocked(out, r, import, body ? &*body : nullptr);
        return out;
    });
}

void lightingStore::answerUnlocked(http::ResponseWriter& w, const std::function<http::Response()>& build) {
    http::Response out;
    {
        std::lock_guard<std::mutex> l(mu);
        out = build();
    }
    // A failed write is the server's to handle: it keeps the error and
    // closes the connection.
    (void)http::send(w, out);
}

bool lightingStore::commonStepsLocked(http::Response& out) {
    // A failed save of an expired gesture is reported below, by the
    // "unsaved" performance state and the durability check.
    (void)expirePerformanceLocked();
    if (performance)
        out.headers.set("X-Performance-State", "live");
    else if (performanceUnsaved)
        out.headers.set("X-Performance-State", "unsaved");
    out.headers.set("Content-Type", "application/json");
    out.headers.set("X-Lighting-Revision", std::to_string(state.Revision));
    out.headers.set("X-Device-ID", state.DeviceID);
    if (durabilityPending) {
        if (syncDirectory(directory)) {
            out.error("Lighting storage durability is unconfirmed; reconnect after storage recovers", 503);
            return false;
        }
        durabilityPending = false;
        outputStorageFault = false;
    }
    return true;
}

void lightingStore::setPlaybackHeaders(http::Headers& h) const {
    if (!effectClock) return;
    auto remaining = effectClock->fade.remaining(currentTime());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    h.set("X-Cue-Fade-Remaining-Ms", std::to_string(ms < 0 ? 0 : ms));
}

void lightingStore::framesLocked(http::Response& out) {
    auto frames = renderPreparedLive(livePreparedLocked(), effectClock ? &*effectClock : nullptr, currentTime());
    if (!frames.ok()) {
        out.error("Saved patch cannot be rendered", 500);
        return;
    }
    std::string body;
    json::Writer jw(body);
    jw.beginObject()
        .key("schema")
        .integer(1)
        .key("deviceId")
        .string(state.DeviceID)
        .key("revision")
        .unsignedInteger(state.Revision)
        .key("outputEnabled")
        .boolean(false);
    writeFrameMembers(jw, *frames);
    jw.endObject();
    body.push_back('\n');
    out.status = 200;
    out.body = std::move(body);
}

namespace {
// The snapshot as answered: one JSON object and a line end. Stored and live
// patches are always single JSON values, so encoding cannot fail here; should
// it, the answer says so instead of sending a damaged document.
void snapshotAnswer(http::Response& out, const lightingSnapshot& s, const std::string& patch) {
    lightingSnapshot view = s;
    view.Patch = patch;
    auto encoded = encodeLightingSnapshot(view);
    if (!encoded.ok()) {
        out.error("Could not encode lighting state", 500);
        return;
    }
    encoded->push_back('\n');
    out.status = 200;
    out.body = std::move(*encoded);
}
}  // namespace

void lightingStore::stateLocked(http::Response& out, const http::Request& r, bool import,
                                const Result<std::string>* body) {
    if (r.method == "GET") {
        setPlaybackHeaders(out.headers);
        snapshotAnswer(out, state, livePatchLocked());
        return;
    }
    // The checks run in this order and the first failure answers. A live
    // gesture owns the show until it ends.
    if (performance) {
        out.error("A live gesture is active; wait for it to finish and reload", 409);
        return;
    }
    // Only a JSON body is read.
    if (r.headers.get("Content-Type") != "application/json" || body == nullptr) {
        out.error("JSON required", 415);
        return;
    }
    // The body stayed within the document cap.
    if (!body->ok()) {
        out.error("Lighting document too large", 413);
        return;
    }
    // A well-formed snapshot of schema 1 that does not claim output is on.
    lightingSnapshot next;
    json::Document parsed;
    if (decodeLightingSnapshot(body->value(), next, parsed) || next.Schema != 1 || next.OutputEnabled) {
        out.error("Invalid lighting document", 400);
        return;
    }
    // Meant for this device.
    if (next.DeviceID != state.DeviceID) {
        out.error("Wrong device identity", 409);
        return;
    }
    // Edited from the current revision.
    if (next.Revision != state.Revision) {
        out.error("Revision changed; reload before editing", 409);
        return;
    }
    // The show itself is valid.
    if (auto e = validateParsedLightingPatch(parsed.root().get("patch"))) {
        out.error(e->message(), 400);
        return;
    }
    // An import never replaces the show under armed output.
    if (import && outputArmed) {
        out.error("Stop output before importing a patch", 423);
        return;
    }
    // While output is armed, no routed fixture, address or profile changes.
    if (auto e = allowArmedPatchLocked(next.Patch)) {
        out.error(e->message(), 409);
        return;
    }
    // The revision counter has room for one more.
    if (state.Revision >= kMaxRevision) {
        out.error("Revision exhausted", 409);
        return;
    }
    // Commit; a failed save still tells which revision the store kept.
    if (auto e = commitLightingLocked(next.Patch)) {
        out.headers.set("X-Lighting-Revision", std::to_string(state.Revision));
        out.error(e->message(), 500);
        return;
    }
    // The committed snapshot with its new revision.
    out.headers.set("X-Lighting-Revision", std::to_string(state.Revision));
    setPlaybackHeaders(out.headers);
    snapshotAnswer(out, state, state.Patch);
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

    lightingWriteOutcome outcome = writeStateLocked(files::joinPath(directory, paths::kStateFile), *bytes);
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
