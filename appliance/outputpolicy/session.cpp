/*
 * Validates plans and runs the output-authority session state machine. Each public operation locks
 * mu_, calls advanceLocked to move the session to the caller's time, and then acts. Helpers named
 * Locked assume the lock is already held and never take it. validatePlan turns a plan into a route
 * digest, which is stored in routeDigest_ and compared by Observe to detect changed routes. Apply
 * checks identity, duplicates, ordering, ownership, expected versions and lease epoch before
 * dispatching to applyKindLocked. CanRequestLoopbackWrite combines phase, owner, prerequisites and
 * per-node state into a single yes or no.
 */
#include "outputpolicy/session.hpp"

#include <algorithm>
#include <tuple>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace lumivar::outputpolicy {

namespace {

// prerequisitesLocked returns this one message for every failed prerequisite except "no active
// nodes", and a failed arm also copies it into reason_.
constexpr const char* kPrerequisites =
    "durable state and version-bound profile/handoff/envelope/stop/attendance references required";

// A trimmed text that is not empty, from an untrimmed text of at most 128
// bytes.
bool identity(std::string_view s) { return s.size() <= 128 && !text::trimSpace(s).empty(); }

// Reports a regression when any of the five counters went down. Equal counters pass, so resending
// the same versions is allowed; for example, State going from 5 to 4 is a regression even if the
// other four counters rose.
bool versionsRegressed(const Versions& next, const Versions& old) {
    return next.State < old.State || next.Patch < old.Patch || next.Profiles < old.Profiles ||
           next.Routes < old.Routes || next.Handoff < old.Handoff;
}

// The text must decode as hex to exactly 32 bytes, which is 64 hex characters. Text that does not
// decode, or decodes to another length, fails.
bool digest32(std::string_view hex) {
    auto bytes = crypto::hexDecode(hex);
    return bytes && bytes->size() == 32;
}

// nodeOfAddress and addressOfNode together keep node IDs and addresses one-to-one across the whole
// list. The ports set rejects a repeated (address, UDP port, port address) triple. An empty list
// passes here; validatePlan rejects empty lists before calling this.
Err checkRoutes(const std::vector<Route>& routes) {
    static constexpr const char* kLoopbackOnly = "only explicit loopback route mappings are valid in this model";
    std::set<std::string> ids;
    std::map<std::string, std::string> nodeOfAddress, addressOfNode;
    std::set<std::tuple<std::string, uint16_t, int64_t>> ports;
    for (const auto& r : routes) {
        const auto& d = r.Destination;
        // A repeated route ID fails here, as does a universe outside 1..63999, an absent port
        // address or one outside 0..32767, a non-loopback destination, or a UDP port below 1024.
        // All of these share one message.
        if (!identity(r.ID) || !identity(r.NodeID) || !ids.insert(r.ID).second || r.Universe < 1 ||
            r.Universe > 63999 || !r.PortAddress || *r.PortAddress < 0 || *r.PortAddress > 32767 ||
            !d.address.isLoopback() || d.port < 1024)
            return Error(kLoopbackOnly);
        const std::string address = d.address.str();
        // emplace returns false when the address was already seen, and in that case the stored
        // node must be the same one.
        auto [node, newAddress] = nodeOfAddress.emplace(address, r.NodeID);
        if (!newAddress && node->second != r.NodeID)
            return Error("one address cannot hide behind different node identities");
        auto [addr, newNode] = addressOfNode.emplace(r.NodeID, address);
        if (!newNode && addr->second != address) return Error("one node cannot silently change address");
        // For example, two routes to the same address, UDP port and port address are duplicates,
        // but the same address and UDP port with port addresses 1 and 2 are accepted.
        if (!ports.emplace(address, d.port, *r.PortAddress).second) return Error("duplicate node port mapping");
    }
    return {};
}

// Takes the routes by value, so sorting does not touch the caller's plan. Sorting by ID makes the
// digest independent of route order.
std::string routeDigest(std::vector<Route> routes) {
    std::sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.ID < b.ID; });
    std::string out;
    json::Writer w(out);
    w.beginArray();
    for (const auto& r : routes) {
        w.beginObject();
        w.key("ID").string(r.ID);
        w.key("NodeID").string(r.NodeID);
        w.key("Universe").integer(r.Universe);
        w.key("Destination").string(r.Destination.str());
        // Only reached through validatePlan after checkRoutes has required a port address, so the
        // fallback of 0 does not apply to stored digests.
        w.key("PortAddress").integer(r.PortAddress.value_or(0));
        w.endObject();
    }
    w.endArray();
    return sha256Hex(out);
}

