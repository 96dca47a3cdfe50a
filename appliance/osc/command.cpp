/*
 * Turns decoded OSC messages into lighting commands, and carries commands and state to and from
 * JSON. oscCommandFor matches the address and normalizes the argument: a missing argument on a cue
 * address counts as a press of 1, and a 0 on a button address becomes "ignore". It then checks the
 * argument's range and resolves cue slots against the configuration. encodeOSCCommand writes a
 * command as JSON. decodeOSCLightingState reads the service's answer through the typed readers,
 * where null leaves the default in place.
 */
#include "osc/command.hpp"

#include <optional>

#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace lumivar::osc {

namespace {

constexpr std::string_view kCuePrefix = "/lumivar/cue/";

// Only a decoded number counts; a string argument such as "1" is not converted.
std::optional<double> numberOf(const oscArgument& a) {
    if (auto d = std::get_if<double>(&a)) return *d;
    return std::nullopt;
}

// True only for exactly one numeric argument equal to v; no argument or two arguments give false.
bool oneArgumentEquals(const oscMessage& m, double v) {
    if (m.Arguments.size() != 1) return false;
    auto n = numberOf(m.Arguments[0]);
    return n && *n == v;
}

// A decimal integer with an optional sign; none when the text is not one or
// does not fit.
std::optional<int64_t> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // The negative side has one value more: "-9223372036854775808" is accepted while
    // "9223372036854775808" is refused.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tests v * 10 + d <= limit without overflowing: with the negative limit, v =
        // 922337203685477580 and d = 8, (limit - 8) / 10 equals v, so the final digit is allowed.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // 0 - v wraps in unsigned arithmetic, and the conversion back gives the negative value,
    // INT64_MIN included.
    return negative ? int64_t(0 - v) : int64_t(v);
}

// The N of "/lumivar/cue/N/recall": exactly five parts split at "/".
std::optional<std::string_view> cueRecallPart(std::string_view address) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = address.find('/', start);
        parts.push_back(
            address.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
        // Stops once a sixth part appears, so a long address does not keep growing the vector.
        if (parts.size() > 5) return std::nullopt;
    }
    // The leading slash yields an empty first part: "/lumivar/cue/3/recall" gives "", "lumivar",
    // "cue", "3", "recall", while a trailing slash adds a sixth part and fails.
    if (parts.size() != 5 || !parts[0].empty() || parts[1] != "lumivar" || parts[2] != "cue" || parts[4] != "recall")
        return std::nullopt;
    return parts[3];
}

oscCommand command(std::string action, double value, std::string cueID = {}) {
    return oscCommand{std::move(action), value, std::move(cueID)};
}

// Typed reads of the answer; false on a wrong type. null leaves the target.
bool readDouble(json::Value v, double& out) {
    // null keeps the target's current value, which is either the default or the value of an
    // earlier duplicate key.
    if (v.isNull()) return true;
    auto d = v.asDouble();
    if (!v.isNumber() || !d) return false;
    out = *d;
    return true;
}

bool readBool(json::Value v, bool& out) {
    if (v.isNull()) return true;
    if (!v.isBool()) return false;
    out = v.asBool();
    return true;
}

