// The lighting store: the one show of the appliance, kept as a snapshot on
// disk with atomic, fsync-confirmed replaces, plus every piece of live
// playback and output state. One mutex guards all of it; functions whose
// names end in "Locked" expect the caller to hold it.
//
// No client is ever written to while the mutex is held: the HTTP entry points
// read and decode the request first, build the whole answer as an
// http::Response under the mutex (answerUnlocked), and send it once the mutex
// is released. Nothing that runs under the mutex takes a ResponseWriter, so a
// client that stops reading stalls only its own connection, never the pump's
// polls, OSC commands or the timers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dmx/route.hpp"
#include "lighting/follow.hpp"
#include "lighting/performance.hpp"
#include "lighting/render/effects.hpp"
#include "lighting/render/render.hpp"
#include "lighting/show/snapshot.hpp"
#include "lighting/timers.hpp"
#include "osc/command.hpp"
#include "output/routes.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/http_response.hpp"
#include "platform/router.hpp"

namespace lumivar::lighting {

// What an atomic file write achieved: whether the new file is in place under
// its final name, and what went wrong (also after a replace whose folder sync
// failed).
struct lightingWriteOutcome {
    bool Replaced = false;
    lumivar::Err Err;
};

using writeStateFunc = std::function<lightingWriteOutcome(const std::string& path, std::string_view bytes)>;
using syncDirectoryFunc = std::function<lumivar::Err(const std::string& path)>;
using randomHexFunc = std::function<Result<std::string>(size_t bytes)>;

inline constexpr size_t kMaxLightingDocument = 2097152;        // 2 MiB
inline constexpr uint64_t kMaxRevision = 9007199254740991ull;  // 2^53 - 1

// What the rules made of an output command ("/api/output" POST). Refusals
// carry their final message; outputCommandStatus maps outcomes to statuses.
enum class outputOutcome {
    applied,
    invalidCommand,      // unreadable, unknown action or invalid routes
    refused,             // not now: wrong device, gesture running, not armed, ...
    storageUnconfirmed,  // arm or resume after an unconfirmed save
    saveFailed,          // the routes file was not saved
};

struct outputResult {
    outputOutcome outcome;
    std::string message;  // empty when applied
};

int outputCommandStatus(outputOutcome outcome);

class lightingStore {
public:
    // Builds the store's routers; the fields are filled in by whoever opens it.
    lightingStore();
    // Stops the timers first, so that no callback runs on a store going away.
    ~lightingStore();
    lightingStore(const lightingStore&) = delete;
    lightingStore& operator=(const lightingStore&) = delete;

    // --- Live gesture (performance session) state.
    std::optional<performanceSession> performance;  // the running live gesture
    std::optional<std::string> performanceUnsaved;  // a gesture's patch whose save failed

    std::mutex mu;
    std::string directory;   // <data-dir>/lighting
    std::string key;         // the 64-character control key
    lightingSnapshot state;  // the saved snapshot as last confirmed written (or loaded)
    writeStateFunc writeState;
    syncDirectoryFunc syncDirectory;
    bool durabilityPending = false;
    bool outputStorageFault = false;
    std::function<lumivar::Err()> requestReboot;
    std::function<lumivar::Err(Instant)> armGuard;

    // --- Output state.
    std::vector<lightingRoute> outputRoutes;
    std::vector<output::plannedLightingFrame> darkFrames;
    std::vector<output::plannedLightingFrame> lastOutput;
    bool outputArmed = false;
    std::string pumpEpoch;
    Instant pumpSeen;
    bool outputBlackout = false;
    // While a file write holds mu, the pump is served from a stand-in: the
    // show last rendered, a copy of the playback clock and the output state as
    // they were when the write began. pumpMu guards it and is never held
    // while taking mu.
    struct pumpStandIn;
    std::mutex pumpMu;
    std::shared_ptr<pumpStandIn> standIn;
    // Tags of the pump's compact answers, made on first use; pumpTagMu guards
    // them and is never held while taking mu.
    std::mutex pumpTagMu;
    std::unique_ptr<output::pumpAnswerTags> pumpTags;

    followClock follow;
    std::optional<lightingEffectClock> effectClock;
    std::shared_ptr<const Clock> now;  // the store's clock; the system clock when empty