// Returns a sorted copy so that Observe's fixture comparison ignores order. Duplicates are kept;
// validatePlan rejects them anyway.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: revision range, list sizes,
// manifest digests, nonzero structural revisions, routes, then fixtures. State may be zero and
// FixtureIDs may be empty here; arming later requires at least one fixture.
Result<std::string> validatePlan(const Plan& p) {
    const Versions& v = p.Versions;
    // kMaxExactInteger is 2^53 − 1, the largest integer a JavaScript number holds exactly. Every
    // revision, including State, must stay within it.
    for (uint64_t n : {v.State, v.Patch, v.Profiles, v.Routes, v.Handoff})
        if (n > kMaxExactInteger) return Error("revision exceeds exact browser integer range");
    if (p.Routes.empty() || p.Routes.size() > kMaxPlanRoutes || p.FixtureIDs.size() > kMaxPlanFixtures)
        return Error("bounded explicit routes/fixtures required");
    if (!digest32(p.FixtureManifestDigest) || !digest32(p.ProfileManifestDigest))
        return Error("explicit fixture/profile manifest digests required");
    if (v.Patch == 0 || v.Profiles == 0 || v.Routes == 0 || v.Handoff == 0)
        return Error("explicit nonzero structural revisions required");
    if (Err err = checkRoutes(p.Routes)) return *err;
    std::set<std::string> fixtures;
    for (const auto& f : p.FixtureIDs)
        if (!identity(f) || !fixtures.insert(f).second) return Error("unique fixture identities required");
    return routeDigest(p.Routes);
}

Result<std::unique_ptr<Session>> Session::NewSession(std::string_view sessionID, std::string_view deviceID,
                                                     const Plan& plan, Instant now) {
    // A default-constructed Instant counts as no clock and is rejected.
    if (!identity(sessionID) || !identity(deviceID) || now == Instant{})
        return Error("explicit session/device/clock required");
    auto digest = validatePlan(plan);
    if (!digest) return digest.error();
    // The constructor is private, so the object is built with new rather than make_unique.
    std::unique_ptr<Session> s(new Session());
    s->id_ = sessionID;
    s->device_ = deviceID;
    s->plan_ = plan;
    s->routeDigest_ = std::move(*digest);
    // The session starts disarmed, with no owner and storageConfirmed_ false. An accepted Observe
    // and a claim must therefore both come before an arm can succeed.
    s->reason_ = "Explicit model lease and arm required; no physical capability.";
    s->lastNow_ = now;
    return s;
}

// ---------------------------------------------------------------------------
// Helpers that expect mu_ held

void Session::disarmLocked(std::string_view reason) {
    // "stopped" is terminal, so disarming never leaves it, but reason_ is still overwritten.
    if (phase_ != "stopped") phase_ = "disarmed";
    reason_ = reason;
}

// Order matters here: a backward clock returns before lease and feed checks, and lastNow_ is not
// updated. clockFault_ is never cleared in this file, so every later arm fails its prerequisites.
void Session::advanceLocked(Instant now) {
    if (now < lastNow_) {
        clockFault_ = true;
        disarmLocked("Clock moved backward; new session required.");
        return;
    }
    lastNow_ = now;
    // The lease ends when now reaches leaseUntil_. For example, a 5 s claim at t=10 loses its
    // owner at t=15. Incrementing the epoch makes any command that carries the old epoch stale.
    if (!owner_.empty() && !(now < leaseUntil_)) {
        owner_.clear();
        ++leaseEpoch_;
        disarmLocked("Owner lease expired; explicit claim and arm required.");
    }
    // Confirmation lapses only once strictly more than kConfirmationWindow has passed. With a
    // confirmation at 10 s, the feed is still confirmed at 12 s and lapses just after.
    if (storageConfirmed_ && now - lastConfirmed_ > kConfirmationWindow) {
        storageConfirmed_ = false;
        disarmLocked("Confirmed state feed expired; valid observation and explicit arm required.");
    }
}

// A route is inactive when its node is released, its address is released, or its node is faulted.
bool Session::activeLocked(const Route& r) const {
    return !releasedNodes_.contains(r.NodeID) && !releasedAddresses_.contains(r.Destination.address.str()) &&
           !faults_.contains(r.NodeID);
}