bool readString(json::Value v, std::string& out) {
    if (v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.str();
    return true;
}

bool readCue(json::Value v, oscCueState& c) {
    if (v.isNull()) return true;
    if (!v.isObject()) return false;
    // Later duplicate keys overwrite earlier ones; keys that match no field are skipped.
    for (auto m : v.members()) {
        std::string key = m.key.str();
        bool ok = true;
        if (text::fieldKeyMatches(key, "id"))
            ok = readString(m.value, c.id);
        else if (text::fieldKeyMatches(key, "name"))
            ok = readString(m.value, c.name);
        else if (text::fieldKeyMatches(key, "matches"))
            ok = readBool(m.value, c.matches);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<oscCommand> oscCommandFor(const oscMessage& m, const oscConfig& config) {
    const std::string& a = m.Address;
    // A lone 0 is the button release and is ignored. No argument or a lone 1 is the press, and the
    // address, not the value, decides whether blackout goes on (1) or off (0).
    if (a == "/lumivar/blackout/on" || a == "/lumivar/blackout/off") {
        if (oneArgumentEquals(m, 0)) return command("ignore", 0);
        if (!m.Arguments.empty() && !oneArgumentEquals(m, 1)) return Error("Blackout button requires a press or 0/1");
        return command("blackout", a.ends_with("/on") ? 1 : 0);
    }

    // A copy, so the implied press added below leaves the message unchanged.
    std::vector<oscArgument> args = m.Arguments;
    if (args.empty() && a.starts_with(kCuePrefix)) args.emplace_back(1.0);
    // A bare /lumivar/sync becomes a sync with value 0, while an argument of 1 gives value 1.
    if (a == "/lumivar/sync" && args.empty()) return command("sync", 0);
    if (args.size() != 1) return Error("Expected one numeric OSC argument");
    auto number = numberOf(args[0]);
    if (!number) return Error("Expected a numeric OSC argument");
    double v = *number;

    if (a == "/lumivar/sync") {
        if (v != 0 && v != 1) return Error("Sync requires 0 or 1");
        return v == 0 ? command("ignore", 0) : command("sync", 1);
    }
    if (a == "/lumivar/master") {
        // The range is inclusive: 0 and 1 themselves are valid master levels.
        if (!(v >= 0 && v <= 1)) return Error("Master must be between 0 and 1");
        return command("master", v);
    }
    if (a == "/lumivar/blackout") {
        if (v != 0 && v != 1) return Error("Blackout requires 0 or 1");
        return command("blackout", v);
    }
    if (auto n = cueRecallPart(a)) {
        if (v != 0 && v != 1) return Error("Cue recall requires 0 or 1");
        std::string cueID;
        // A numeric N is a 1-based slot: with two slots whose first is empty,
        // "/lumivar/cue/2/recall" uses cueSlots[1], while slot 1 fails as not mapped.
        if (auto slot = parseDecimal(*n)) {
            // Zero, negative and too-large slots are refused before indexing, so the index is
            // always in range.
            if (*slot < 1 || uint64_t(*slot) > config.cueSlots.size() || config.cueSlots[*slot - 1].empty())
                return Error("Cue slot is not mapped");
            cueID = config.cueSlots[*slot - 1];
        } else {
            // Any non-numeric N is taken as the cue identity itself.
            cueID = std::string(*n);
        }
        // The identity is checked before a release is ignored, so a 0 sent to a bad cue address
        // still reports an error.
        if (!validUUID(cueID)) return Error("Invalid cue identity");
        if (v == 0) return command("ignore", 0);
        return command("cue", 1, std::move(cueID));
    }
    return Error("Unknown Lumivar OSC address");
}

// All three members are always written, so a non-cue command carries an empty cueID.
std::string encodeOSCCommand(const oscCommand& c) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("action").string(c.action);
    w.key("value").number(c.value);
    w.key("cueID").string(c.cueID);
    w.endObject();
    return out;
}

Result<oscLightingState> decodeOSCLightingState(std::string_view text) {
    json::Document doc;
    json::ParseOptions options;
    options.requireSingleValue = false;
    if (auto e = json::Document::parse(text, options, doc)) return Error(e->message);
    json::Value root = doc.root();
    oscLightingState s;
    // A null answer gives the default state rather than an error.
    if (root.isNull()) return s;
    if (!root.isObject()) return Error("lighting state is not an object");
    for (auto m : root.members()) {
        std::string key = m.key.str();
        json::Value v = m.value;
        bool ok = true;
        if (text::fieldKeyMatches(key, "master")) {
            ok = readDouble(v, s.master);
        } else if (text::fieldKeyMatches(key, "blackout")) {
            ok = readBool(v, s.blackout);
        } else if (text::fieldKeyMatches(key, "armed")) {
            ok = readBool(v, s.armed);
        } else if (text::fieldKeyMatches(key, "revision")) {
            // null keeps the previous revision; otherwise the value must be a number that asUint64
            // can read.
            if (v.isNull()) continue;
            auto r = v.asUint64();
            ok = v.isNumber() && r.has_value();
            if (ok) s.revision = *r;
        } else if (text::fieldKeyMatches(key, "cues")) {
            if (v.isNull()) {
                // Unlike the other members, null here empties the list instead of leaving it.
                s.cues.clear();
                continue;
            }
            ok = v.isArray();
            // The list is built aside and moved in only when every element reads, so a later
            // duplicate "cues" key replaces the whole list.
            std::vector<oscCueState> cues;
            if (ok) cues.reserve(v.size());
            for (auto e : v.elements()) {
                oscCueState c;
                // A non-array value, or any element that is not a valid cue object, fails the
                // whole answer.
                if (!ok || !readCue(e, c)) {
                    ok = false;
                    break;
                }
                cues.push_back(std::move(c));
            }
            if (ok) s.cues = std::move(cues);
        }
        // The error names the key as it was spelled in the answer.
        if (!ok) return Error("lighting state member " + key + " has the wrong type");
    }
    return s;
}

}  // namespace lumivar::osc
