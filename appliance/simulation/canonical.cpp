/*
 * Produces the canonical spelling of a JSON text by parsing it once and walking the tree
 * recursively with writeCanonical; canonicalSimulationJSON then digests those bytes. Arrays keep
 * their order, objects are sorted by key and reduced to one value per key, and scalars go through
 * the json library's writers. The first error, from parsing or from a number no double can hold,
 * ends the walk and the partly built output is discarded.
 */
#include "simulation/canonical.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/random.hpp"

namespace lumivar::simulation {

namespace {

Err writeCanonical(std::string& out, json::Value v) {
    switch (v.kind()) {
        case json::Kind::Null: out += "null"; return {};
        case json::Kind::True: out += "true"; return {};
        case json::Kind::False: out += "false"; return {};
        case json::Kind::String: json::appendString(out, v.str()); return {};
        case json::Kind::Number: {
            auto d = v.asDouble();
            // Only the first 40 raw bytes of the literal are quoted, so a very long number cannot
            // inflate the message.
            if (!d) return Error("number out of range: " + std::string(v.raw().substr(0, 40)));
            json::appendNumber(out, *d);
            return {};
        }
        case json::Kind::Array: {
            out += '[';
            bool first = true;
            for (auto e : v.elements()) {
                if (!first) out += ',';
                first = false;
                if (Err err = writeCanonical(out, e)) return err;
            }
            out += ']';
            return {};
        }
        case json::Kind::Object: break;
    }
    // A repeated key keeps its last value, as a generic decoder would.
    std::vector<std::pair<std::string, json::Value>> members;
    for (auto m : v.members()) members.emplace_back(m.key.str(), m.value);
    // The sort is stable, so equal keys stay in document order and the last one written in the
    // text is last in its run.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
        // Skips every member whose successor has the same key: {"b":0,"a":1,"a":2} sorts to a:1,
        // a:2, b:0, index 0 is skipped, and the result is {"a":2,"b":0}.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!first) out += ',';
        first = false;
        json::appendString(out, members[i].first);
        out += ':';
        if (Err err = writeCanonical(out, members[i].second)) return err;
    }
    out += '}';
    return {};
}

}  // namespace

Result<std::string> canonicalJSON(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    std::string out;
    // A size guess only; the string still grows if the canonical form is longer.
    out.reserve(text.size());
    if (Err err = writeCanonical(out, doc->root())) return *err;
    return out;
}

Result<canonicalValue> canonicalSimulationJSON(std::string_view text) {
    auto bytes = canonicalJSON(text);
    if (!bytes) return bytes.error();
    // The digest covers the canonical bytes, so texts that differ only in spacing, key order or
    // number spelling share it.
    std::string digest = sha256Hex(*bytes);
    return canonicalValue{std::move(*bytes), std::move(digest)};
}

}  // namespace lumivar::simulation
