// The state file "identity.json": writing and strict reading.
#include <array>

#include "platform/json_decode.hpp"
#include "remoteaccess/config.hpp"
#include "remoteaccess/decode.hpp"

namespace lumivar::remoteaccess {

namespace {

using json::Value;

// Writes all twelve identity members under the names decodeIdentity accepts. A member added here
// must be added there too, or the saved file stops decoding, because the strict reader refuses
// unknown members.
void writeIdentity(json::Writer& w, const Identity& i) {
    w.beginObject();
    w.key("person").string(i.person);
    w.key("group").string(i.group);
    w.key("id").string(i.id);
    w.key("credential").string(i.credential);
    w.key("claim").string(i.claim);
    w.key("tunnelKey").string(i.tunnelKey);
    w.key("privateKey").string(i.privateKey);
    w.key("hostKey").string(i.hostKey);
    w.key("registered").boolean(i.registered);
    w.key("epoch").string(i.epoch);
    w.key("confirm").string(i.confirm);
    w.key("retry").boolean(i.retry);
    w.endObject();
}

// Unlike the status decoder, any member outside names fails the whole decode. fn receives the
// member's index in names. Members that do not appear keep whatever value the caller set
// beforehand.
template <size_t N, class F>
Err strictMembers(Value obj, const std::array<std::string_view, N>& names, F&& fn) {
    if (!obj.isObject()) return Error("state is not an object");
    for (auto m : obj.members()) {
        int f = json::fieldOf(m.key, names);
        if (f < 0) return json::unknownField(m.key);
        if (auto e = fn(f, m.value)) return e;
    }
    return {};
}

Err decodeIdentity(Value v, std::optional<Identity>& out) {
    // A null identity leaves out untouched, and null is what encodeState writes for an absent
    // identity.
    if (v.isNull()) return {};
    static const std::array<std::string_view, 12> keys{"person",     "group",     "id",         "credential",
                                                       "claim",      "tunnelKey", "privateKey", "hostKey",
                                                       "registered", "epoch",     "confirm",    "retry"};
    Identity i;
    // Slot 8 is null because "registered" is a boolean handled in the lambda. "retry", index 11,
    // lies past the array's end and is also handled before the array is indexed.
    std::string* strings[] = {&i.person,     &i.group,   &i.id,   &i.credential, &i.claim,  &i.tunnelKey,
                              &i.privateKey, &i.hostKey, nullptr, &i.epoch,      &i.confirm};
    auto err = strictMembers(v, keys, [&](int f, Value m) -> Err {
        if (f == 8) return json::getBool(m, keys[8], i.registered);
        if (f == 11) return json::getBool(m, keys[11], i.retry);
        return json::getString(m, keys[size_t(f)], *strings[f]);
    });
    if (err) return err;
    // out is set only after every member has decoded, so a failure leaves it unchanged.
    out = i;
    return {};
}

}  // namespace

std::string encodeEndpoint(const Endpoint& e) {
    std::string out;
    json::Writer w(out);
    writeEndpoint(w, e);
    return out;
}

std::string encodeState(const SavedState& s) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("schema").integer(s.schema);
    w.key("generation").string(s.generation);
    w.key("endpoint");
    writeEndpoint(w, s.endpoint);
    w.key("enabled").boolean(s.enabled);
    w.key("identity");
    if (s.identity)
        writeIdentity(w, *s.identity);
    else
        w.null();
    w.endObject();
    out.push_back('\n');
    return out;
}

Result<SavedState> decodeState(std::string_view text) {
    json::ParseOptions opts;
    opts.maxDepth = 8;
    json::Document doc;
    if (auto pe = json::Document::parse(text, opts, doc)) return Error(pe->message);
    static const std::array<std::string_view, 5> keys{"schema", "generation", "endpoint", "enabled", "identity"};
    SavedState s;
    // A file without "schema" decodes with schema 0.
    s.schema = 0;
    auto err = strictMembers(doc.root(), keys, [&](int f, Value m) -> Err {
        switch (f) {
            case 0: return json::getInt64(m, keys[0], s.schema);
            case 1: return json::getString(m, keys[1], s.generation);
            case 2: {
                // The endpoint member is decoded again from its raw text by the shared endpoint
                // decoder, not member by member here.
                auto e = decodeEndpointText(m.raw(), nullptr);
                if (!e.ok()) return e.error();
                s.endpoint = *e;
                return {};
            }
            case 3: return json::getBool(m, keys[3], s.enabled);
            // Index 4, "identity", is the only index left for the default case.
            default: return decodeIdentity(m, s.identity);
        }
    });
    if (err) return *err;
    return s;
}

}  // namespace lumivar::remoteaccess