    // One-shot timers of the live state (performance lease, follow); real
    // timers unless a test puts manual ones in place before using the store.
    std::shared_ptr<timerService> timers;
    uint64_t performanceSerial = 0;  // serial of the last session begun
    // Random bytes as lower-case hexadecimal for session tokens and cue press
    // identities: randomHex unless a test puts another source in place.
    randomHexFunc randomSource;

    // Decoded documents reused between renders while their bytes are unchanged.
    renderCache cache;
    // The render cache's key for the live patch (livePatchKeyLocked).
    struct liveSource {
        uint64_t revision = 0;       // of the saved snapshot
        uint64_t session = 0;        // serial of the running gesture, 0 without one
        uint64_t sequence = 0;       // its last accepted command
        bool unsaved = false;        // an unsaved gesture patch is held
        const void* text = nullptr;  // where the live text is kept
        size_t size = 0;
        uint64_t edits = 0;  // held gesture values written into the text

        bool operator==(const liveSource&) const = default;
    };
    liveSource liveSeen;
    uint64_t liveKey = 0;
    uint64_t liveTextEdits = 0;  // counts flushPerformanceLocked's writes
    // A gesture move that only sets levels the show already has updates the
    // prepared show and leaves the document text until something reads it.
    // Off, every move goes through the text (the reference the quick path is
    // checked against).
    bool quickGestures = true;

    Instant currentTime() const;

    // The store's request router: every route of the control socket except
    // the internal ones. The Mac desk, the simulation and the rehearsal desk
    // call it too. The table is in store_routes.cpp.
    void serve(http::ResponseWriter& w, http::Request& r) { router_.serve(w, r); }
    // The whole control socket: the store's routes and "/internal/osc" and
    // "/internal/output", which the socket's file mode alone guards.
    void serveControlSocket(http::ResponseWriter& w, http::Request& r) { socketRouter_.serve(w, r); }

    // The control-key and same-origin check; on false it has answered.
    bool authorizeControl(http::ResponseWriter& w, const http::Request& r) const;

    // Replaces the saved patch (the only way the saved snapshot changes).
    lumivar::Err commitLightingLocked(const std::string& patch);

    // The patch readers and the renderer see: the running gesture's working
    // copy, else the unsaved gesture patch, else the saved patch. Levels the
    // gesture holds back are written into its working copy first.
    const std::string& livePatchLocked();
    // The prepared form of that patch: the gesture's own while it has one,
    // else the render cache's.
    Result<std::shared_ptr<const preparedPatch>> livePreparedLocked();

    // Adds "X-Cue-Fade-Remaining-Ms" when the store has an effect clock.
    void setPlaybackHeaders(http::Headers& h) const;

    // --- Live control (performance.cpp, flash_control.cpp, follow.cpp,
    // osc_commands.cpp). The serve functions are the routers' handlers: the
    // router has checked the key (where the route needs it) and the method.
    void servePerformance(http::ResponseWriter& w, http::Request& r);
    // The rules of one performance command (after decoding), applied to the
    // store; performanceStatus turns the outcome into the answer's status.
    performanceResult performLocked(const performanceCommand& c);
    void serveFlash(http::ResponseWriter& w, http::Request& r);
    // The store's rules of one flash command; flashStatus gives the status.
    flashResult flashLocked(const flashCommand& command);
    // "/internal/osc": reached only through the control socket, no key check.
    void serveInternalOSC(http::ResponseWriter& w, http::Request& r);

    // Ends the live gesture when its lease has run out (and saves it).
    lumivar::Err expirePerformanceLocked();
    // Ends the live gesture now; saves its working copy when it changed.
    lumivar::Err finishPerformanceLocked();
    bool performanceRunningLocked() const { return performance.has_value(); }
    // A move's values applied by the quick path; false when it does not
    // apply (nothing changed) and the move goes through the text.
    bool quickMoveLocked(const std::vector<performanceValue>& values);
    // Writes the levels the gesture holds back into its working copy.
    void flushPerformanceLocked();
    // Pushes the gesture's expiry 2 s into the future.
    void renewPerformanceLocked();

    // Follow reacting to a confirmed save of the show.
    void observeFollowLocked(std::string_view previous, std::string_view next);
    void scheduleFollowLocked(Duration delay);
    void advanceFollowLocked(uint64_t generation);
    void cancelFollowLocked();

