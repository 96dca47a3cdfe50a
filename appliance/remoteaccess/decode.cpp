/*
 * Decodes what the central service and the image send the connector. parseOne parses exactly one
 * JSON value with nesting bounded to 16, and members walks an object's keys, passing each known
 * one by index to a callback that fills a record. decodeReport builds the heartbeat Report with
 * its update request, candidate and grant list, skipping unknown keys. decodeEndpointText reads a
 * standalone endpoint and refuses unknown keys, and decodeAnswer checks only that the text is one
 * valid value. writeEndpoint serializes an endpoint, and sourceCommit reports the build's
 * revision.
 */
#include "remoteaccess/decode.hpp"

#include <array>
#include <functional>

#include "platform/json_decode.hpp"

namespace lumivar::remoteaccess {

namespace {

using json::Value;
using MemberFn = std::function<Err(int field, Value v)>;

// Walks an object's members, handing each known one to fn by its position in
// names; an unknown member fails when refuseUnknown is set.
template <size_t N>
Err members(Value obj, std::string_view what, const std::array<std::string_view, N>& names, bool refuseUnknown,
            const MemberFn& fn) {
    // fieldOf gives a negative index for a key not in names. Only indices 0..N-1 reach fn, which
    // lets callbacks use a default case for the last name.
    if (!obj.isObject()) return json::typeError(what, obj, "object");
    for (auto m : obj.members()) {
        int f = json::fieldOf(m.key, names);
        if (f < 0) {
            if (refuseUnknown) return json::unknownField(m.key);
            continue;
        }
        if (auto e = fn(f, m.value)) return e;
    }
    return {};
}

// A trailing-data error is replaced by trailingMessage when the caller gives one, and a parser
// error without text becomes "invalid JSON".
Result<json::Document> parseOne(std::string_view text, const char* trailingMessage) {
    json::ParseOptions opts;
    opts.maxDepth = 16;
    json::Document doc;
    if (auto pe = json::Document::parseOwned(std::string(text), opts, doc)) {
        if (pe->kind == json::ParseErrorKind::Trailing && trailingMessage) return Error(trailingMessage);
        return Error(pe->message.empty() ? "invalid JSON" : pe->message);
    }
    return doc;
}

Err endpointMember(Endpoint& e, int f, Value v) {
    static const std::array<std::string_view, 3> keys{"origin", "gateway", "gatewayKey"};
    // f is always 0..2 here because members passes only known indices, so slots and keys are
    // indexed without checks.
    std::string* slots[] = {&e.origin, &e.gateway, &e.gatewayKey};
    return json::getString(v, keys[size_t(f)], *slots[f]);
}

Err decodeEndpoint(Value v, Endpoint& e) {
    if (v.isNull()) return {};
    static const std::array<std::string_view, 3> keys{"origin", "gateway", "gatewayKey"};
    return members(v, "endpoint", keys, true, [&](int f, Value m) { return endpointMember(e, f, m); });
}

// Null leaves out as it was. On success out is replaced by the fully decoded request; on error it
// stays untouched.
Err decodeUpdate(Value v, std::optional<UpdateRequest>& out) {
    if (v.isNull()) return {};
    static const std::array<std::string_view, 5> keys{"id", "release", "version", "expires", "state"};
    UpdateRequest u;
    auto err = members(v, "pendingUpdate", keys, false, [&](int f, Value m) -> Err {
        switch (f) {
            case 0: return json::getString(m, keys[0], u.id);
            case 1: return json::getString(m, keys[1], u.release);
            case 2: return json::getString(m, keys[2], u.version);
            case 3: return json::getInt64(m, keys[3], u.expires);
            default: return json::getString(m, keys[4], u.state);
        }
    });
    if (err) return err;
    out = u;
    return {};
}

Err decodeCandidate(Value v, std::optional<Candidate>& out) {
    if (v.isNull()) return {};
    static const std::array<std::string_view, 3> keys{"person", "group", "nonce"};
    Candidate c;
    std::string* slots[] = {&c.person, &c.group, &c.nonce};
    auto err = members(v, "candidate", keys, false,
                       [&](int f, Value m) { return json::getString(m, keys[size_t(f)], *slots[f]); });
    if (err) return err;
    out = c;
    return {};
}

// Each list element must be an object, reported under "grants"; unknown keys in a grant are
// skipped.
Err decodeGrant(Value v, Grant& g) {
    static const std::array<std::string_view, 4> keys{"id", "port", "expires", "epoch"};
    return members(v, "grants", keys, false, [&](int f, Value m) -> Err {
        switch (f) {
            case 0: return json::getString(m, keys[0], g.id);
            case 1: return json::getInt64(m, keys[1], g.port);
            case 2: return json::getInt64(m, keys[2], g.expires);
            default: return json::getString(m, keys[3], g.epoch);
        }
    });
}

}  // namespace

Result<Endpoint> decodeEndpointText(std::string_view text, const char* trailingMessage) {
    auto doc = parseOne(text, trailingMessage);
    if (!doc.ok()) return doc.error();
    Endpoint e;
    // decodeEndpoint treats null as an empty endpoint, so a bare null text is refused here to
    // require an object.
    if (doc->root().isNull()) return json::typeError("", doc->root(), "object");
    if (auto err = decodeEndpoint(doc->root(), e)) return *err;
    return e;
}

Result<Report> decodeReport(std::string_view text) {
    auto doc = parseOne(text, nullptr);
    if (!doc.ok()) return doc.error();
    static const std::array<std::string_view, 6> keys{"pendingUpdate", "id", "linked", "epoch", "candidate", "grants"};
    Report r;
    // what is empty, so a non-object root gives a type error that names no record.
    auto err = members(doc->root(), "", keys, false, [&](int f, Value m) -> Err {
        switch (f) {
            case 0: return decodeUpdate(m, r.pendingUpdate);
            case 1: return json::getString(m, keys[1], r.id);
            case 2: return json::getBool(m, keys[2], r.linked);
            case 3: return json::getString(m, keys[3], r.epoch);
            case 4: return decodeCandidate(m, r.candidate);
            default: return json::getList(m, keys[5], r.grants, nullptr, decodeGrant);
        }
    });
    if (err) return *err;
    return r;
}

// Checks syntax only, but parseOne still refuses trailing data and deep nesting.
Err decodeAnswer(std::string_view text) {
    auto doc = parseOne(text, nullptr);
    if (!doc.ok()) return doc.error();
    return {};
}

void writeEndpoint(json::Writer& w, const Endpoint& e) {
    w.beginObject();
    w.key("origin").string(e.origin);
    w.key("gateway").string(e.gateway);
    w.key("gatewayKey").string(e.gatewayKey);
    w.endObject();
}

// LUMIVAR_SOURCE_COMMIT comes from the build; without it the revision is the empty string.
std::string sourceCommit() {
#ifdef LUMIVAR_SOURCE_COMMIT
    return LUMIVAR_SOURCE_COMMIT;
#else
    return "";
#endif
}

}  // namespace lumivar::remoteaccess
