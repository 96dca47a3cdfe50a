/*
 * Decodes the panel's policy command from a strictly parsed JSON object in passes: every key must
 * be in kKeys, every required key present and not null, then each member is decoded by name into
 * simulationCommand, and only then is the schema checked. authorityCommand copies a decoded
 * command into the authority's command form, adding the route's node and the fixed panel lease.
 * writeAuthorityStatus writes the status fields in a fixed order, using helpers for the version
 * object, node lists and time points.
 */
#include "simulation/command.hpp"

#include <algorithm>
#include <array>

#include "lighting/show/validate.hpp"
#include "platform/log.hpp"

namespace lumivar::simulation {

namespace {

// Serves both as the list of allowed keys and as the list of required ones; "routeID" is required
// only when the action is "release".
constexpr std::array<std::string_view, 10> kKeys{"schema",    "action",   "routeID",  "actor",    "id",
                                                 "sessionId", "deviceId", "sequence", "expected", "leaseEpoch"};
constexpr std::array<std::string_view, 5> kVersionKeys{"State", "Patch", "Profiles", "Routes", "Handoff"};

Err getUnsigned(json::Value v, uint64_t& out) {
    auto n = v.asUint64();
    // Both the JSON kind and the conversion must succeed; either failing gives the same message.
    if (!v.isNumber() || !n) return Error("expected an unsigned integer");
    out = *n;
    return {};
}

Err getText(json::Value v, std::string& out) {
    if (!v.isString()) return Error("expected a string");
    out = v.str();
    return {};
}

Err decodeVersions(json::Value v, outputpolicy::Versions& out) {
    // With exactly five members and all five names found below, no other key can be present; an
    // object with a sixth key fails here before any lookup.
    if (!v.isObject() || v.size() != kVersionKeys.size()) return Error("explicit versions required");
    // Ordered like kVersionKeys, so index i pairs each key with its field.
    uint64_t* fields[] = {&out.State, &out.Patch, &out.Profiles, &out.Routes, &out.Handoff};
    for (size_t i = 0; i < kVersionKeys.size(); ++i) {
        json::Value f = v.get(kVersionKeys[i]);
        if (!f.exists() || f.isNull()) return Error("explicit exact version fields required");
        if (Err err = getUnsigned(f, *fields[i])) return err;
    }
    return {};
}

Err decodeMember(std::string_view key, json::Value v, simulationCommand& c) {
    if (key == "schema") {
        auto n = v.asInt64();
        if (!v.isNumber() || !n) return Error("expected an integer");
        c.Schema = *n;
        return {};
    }
    if (key == "action") return getText(v, c.Action);
    if (key == "routeID") return getText(v, c.RouteID);
    if (key == "actor") return getText(v, c.Actor);
    if (key == "id") return getText(v, c.ID);
    if (key == "sessionId") return getText(v, c.SessionID);
    if (key == "deviceId") return getText(v, c.DeviceID);
    if (key == "sequence") return getUnsigned(v, c.Sequence);
    if (key == "leaseEpoch") return getUnsigned(v, c.LeaseEpoch);
    // Only "expected" reaches this line, since decodeSimulationCommand has already refused any key
    // outside kKeys and the branches above cover the other nine.
    return decodeVersions(v, c.Expected);  // "expected"
}

std::string wallText(Instant point, Instant now) {
    // A default Instant marks a point never set, so it gets the fixed zero time instead of a value
    // computed from an empty monotonic reading.
    if (point == Instant{}) return "0001-01-01T00:00:00Z";
    // For example, with now.mono at 100 s and point.mono at 130 s, the text is now.wall plus 30 s.
    return log::formatRFC3339(now.wall + (point.mono - now.mono));
}

void writeNodes(json::Writer& w, const std::vector<std::string>& nodes) {
    if (nodes.empty()) {
        w.null();
        return;
    }
    w.beginArray();
    for (const auto& n : nodes) w.string(n);
    w.endArray();
}

void writeVersions(json::Writer& w, const outputpolicy::Versions& v) {
    w.beginObject();
    w.key("State").unsignedInteger(v.State).key("Patch").unsignedInteger(v.Patch);
    w.key("Profiles").unsignedInteger(v.Profiles).key("Routes").unsignedInteger(v.Routes);
    w.key("Handoff").unsignedInteger(v.Handoff);
    w.endObject();
}

}  // namespace

Result<simulationCommand> decodeSimulationCommand(std::string_view body) {
    json::Document doc;
    if (Err err = lighting::parseUnambiguousLightingJSON(body, doc)) return *err;
    json::Value root = doc.root();
    if (!root.isObject()) return Error("command must be a JSON object");
    for (auto m : root.members()) {
        std::string key = m.key.str();
        // An unknown key is refused before anything is decoded, even when every other field is
        // right.
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return Error("unknown command field");
    }
    json::Value action = root.get("action");
    // A non-string action only makes routeID optional here; decoding it below then fails with
    // "expected a string".
    bool release = action.isString() && action.strEquals("release");
    for (auto key : kKeys) {
        // For any action other than "release", routeID may be absent or null.
        if (key == "routeID" && !release) continue;
        json::Value v = root.get(key);
        if (!v.exists() || v.isNull()) return Error("explicit command fields required");
    }
    simulationCommand c;
    for (auto m : root.members()) {
        std::string key = m.key.str();
        // A null value has passed the check above only as routeID on a non-release action, so
        // skipping it leaves RouteID empty.
        if (m.value.isNull()) continue;  // only an optional routeID gets here
        // The key name is attached to the error, so the message says which field failed.
        if (Err err = decodeMember(key, m.value, c)) return Error::wrap(key, *err);
    }
    // Checked after all members decode, so a type error in another field is reported first.
    if (c.Schema != 2) return Error("schema must be 2");
    return c;
}

outputpolicy::Command authorityCommand(const simulationCommand& c, std::string nodeID) {
    outputpolicy::Command out;
    out.ID = c.ID;
    out.SessionID = c.SessionID;
    out.DeviceID = c.DeviceID;
    out.Actor = c.Actor;
    out.Sequence = c.Sequence;
    out.Expected = c.Expected;
    out.LeaseEpoch = c.LeaseEpoch;
    out.Kind = c.Action;
    out.NodeID = std::move(nodeID);
    // The lease length is the panel's fixed value, never taken from the command.
    out.LeaseDuration = kPanelLease;
    return out;
}

void writeAuthorityStatus(json::Writer& w, const outputpolicy::Status& s, Instant now) {
    w.beginObject();
    w.key("Mode").string(s.Mode);
    w.key("OutputEnabled").boolean(s.OutputEnabled);
    w.key("PhysicalReady").boolean(s.PhysicalReady);
    w.key("Phase").string(s.Phase);
    w.key("Reason").string(s.Reason);
    w.key("Versions");
    writeVersions(w, s.Versions);
    w.key("Owner").string(s.Owner);
    w.key("LeaseEpoch").unsignedInteger(s.LeaseEpoch);
    w.key("LeaseUntil").string(wallText(s.LeaseUntil, now));
    w.key("StateConfirmedUntil").string(wallText(s.StateConfirmedUntil, now));
    w.key("LastSequence").unsignedInteger(s.LastSequence);
    w.key("ReviewRequired").boolean(s.ReviewRequired);
    w.key("ReleasedNodes");
    writeNodes(w, s.ReleasedNodes);
    w.key("FaultedNodes");
    writeNodes(w, s.FaultedNodes);
    w.endObject();
}

}  // namespace lumivar::simulation