bool Session::hasActiveNodesLocked() const {
    return std::any_of(plan_.Routes.begin(), plan_.Routes.end(), [this](const Route& r) { return activeLocked(r); });
}

// Every condition must hold: confirmed storage, no clock fault, no pending review, at least one
// fixture, evidence reviewed for exactly the current structural versions, and all five references
// valid. A further requirement is that at least one route stays active.
Err Session::prerequisitesLocked() const {
    const Evidence& e = plan_.Evidence;
    bool references = identity(e.ProfilesRef) && identity(e.HandoffRef) && identity(e.TestEnvelopeRef) &&
                      identity(e.StopPolicyRef) && identity(e.AttendantRef);
    if (!storageConfirmed_ || clockFault_ || reviewRequired_ || plan_.FixtureIDs.empty() ||
        !(e.For == plan_.Versions.Structural()) || !references)
        return Error(kPrerequisites);
    if (!hasActiveNodesLocked()) return Error("no active modeled nodes");
    return {};
}

// Mode, OutputEnabled and PhysicalReady keep their struct defaults. StateConfirmedUntil is
// computed even when storage is unconfirmed. Both node lists come out sorted because std::set and
// std::map keys iterate in ascending order.
Status Session::statusLocked() const {
    Status s;
    s.Phase = phase_;
    s.Reason = reason_;
    s.Versions = plan_.Versions;
    s.Owner = owner_;
    s.LeaseEpoch = leaseEpoch_;
    s.LeaseUntil = leaseUntil_;
    s.StateConfirmedUntil = lastConfirmed_ + kConfirmationWindow;
    s.LastSequence = lastSequence_;
    s.ReviewRequired = reviewRequired_;
    s.ReleasedNodes.assign(releasedNodes_.begin(), releasedNodes_.end());
    for (const auto& [node, reason] : faults_) s.FaultedNodes.push_back(node);
    return s;
}

// ---------------------------------------------------------------------------
// Operations

Err Session::Observe(const Plan& next, bool storageConfirmed, Instant now) {
    // Observe accepts a new plan only when storage is confirmed, the plan validates, no counter
    // regresses, and every changed part carries its own revision bump. Every rejection sets
    // storageConfirmed_ false and keeps the old plan.
    std::lock_guard lock(mu_);
    advanceLocked(now);
    if (phase_ == "stopped") return Error("session stopped");
    if (!storageConfirmed) {
        storageConfirmed_ = false;
        disarmLocked("Storage unconfirmed.");
        return Error("storage unconfirmed");
    }
    auto digest = validatePlan(next);
    if (!digest || versionsRegressed(next.Versions, plan_.Versions)) {
        storageConfirmed_ = false;
        disarmLocked("Invalid/regressed plan.");
        return Error("invalid/regressed plan");
    }
    const Versions &nv = next.Versions, &ov = plan_.Versions;
    // Each flag records which part of the plan differs from the current one. Fixtures are compared
    // as sorted lists, and routes by digest, so reordering alone is not a change.
    bool fixtureManifest = next.FixtureManifestDigest != plan_.FixtureManifestDigest;
    bool profileManifest = next.ProfileManifestDigest != plan_.ProfileManifestDigest;
    bool fixtures = sorted(next.FixtureIDs) != sorted(plan_.FixtureIDs);
    bool routes = *digest != routeDigest_;
    bool evidence = !(next.Evidence == plan_.Evidence);
    // Each change must bump its own counter: routes need Routes, the fixture manifest needs Patch,
    // the profile manifest needs Profiles, and evidence needs Handoff. A changed fixture list is
    // accepted only together with a changed fixture manifest digest. For example, new routes with
    // an unchanged Routes counter are rejected.
    if ((routes && nv.Routes == ov.Routes) || (fixtureManifest && nv.Patch == ov.Patch) ||
        (profileManifest && nv.Profiles == ov.Profiles) || (fixtures && !fixtureManifest) ||
        (evidence && nv.Handoff == ov.Handoff)) {
        storageConfirmed_ = false;
        disarmLocked("Changed plan data without a new revision.");
        return Error("changed data at same structural revision");
    }
    // Any structural change disarms the session. If it was ever armed, or has releases or faults,
    // reviewRequired_ is set; nothing here clears it, so the plan is not adopted and no later arm
    // can pass.
    if (!(nv.Structural() == ov.Structural()) || fixtureManifest || profileManifest || routes) {
        disarmLocked("Structural plan changed; review before arm.");
        if (everArmed_ || !releasedNodes_.empty() || !faults_.empty()) {
            reviewRequired_ = true;
            storageConfirmed_ = false;
            return Error("used structural plan requires a new reviewed session");
        }
    }
    // Plans that changed only State adopt without disarming.
    plan_ = next;
    routeDigest_ = std::move(*digest);
    storageConfirmed_ = true;
    // Restarts the confirmation window from this call's time.
    lastConfirmed_ = now;
    return {};
}

