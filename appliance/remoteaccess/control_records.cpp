/*
 * Converts the control socket's Action and Status records between JSON text and their structs.
 * parseAction and parseStatus go through parseWith, which parses the whole text with nesting
 * bounded by kMaxDepth and hands the root to decodeAction or decodeStatus. Those map each member
 * key to a field index with json::fieldOf and pass nested objects to the endpoint, update and
 * candidate helpers. Action and its endpoint stop at the first unknown key, while Status and every
 * record inside it skip unknown keys. encodeAction and encodeStatus write the fields back through
 * json::Writer, sharing writeEndpoint.
 */
#include "remoteaccess/control_records.hpp"

#include <array>

#include "platform/json_decode.hpp"

namespace lumivar::remoteaccess {
namespace {

using json::Value;

// Nesting limit handed to the parser by parseWith, so deeper documents fail before any field is
// decoded.
constexpr int kMaxDepth = 16;

Err notObject(std::string_view what, Value v) { return json::typeError(what, v, "object"); }

// Strict endpoint decoder for an Action. Null leaves out unchanged, a key outside the three names
// returns unknownField, and a non-string value returns the getString error at once. out is not
// cleared, so keys missing from the object keep their earlier values.
Err decodeEndpoint(Value v, Endpoint& out) {
    if (v.isNull()) return {};
    if (!v.isObject()) return notObject("endpoint", v);
    static constexpr std::array<std::string_view, 3> names{"origin", "gateway", "gatewayKey"};
    for (auto m : v.members()) {
        switch (json::fieldOf(m.key, names)) {
            case 0:
                if (Err e = json::getString(m.value, names[0], out.origin)) return e;
                break;
            case 1:
                if (Err e = json::getString(m.value, names[1], out.gateway)) return e;
                break;
            case 2:
                if (Err e = json::getString(m.value, names[2], out.gatewayKey)) return e;
                break;
            default: return json::unknownField(m.key);
        }
    }
    return {};
}

// Fills a local UpdateRequest and moves it into out only after every member has decoded, so a
// failing member leaves no half-filled request behind.
Err decodeUpdate(Value v, std::optional<UpdateRequest>& out) {
    // Cleared first, so both a null value and any error end with no update request.
    out.reset();
    if (v.isNull()) return {};
    if (!v.isObject()) return notObject("pendingUpdate", v);
    static constexpr std::array<std::string_view, 5> names{"id", "release", "version", "expires", "state"};
    UpdateRequest u;
    for (auto m : v.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, names[0], u.id); break;
            case 1: e = json::getString(m.value, names[1], u.release); break;
            case 2: e = json::getString(m.value, names[2], u.version); break;
            case 3: e = json::getInt64(m.value, names[3], u.expires); break;
            case 4: e = json::getString(m.value, names[4], u.state); break;
            default: break;
        }
        if (e) return e;
    }
    out = std::move(u);
    return {};
}

// Follows decodeUpdate for the linking candidate: reset first, null means absent, unknown keys are
// skipped, and out is set only on success.
Err decodeCandidate(Value v, std::optional<Candidate>& out) {
    out.reset();
    if (v.isNull()) return {};
    if (!v.isObject()) return notObject("candidate", v);
    static constexpr std::array<std::string_view, 3> names{"person", "group", "nonce"};
    Candidate c;
    for (auto m : v.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, names[0], c.person); break;
            case 1: e = json::getString(m.value, names[1], c.group); break;
            case 2: e = json::getString(m.value, names[2], c.nonce); break;
            default: break;
        }
        if (e) return e;
    }
    out = std::move(c);
    return {};
}

// The endpoint of a Status: unknown members are dropped like the Status's own.
Err decodeStatusEndpoint(Value v, Endpoint& out) {
    // Null keeps the endpoint's fields as they were, unlike decodeUpdate and decodeCandidate,
    // which empty their optional.
    if (v.isNull()) return {};
    if (!v.isObject()) return notObject("endpoint", v);
    static constexpr std::array<std::string_view, 3> names{"origin", "gateway", "gatewayKey"};
    for (auto m : v.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, names[0], out.origin); break;
            case 1: e = json::getString(m.value, names[1], out.gateway); break;
            case 2: e = json::getString(m.value, names[2], out.gatewayKey); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

// Writes all three strings, empty ones included, so every encoded endpoint carries every key.
void writeEndpoint(json::Writer& w, const Endpoint& e) {
    w.beginObject();
    w.key("origin").string(e.origin);
    w.key("gateway").string(e.gateway);
    w.key("gatewayKey").string(e.gatewayKey);
    w.endObject();
}

// Shared by parseAction and parseStatus. decode takes the root value and a T&. A parse failure
// keeps only the parser's message, and decode errors pass through unchanged. Example:
// parseAction("[]") parses, then decodeAction returns the not-an-object error for "action".
template <class T, class D>
Result<T> parseWith(std::string_view text, D decode) {
    json::Document doc;
    json::ParseOptions options;
    options.maxDepth = kMaxDepth;
    if (auto e = json::Document::parse(text, options, doc)) return Error(e->message);
    T out;
    if (Err e = decode(doc.root(), out)) return *e;
    return out;
}

}  // namespace