    // An OSC command ("blackout", "master" or "cue") applied to the store.
    lumivar::Err applyOSCLocked(std::string_view action, std::string_view cueID, double value);
    // The compact desk view answered to the OSC server.
    Result<osc::oscLightingState> oscStateLocked();

    // The timer service, made on first use when none was put in place.
    timerService& timerServiceLocked();
    // nBytes of randomSource (randomHex when none is set).
    Result<std::string> randomHexLocked(size_t nBytes) const;

    // --- Output (store_output.cpp).
    // "/api/output": status, arm, stop, resume, blackout, routes.
    void serveOutput(http::ResponseWriter& w, http::Request& r);
    // "/api/protect/settings": the room camera's private settings (GET, PUT,
    // DELETE); the key is kept here and never answered.
    void serveProtectSettings(http::ResponseWriter& w, http::Request& r);
    // The rules of one output command; outputCommandStatus gives the status.
    outputResult applyOutputCommandLocked(const output::outputCommand& command);
    // "/internal/output": the pump's poll with its epoch handshake.
    void serveInternalOutput(http::ResponseWriter& w, http::Request& r);
    // Renders the live patch and plans one frame per route.
    Result<std::vector<output::plannedLightingFrame>> plannedOutputLocked();
    // A number that changes whenever the text livePatchLocked() answers may
    // have changed: the live patch changes only with a confirmed save (a new
    // revision), a gesture beginning, moving or ending (its serial and
    // sequence), or an unsaved gesture patch being kept or dropped.
    uint64_t livePatchKeyLocked();
    output::outputStatus outputStatusLocked() const;
    output::pumpFrames pumpFramesLocked();
    // Output off: flash and follow cancelled when it was armed, blackout off.
    void disarmLocked();
    // Holds the last look with every emitter dark, or ends that hold.
    void setBlackoutLocked(bool on);
    lumivar::Err saveRoutesLocked(const std::vector<lightingRoute>& routes);
    // writeState, with the pump's polls answered from the stand-in while it
    // runs; what the polls did to the handshake is applied afterwards.
    lightingWriteOutcome writeStateLocked(const std::string& path, std::string_view bytes);
    // The epoch handshake for a poll that arrived at the given time.
    void pumpHandshakeLocked(const std::string& epoch, Instant arrived);
    // The tag of a compact pump answer; empty when no tag could be made.
    std::string pumpTagFor(const output::pumpFrames& answer);

    // Refuses a patch that moves, re-addresses or re-profiles a routed fixture
    // while output is armed.
    lumivar::Err allowArmedPatchLocked(std::string_view patch);

private:
    http::Router router_;
    http::Router socketRouter_;

    void serveFramesResource(http::ResponseWriter& w, http::Request& r);
    void serveStateResource(http::ResponseWriter& w, http::Request& r, bool import);
    // The table of the control socket's routes (store_routes.cpp).
    std::vector<http::Route> routeTable(bool withSocketRoutes);
    http::Route stateRoute();

    // Takes the mutex, builds the answer, releases the mutex, then sends.
    void answerUnlocked(http::ResponseWriter& w, const std::function<http::Response()>& build);

    // Answer builders; each runs under the mutex and only fills out.
    void stateLocked(http::Response& out, const http::Request& r, bool import, const Result<std::string>* body);
    void framesLocked(http::Response& out);
    bool commonStepsLocked(http::Response& out);
    http::Response internalOSCLocked(const std::optional<osc::oscCommand>& command);
};

// Opens the store on a data directory; the folder sync function is used for
// every directory sync the store performs.
Result<std::unique_ptr<lightingStore>> openLightingStoreWithSync(const std::string& dataDir,
                                                                 syncDirectoryFunc syncDirectory);

// Temporary file, write, fsync, rename, folder sync.
lightingWriteOutcome replaceLightingState(const std::string& path, std::string_view bytes,
                                          const syncDirectoryFunc& syncDirectory);
lumivar::Err syncLightingDirectory(const std::string& path);
lightingWriteOutcome atomicLightingWrite(const std::string& path, std::string_view bytes);

// The control-key and same-origin check against a given key; on false it has
// answered 401 "Control key required" or 403 "Same-origin control only".
bool authorizeControl(http::ResponseWriter& w, const http::Request& r, std::string_view key);

}  // namespace lumivar::lighting