std::pair<CommandResult, Err> Session::Apply(const Command& c, Instant now) {
    std::lock_guard lock(mu_);
    advanceLocked(now);
    // Every answer, error or not, carries the status as it stands after the attempt.
    auto answer = [this](Err err, bool duplicate = false) {
        return std::pair<CommandResult, Err>{CommandResult{duplicate, statusLocked()}, std::move(err)};
    };
    if (c.SessionID != id_ || c.DeviceID != device_ || !identity(c.Actor))
        return answer(Error("wrong session/device/actor"));
    // Only the last accepted command is remembered. An exact repeat is answered as Duplicate
    // without being applied again, and a changed command under the same sequence disarms. This
    // check comes before the stopped check, so a retried stop still gets its duplicate answer.
    // Sequence 0 is never a duplicate, because lastCommand_ is empty until a command is accepted.
    if (lastCommand_ && c.Sequence == lastSequence_) {
        if (c.Actor != lastCommand_->Actor) return answer(Error("duplicate actor mismatch"));
        if (c == *lastCommand_) return answer({}, true);
        disarmLocked("Conflicting duplicate command.");
        return answer(Error("same sequence changed command data"));
    }
    if (phase_ == "stopped") return answer(Error("session stopped"));
    bool isOwner = !owner_.empty() && c.Actor == owner_;
    // For example, with id_ "s1" and lastSequence_ 4, the only acceptable command is sequence 5
    // with ID "s1/5". Only the owner's out-of-order command disarms; anyone else's is simply
    // refused.
    if (c.Sequence == 0 || c.Sequence > kMaxExactInteger || c.Sequence != lastSequence_ + 1 ||
        c.ID != id_ + "/" + std::to_string(c.Sequence)) {
        if (isOwner) disarmLocked("Owner command out of order; explicit rearm required.");
        return answer(Error("command out of order or ID reused"));
    }
    // A claim from the current owner passes this check and then fails in applyKindLocked with
    // "owner already present".
    if (c.Kind != "claim" && !isOwner) return answer(Error("actor does not own the lease"));
    // Expected must match all five current versions, State included, and a mismatch disarms even
    // before the epoch check.
    if (!(c.Expected == plan_.Versions)) {
        disarmLocked("Stale expected revisions.");
        return answer(Error("stale expected revisions"));
    }
    if (c.LeaseEpoch != leaseEpoch_) return answer(Error("stale lease epoch"));
    // On failure, neither lastCommand_ nor lastSequence_ moves, so the same sequence may be
    // retried.
    if (Err err = applyKindLocked(c, now)) return answer(std::move(err));
    lastCommand_ = c;
    lastSequence_ = c.Sequence;
    return answer({});
}