// Stops at the first unknown key or wrongly typed value, so out may be partly filled when an error
// returns. Absent keys leave their fields as they were; parseWith starts from a default Action.
Err decodeAction(Value root, Action& out) {
    if (!root.isObject()) return notObject("action", root);
    static constexpr std::array<std::string_view, 5> names{"jobId", "release", "action", "endpoint", "nonce"};
    for (auto m : root.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, names[0], out.jobId); break;
            case 1: e = json::getString(m.value, names[1], out.release); break;
            case 2: e = json::getString(m.value, names[2], out.action); break;
            // The nested endpoint uses the strict decoder, so an unknown key inside it also fails
            // the Action.
            case 3: e = decodeEndpoint(m.value, out.endpoint); break;
            case 4: e = json::getString(m.value, names[4], out.nonce); break;
            default: return json::unknownField(m.key);
        }
        if (e) return e;
    }
    return {};
}

// Unknown keys here and inside the nested records are skipped, but a known key holding the wrong
// type still fails the whole Status.
Err decodeStatus(Value root, Status& out) {
    if (!root.isObject()) return notObject("status", root);
    static constexpr std::array<std::string_view, 14> names{
        "pendingUpdate", "endpoint", "enabled",     "deviceID",         "claim",  "linked",     "person", "group",
        "candidate",     "message",  "lastContact", "maintenanceUntil", "tunnel", "needsRepair"};
    for (auto m : root.members()) {
        Err e;
        Value v = m.value;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = decodeUpdate(v, out.pendingUpdate); break;
            case 1: e = decodeStatusEndpoint(v, out.endpoint); break;
            case 2: e = json::getBool(v, names[2], out.enabled); break;
            case 3: e = json::getString(v, names[3], out.deviceID); break;
            case 4: e = json::getString(v, names[4], out.claim); break;
            case 5: e = json::getBool(v, names[5], out.linked); break;
            case 6: e = json::getString(v, names[6], out.person); break;
            case 7: e = json::getString(v, names[7], out.group); break;
            case 8: e = decodeCandidate(v, out.candidate); break;
            case 9: e = json::getString(v, names[9], out.message); break;
            case 10: e = json::getString(v, names[10], out.lastContact); break;
            case 11: e = json::getString(v, names[11], out.maintenanceUntil); break;
            case 12: e = json::getBool(v, names[12], out.tunnel); break;
            case 13: e = json::getBool(v, names[13], out.needsRepair); break;
            default: break;
        }
        if (e) return e;
    }
    return {};
}

Result<Action> parseAction(std::string_view text) { return parseWith<Action>(text, decodeAction); }
Result<Status> parseStatus(std::string_view text) { return parseWith<Status>(text, decodeStatus); }

// Writes the five fields in struct order; decodeAction accepts this output again because every key
// it writes is a known one.
std::string encodeAction(const Action& a) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("jobId").string(a.jobId);
    w.key("release").string(a.release);
    w.key("action").string(a.action);
    w.key("endpoint");
    writeEndpoint(w, a.endpoint);
    w.key("nonce").string(a.nonce);
    w.endObject();
    return out;
}

// The two optional records become JSON null when absent, which decodeUpdate and decodeCandidate
// read back as absent records.
std::string encodeStatus(const Status& s) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("pendingUpdate");
    if (s.pendingUpdate) {
        const auto& u = *s.pendingUpdate;
        w.beginObject();
        w.key("id").string(u.id);
        w.key("release").string(u.release);
        w.key("version").string(u.version);
        w.key("expires").integer(u.expires);
        w.key("state").string(u.state);
        w.endObject();
    } else {
        w.null();
    }
    w.key("endpoint");
    writeEndpoint(w, s.endpoint);
    w.key("enabled").boolean(s.enabled);
    w.key("deviceID").string(s.deviceID);
    w.key("claim").string(s.claim);
    w.key("linked").boolean(s.linked);
    w.key("person").string(s.person);
    w.key("group").string(s.group);
    w.key("candidate");
    if (s.candidate) {
        w.beginObject();
        w.key("person").string(s.candidate->person);
        w.key("group").string(s.candidate->group);
        w.key("nonce").string(s.candidate->nonce);
        w.endObject();
    } else {
        w.null();
    }
    w.key("message").string(s.message);
    w.key("lastContact").string(s.lastContact);
    w.key("maintenanceUntil").string(s.maintenanceUntil);
    w.key("tunnel").boolean(s.tunnel);
    w.key("needsRepair").boolean(s.needsRepair);
    w.endObject();
    return out;
}

}  // namespace lumivar::remoteaccess
