// The output authority session: who may drive the loopback test routes and
// when. A Session holds one reviewed plan (versions, manifest digests,
// fixtures, routes and the evidence behind them), a phase ("disarmed",
// "armed", "blackout", "stopped") with a plain reason, an owner lease with an
// epoch, a strictly increasing command sequence, and per-node releases and
// faults.
//
// It never touches a socket and never reads a clock: every operation takes
// the current time, takes the session's own mutex for its whole run and first
// advances the session to that time (lease expiry, an expired state feed, a
// clock that moved backward). It distrusts its inputs: stale, reordered,
// regressed, changed-without-a-new-revision and expired inputs drop it to
// "disarmed"; a backward clock or a structural change after use can only be
// cured by a new session. Its status always says that it models loopback
// traffic only, with output disabled and no physical output ready.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/udp.hpp"

namespace lumivar::outputpolicy {

inline constexpr uint64_t kMaxExactInteger = 9007199254740991ull;
inline constexpr size_t kMaxPlanRoutes = 64;
inline constexpr size_t kMaxPlanFixtures = 4096;
// How long one accepted observation keeps the state feed confirmed.
inline constexpr Duration kConfirmationWindow = std::chrono::seconds(2);

struct StructuralVersions {
    uint64_t Patch = 0, Profiles = 0, Routes = 0, Handoff = 0;
    bool operator==(const StructuralVersions&) const = default;
};

struct Versions {
    uint64_t State = 0;  // the lighting snapshot revision
    uint64_t Patch = 0, Profiles = 0, Routes = 0, Handoff = 0;
    StructuralVersions Structural() const { return {Patch, Profiles, Routes, Handoff}; }
    bool operator==(const Versions&) const = default;
};

struct Route {
    std::string ID;
    std::string NodeID;
    int64_t Universe = 0;
    net::Endpoint Destination;           // IPv4 address and UDP port
    std::optional<int64_t> PortAddress;  // absent is invalid
    bool operator==(const Route&) const = default;
};

struct Evidence {
    StructuralVersions For;  // the versions the evidence was reviewed for
    std::string ProfilesRef, HandoffRef, TestEnvelopeRef, StopPolicyRef, AttendantRef;
    bool operator==(const Evidence&) const = default;
};

struct Plan {
    outputpolicy::Versions Versions;
    std::string FixtureManifestDigest;  // 64 hexadecimal characters
    std::string ProfileManifestDigest;  // 64 hexadecimal characters
    std::vector<std::string> FixtureIDs;
    std::vector<Route> Routes;
    outputpolicy::Evidence Evidence;
    bool operator==(const Plan&) const = default;
};

struct Command {
    std::string ID;  // "<session ID>/<sequence>"
    std::string SessionID, DeviceID, Actor;
    uint64_t Sequence = 0;
    Versions Expected;
    uint64_t LeaseEpoch = 0;
    std::string Kind;           // claim, renew, arm, blackout, gate, stop, release
    std::string NodeID;         // for "release"
    Duration LeaseDuration{0};  // for "claim" and "renew"
    bool operator==(const Command&) const = default;
};

struct Status {
    std::string Mode = "policy-model-loopback-only";
    bool OutputEnabled = false;
    bool PhysicalReady = false;
    std::string Phase;
    std::string Reason;
    outputpolicy::Versions Versions;
    std::string Owner;  // empty when nobody holds the lease
    uint64_t LeaseEpoch = 0;
    Instant LeaseUntil;
    Instant StateConfirmedUntil;  // last confirmation + 2 s
    uint64_t LastSequence = 0;
    bool ReviewRequired = false;
    std::vector<std::string> ReleasedNodes;  // sorted ascending
    std::vector<std::string> FaultedNodes;   // sorted ascending
};

// What Apply answers, with every error too: whether the command repeated the
// last accepted one exactly, and the status after the attempt.
struct CommandResult {
    bool Duplicate = false;
    outputpolicy::Status Status;
};

// The route digest of a valid plan (lower-case hex SHA-256 of its routes,
// sorted by ID, as compact JSON), or the first check that fails.
Result<std::string> validatePlan(const Plan& plan);

class Session {
public:
    // Fails with "explicit session/device/clock required" or validatePlan's
    // error.
    static Result<std::unique_ptr<Session>> NewSession(std::string_view sessionID, std::string_view deviceID,
                                                       const Plan& plan, Instant now);

    Err Observe(const Plan& plan, bool storageConfirmed, Instant now);
    std::pair<CommandResult, Err> Apply(const Command& command, Instant now);
    Err FaultNode(std::string_view nodeID, std::string_view reason, Instant now);
    bool CanRequestLoopbackWrite(std::string_view nodeID, Instant now);
    Status GetStatus(Instant now);
    void EndSession(Instant now);
    void StandDown(std::string_view reason, Instant now);

private:
    Session() = default;
    void advanceLocked(Instant now);
    void disarmLocked(std::string_view reason);
    bool activeLocked(const Route& r) const;
    bool hasActiveNodesLocked() const;
    Err prerequisitesLocked() const;
    Status statusLocked() const;
    Err applyKindLocked(const Command& c, Instant now);
    Err releaseLocked(const Command& c);

    std::mutex mu_;
    std::string id_, device_;
    Plan plan_;
    std::string routeDigest_;
    std::string phase_ = "disarmed";
    std::string reason_;
    std::string owner_;
    uint64_t leaseEpoch_ = 0;
    Instant leaseUntil_;
    Instant lastNow_;
    Instant lastConfirmed_;
    uint64_t lastSequence_ = 0;
    std::optional<Command> lastCommand_;
    bool everArmed_ = false, reviewRequired_ = false, storageConfirmed_ = false, clockFault_ = false;
    std::set<std::string> releasedNodes_;
    std::set<std::string> releasedAddresses_;
    std::map<std::string, std::string> faults_;
};

}  // namespace lumivar::outputpolicy
