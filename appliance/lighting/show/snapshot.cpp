/*
 * Decodes and encodes the lighting snapshot envelope. Decoding parses the whole text with the
 * strict unambiguous rules, requires an object whose five keys are exactly the envelope keys, none
 * null, and then reads each member by its position in kEnvelopeKeys into a local snapshot that
 * replaces out only once every member has passed. The patch is kept as its raw JSON text and is
 * not judged here. Encoding parses the stored patch again so that only one whole JSON value is
 * ever written, then writes the five members in a fixed order.
 */
#include "lighting/show/snapshot.hpp"

#include <array>

#include "lighting/show/validate.hpp"
#include "platform/json_decode.hpp"

namespace lumivar::lighting {

namespace {

// The positions of these names are the case numbers of the decoding switch below; reordering them
// changes which field each case reads.
constexpr std::array<std::string_view, 5> kEnvelopeKeys{"schema", "deviceId", "revision", "patch", "outputEnabled"};

// Like json::typeError, naming the envelope; a long number is cut at 40
// bytes without a mark.
Error fieldError(std::string_view field, json::Value v, std::string_view type) {
    std::string m = "cannot decode ";
    m += json::kindName(v.kind());
    if (v.isNumber()) {
        m += ' ';
        // Only numbers add their own text to the message, so a failing int64 or uint64 read shows
        // the literal, for example a revision of -1.
        m.append(v.raw().substr(0, 40));
    }
    m += " into lighting snapshot field \"";
    m.append(field);
    m += "\" of type ";
    m.append(type);
    return Error(std::move(m));
}

}  // namespace

Err decodeLightingSnapshot(std::string_view text, lightingSnapshot& out, json::Document& parsed) {
    if (auto e = parseUnambiguousLightingJSON(text, parsed)) return e;
    json::Value root = parsed.root();
    // The count of five together with the presence loop means the keys are exactly these five,
    // spelled this way, before any typed read.
    if (!root.isObject() || root.size() != 5) return Error("lighting snapshot needs all five envelope fields");
    for (auto key : kEnvelopeKeys) {
        json::Value v = root.get(key);
        if (!v.exists() || v.isNull()) return Error("lighting snapshot requires explicit " + std::string(key));
    }
    // Typed decoding, unknown keys refused. After the checks above the five
    // members are exactly the five keys; this is where the types are checked.
    lightingSnapshot s;
    for (auto m : root.members()) {
        json::Value v = m.value;
        // The switch goes by the position json::fieldOf reports within kEnvelopeKeys; any other
        // result falls to default.
        switch (json::fieldOf(m.key, kEnvelopeKeys)) {
            case 0: {
                auto x = v.asInt64();
                if (!x) return fieldError("schema", v, "int64");
                s.Schema = *x;
                break;
            }
            case 1:
                if (!v.isString()) return fieldError("deviceId", v, "string");
                s.DeviceID = v.str();
                break;
            case 2: {
                auto x = v.asUint64();
                if (!x) return fieldError("revision", v, "uint64");
                s.Revision = *x;
                break;
            }
            // Any kind of value is copied as raw text here, so a string or number passes decoding
            // and only patch validation judges it.
            case 3: s.Patch = std::string(v.raw()); break;
            case 4:
                if (!v.isBool()) return fieldError("outputEnabled", v, "bool");
                s.OutputEnabled = v.asBool();
                break;
            default: {
                std::string text = "unknown lighting snapshot field ";
                json::appendString(text, m.key.str());
                return Error(std::move(text));
            }
        }
    }
    // out is written only here, so every earlier return leaves it unchanged.
    out = std::move(s);
    return {};
}

Err decodeLightingSnapshot(std::string_view text, lightingSnapshot& out) {
    json::Document parsed;
    // The parse is local and discarded; callers that also need the patch tree use the
    // three-argument form.
    return decodeLightingSnapshot(text, out, parsed);
}

Result<std::string> encodeLightingSnapshot(const lightingSnapshot& s) {
    json::Document check;
    json::ParseOptions o;
    // This depth limit is set here on its own and is independent of kLightingMaxDepth, which the
    // decoding parse uses.
    o.maxDepth = 1000;
    if (auto e = json::Document::parse(s.Patch, o, check))
        return Error("lighting patch is not one JSON value: " + e->message);
    std::string out;
    // Room for the patch and the device ID plus a fixed allowance for the keys, numbers and
    // punctuation.
    out.reserve(s.Patch.size() + s.DeviceID.size() + 96);
    json::Writer w(out);
    w.beginObject();
    w.key("schema").integer(s.Schema);
    w.key("deviceId").string(s.DeviceID);
    w.key("revision").unsignedInteger(s.Revision);
    // The raw text the check parse found for its root value is written, not s.Patch itself.
    w.key("patch").raw(json::Value(check.root()).raw());
    w.key("outputEnabled").boolean(s.OutputEnabled);
    w.endObject();
    return out;
}

}  // namespace lumivar::lighting