Err Session::applyKindLocked(const Command& c, Instant now) {
    // Both bounds are inclusive: 1 s and 30 s are accepted.
    auto leaseOK = [&] {
        return c.LeaseDuration >= std::chrono::seconds(1) && c.LeaseDuration <= std::chrono::seconds(30);
    };
    if (c.Kind == "claim") {
        if (!owner_.empty()) return Error("owner already present");
        if (!leaseOK()) return Error("lease duration must be 1–30 seconds");
        // Each claim starts a new epoch and leaves the session disarmed, so a new owner must
        // always arm explicitly.
        ++leaseEpoch_;
        owner_ = c.Actor;
        leaseUntil_ = now + c.LeaseDuration;
        disarmLocked("Lease claimed; explicit arm still required.");
    } else if (c.Kind == "renew") {
        if (!leaseOK()) return Error("lease duration must be 1–30 seconds");
        // Renew keeps the epoch and may shorten the lease as well as lengthen it.
        leaseUntil_ = now + c.LeaseDuration;
    } else if (c.Kind == "arm") {
        // Arm rechecks every prerequisite, and a failure disarms with that message. Arming while
        // already armed or in blackout succeeds without changing phase, so a blackout stays a
        // blackout.
        if (Err err = prerequisitesLocked()) {
            disarmLocked(err->message());
            return err;
        }
        if (phase_ != "armed" && phase_ != "blackout") {
            phase_ = "armed";
            everArmed_ = true;
            reason_ = "Model gate armed for loopback requests only; no physical feedback.";
        }
    } else if (c.Kind == "blackout") {
        // Blackout can only follow an armed or blackout phase.
        if (phase_ != "armed" && phase_ != "blackout") return Error("model must be armed");
        phase_ = "blackout";
        reason_ = "Request mechanical-hold blackout only; transport/profile validation still required.";
    } else if (c.Kind == "gate") {
        // Apply has already refused stopped sessions, so "gate" never revives a stopped one.
        phase_ = "disarmed";
        reason_ = "Explicit traffic stand-down; darkness is unknown.";
    } else if (c.Kind == "stop") {
        // After a stop, Apply refuses every command except an exact duplicate of the last one.
        phase_ = "stopped";
        reason_ = "Terminal traffic stop; no claim of physical darkness.";
    } else if (c.Kind == "release") {
        return releaseLocked(c);
    } else {
        return Error("unknown model command");
    }
    return {};
}

// Releases every route of that node and records both the node and its address. The session is
// disarmed only when no active route remains. Releasing the same node again succeeds.
Err Session::releaseLocked(const Command& c) {
    bool found = false;
    for (const auto& r : plan_.Routes) {
        if (r.NodeID != c.NodeID) continue;
        found = true;
        releasedNodes_.insert(r.NodeID);
        releasedAddresses_.insert(r.Destination.address.str());
    }
    if (!found) return Error("unknown node");
    reason_ = "Node released silently; no automatic reclaim.";
    if (!hasActiveNodesLocked()) disarmLocked("All modeled nodes released/faulted; no automatic reclaim.");
    return {};
}

// Needs no lease and ignores phase. The reason is cut to 512 bytes, and a blank reason becomes the
// default text. A later fault on the same node replaces the earlier reason.
Err Session::FaultNode(std::string_view nodeID, std::string_view reason, Instant now) {
    std::lock_guard lock(mu_);
    advanceLocked(now);
    std::string text(reason.substr(0, 512));
    if (text::trimSpace(text).empty()) text = "Unspecified node fault";
    bool known =
        std::any_of(plan_.Routes.begin(), plan_.Routes.end(), [&](const Route& r) { return r.NodeID == nodeID; });
    if (!known) return Error("unknown node");
    faults_[std::string(nodeID)] = std::move(text);
    if (!hasActiveNodesLocked()) disarmLocked("All modeled nodes faulted/released; explicit new session required.");
    return {};
}

bool Session::CanRequestLoopbackWrite(std::string_view nodeID, Instant now) {
    std::lock_guard lock(mu_);
    advanceLocked(now);
    // advanceLocked runs first, so a lease that has just expired clears the owner and the answer
    // becomes false. The node must also be in the plan and active.
    if ((phase_ != "armed" && phase_ != "blackout") || owner_.empty() || prerequisitesLocked()) return false;
    auto it =
        std::find_if(plan_.Routes.begin(), plan_.Routes.end(), [&](const Route& r) { return r.NodeID == nodeID; });
    return it != plan_.Routes.end() && activeLocked(*it);
}

Status Session::GetStatus(Instant now) {
    std::lock_guard lock(mu_);
    // Reading status also advances time, so it can expire the lease or the feed and disarm the
    // session.
    advanceLocked(now);
    return statusLocked();
}

void Session::EndSession(Instant now) {
    std::lock_guard lock(mu_);
    advanceLocked(now);
    // Ending twice keeps the first stop's reason.
    if (phase_ == "stopped") return;
    phase_ = "stopped";
    reason_ = "Process session ended; traffic stopped, physical darkness unknown.";
}

void Session::StandDown(std::string_view reason, Instant now) {
    std::lock_guard lock(mu_);
    advanceLocked(now);
    // Disarms with the caller's reason; a stopped session stays stopped.
    disarmLocked(reason);
}

}  // namespace lumivar::outputpolicy
