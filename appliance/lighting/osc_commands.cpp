#include "lighting/osc_commands.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "lighting/render/cues.hpp"
#include "lighting/show/validate.hpp"
#include "lighting/store.hpp"
#include "platform/json_decode.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

// A fresh version-4 UUID in lower-case hexadecimal: version nibble 4,
// variant bits 10.
Result<std::string> randomUUID(const std::function<Result<std::string>(size_t)>& random) {
    auto hex = random(16);
    if (!hex.ok()) return hex.error();
    std::string h = std::move(*hex);
    if (h.size() != 32 || !text::isHex(h)) return Error("random source gave no identity");
    h = text::asciiLower(h);
    static constexpr char digits[] = "0123456789abcdef";
    const char c = h[16];
    const int nibble = c <= '9' ? c - '0' : c - 'a' + 10;
    h[12] = '4';
    h[16] = digits[8 | (nibble & 3)];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

json::ParseOptions documentOptions() {
    json::ParseOptions options;
    options.maxDepth = kLightingMaxDepth;
    return options;
}

}  // namespace

Result<osc::oscCommand> decodeOSCCommand(std::string_view body) {
    const Error invalid("Invalid OSC command");
    json::Document doc;
    if (json::Document::parse(body, documentOptions(), doc)) return invalid;
    json::Value root = doc.root();
    if (!root.isObject()) return invalid;
    static constexpr std::array<std::string_view, 3> names{"action", "cueID", "value"};
    osc::oscCommand c;
    for (auto m : root.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, "action", c.action); break;
            case 1: e = json::getString(m.value, "cueID", c.cueID); break;
            case 2: e = json::getDouble(m.value, "value", c.value); break;
            default: e = json::unknownField(m.key);
        }
        if (e) return invalid;
    }
    return c;
}

std::string encodeOSCLightingState(const osc::oscLightingState& s) {
    std::string out;
    json::Writer w(out);
    w.beginObject()
        .key("master")
        .number(s.master)
        .key("blackout")
        .boolean(s.blackout)
        .key("armed")
        .boolean(s.armed)
        .key("revision")
        .unsignedInteger(s.revision)
        .key("cues")
        .beginArray();
    for (const auto& c : s.cues)
        w.beginObject().key("id").string(c.id).key("name").string(c.name).key("matches").boolean(c.matches).endObject();
    w.endArray().endObject();
    return out;
}

Err applyOSCCuePlayback(rawMembers& members, const lightingCue& cue, bool hasEffectIDs,
                        const std::function<Result<std::string>(size_t)>& random) {
    json::ParseOptions options = documentOptions();
    // Effects run exactly when the cue lists them.
    if (hasEffectIDs) {
        if (auto it = members.members().find("effects"); it != members.members().end()) {
            json::Document doc;
            if (auto e = json::Document::parse(it->second, options, doc)) return Error(e->message);
            std::vector<rawMembers> effects;
            if (auto e = decodeRawMemberList(doc.root(), effects)) return e;
            std::vector<std::string> wanted;
            for (const auto& id : cue.EffectIDs) wanted.push_back(text::toLower(id));
            size_t i = 0;
            for (auto e : doc.root().elements()) {
                std::string id;
                if (json::Value v = e.isObject() ? e.field("id") : json::Value(); v.isString()) id = v.str();
                const std::string lower = text::toLower(id);
                const bool run = std::find(wanted.begin(), wanted.end(), lower) != wanted.end();
                effects[i++].set("running", run ? "true" : "false");
            }
            members.put("effects", encodeMemberList(effects));
        }
    }
    // Chases stop when the cue says so.
    if (cue.StopChases) {
        if (auto it = members.members().find("chases"); it != members.members().end()) {
            json::Document doc;
            if (auto e = json::Document::parse(it->second, options, doc)) return Error(e->message);
            std::vector<rawMembers> chases;
            if (auto e = decodeRawMemberList(doc.root(), chases)) return e;
            for (auto& c : chases) c.set("running", "false");
            members.put("chases", encodeMemberList(chases));
        }
    }
    // Timeline playback stops.
    members.erase("timelinePlay");
    // The press. Its identity is the cue's own unless the press must be
    // told apart from an earlier press of the same cue (automatic stack,
    // fades and effects react to each new press).
    std::string pressID = cue.ID;
    auto stackAuto = members.members().find("stackAuto");
    if ((stackAuto != members.members().end() && compactJSON(stackAuto->second) == "true") || cue.FadeMs > 0 ||
        !cue.EffectIDs.empty()) {
        auto id = randomUUID(random);
        if (!id.ok()) return id.error();
        pressID = std::move(*id);
    }
    std::string press;
    json::Writer w(press);
    w.beginObject().key("id").string(pressID).key("cueID").string(cue.ID).key("paused").boolean(false).endObject();
    members.set("cueFire", std::move(press));
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The store's side

namespace {

bool sameJSON(json::Value a, json::Value b);

// Numbers are equal when they are the same number, however written.
bool sameNumber(json::Value a, json::Value b) {
    if (a.raw() == b.raw()) return true;
    auto ia = a.asInt64(), ib = b.asInt64();
    if (ia && ib) return *ia == *ib;
    auto da = a.asDouble(), db = b.asDouble();
    return da && db && *da == *db;
}

// Objects are equal when they have the same keys with equal values, in any
// order. An object with a repeated key is never equal to anything.
bool sameObject(json::Value a, json::Value b) {
    if (a.size() != b.size()) return false;
    std::map<std::string, json::Value, std::less<>> other;
    for (auto m : b.members()) other.emplace(m.key.str(), m.value);
    if (other.size() != b.size()) return false;
    std::map<std::string, bool, std::less<>> seen;
    for (auto m : a.members()) {
        std::string key = m.key.str();
        if (!seen.emplace(key, true).second) return false;
        auto it = other.find(key);
        if (it == other.end() || !sameJSON(m.value, it->second)) return false;
    }
    return true;
}

bool sameArray(json::Value a, json::Value b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameJSON(a.at(i), b.at(i))) return false;
    return true;
}

// Two JSON values are the same value: what a reader of the show decodes from
// them does not differ.
bool sameJSON(json::Value a, json::Value b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case json::Kind::Number: return sameNumber(a, b);
        case json::Kind::String: return a.strView() == b.strView() || a.str() == b.str();
        case json::Kind::Array: return sameArray(a, b);
        case json::Kind::Object: return sameObject(a, b);
        default: return true;
    }
}

// Validates and commits a changed document unless it is the same JSON value
// as the saved one.
Err commitMembers(lightingStore& s, const rawMembers& members) {
    std::string next = encodeMembers(members);
    if (auto e = validateLightingPatch(next)) return e;
    json::Document saved, proposed;
    if (!json::Document::parse(s.state.Patch, documentOptions(), saved) &&
        !json::Document::parse(next, documentOptions(), proposed) && sameJSON(saved.root(), proposed.root()))
        return std::nullopt;
    return s.commitLightingLocked(next);
}

}  // namespace

lumivar::Err lightingStore::applyOSCLocked(std::string_view action, std::string_view cueID, double value) {
    if (auto e = expirePerformanceLocked()) return e;
    // During a live gesture only a blackout gets through; it ends the
    // gesture. The blackout itself needs armed output (below): while
    // disarmed no blackout is ever held.
    if (performance) {
        if (action != "blackout" || value != 1) return Error("A live gesture is active; wait before sending OSC edits");
        if (outputArmed) setBlackoutLocked(true);
        // The blackout goes on whether or not the gesture's look was saved;
        // a failed save stays as the unsaved look and sets the storage flags,
        // which every later edit and the status report.
        (void)finishPerformanceLocked();
    }
    if (action == "blackout") {
        if (value != 0 && value != 1) return Error("Blackout requires 0 or 1");
        if (!outputArmed) return Error("Output is disarmed; arm from Lumivar first");
        setBlackoutLocked(value == 1);
        return std::nullopt;
    }
    if (action != "master" && action != "cue") return Error("Unsupported OSC command");
    json::Document doc;
    if (auto e = json::Document::parse(state.Patch, documentOptions(), doc)) return Error(e->message);
    rawMembers members;
    if (auto e = decodeRawMembers(doc.root(), members)) return e;
    if (action == "master") {
        if (!(value >= 0 && value <= 1)) return Error("Master must be between 0 and 1");
        double current = 1;
        if (auto e = readDouble(doc.root(), "master", current)) return e;
        if (value == current) return std::nullopt;
        members.set("master", json::formatNumber(value));
        return commitMembers(*this, members);
    }
    if (!validUUID(cueID)) return Error("Invalid cue identity");
    json::Value cuesValue = doc.root().get("cues");
    std::vector<lightingCue> cues;
    if (auto e = decodeCues(cuesValue, cues)) return e;
    const lightingCue* cue = nullptr;
    bool hasEffectIDs = false;
    {
        size_t i = 0;
        for (auto c : cuesValue.elements()) {
            if (text::equalFold(cues[i].ID, cueID)) {
                cue = &cues[i];
                json::Value ids = c.isObject() ? c.field("effectIDs") : json::Value();
                hasEffectIDs = ids.exists() && !ids.isNull();
                break;
            }
            ++i;
        }
    }
    if (!cue) return Error("Cue no longer exists; check the OSC mapping");
    // The cue's looks written into the fixtures' values.
    json::Value fixturesValue = doc.root().get("fixtures");
    std::vector<rawMembers> records;
    if (auto e = decodeRawMemberList(fixturesValue, records)) return e;
    {
        size_t i = 0;
        for (auto f : fixturesValue.elements()) {
            lightingFixture fixture;
            if (auto e = decodeFixture(f, fixture)) return e;
            if (const lightingCueLook* look = findLook(cue, fixture.ID)) {
                applyOSCCueLook(fixture, *look);
                records[i].set("values", encodeIntegers(fixture.Values));
            }
            ++i;
        }
    }
    members.put("fixtures", encodeMemberList(records));
    if (auto e = applyOSCCuePlayback(members, *cue, hasEffectIDs, [this](size_t n) { return randomHexLocked(n); }))
        return e;
    return commitMembers(*this, members);
}

Result<osc::oscLightingState> lightingStore::oscStateLocked() {
    osc::oscLightingState s;
    s.master = 1;
    s.blackout = outputBlackout;
    s.armed = outputArmed;
    s.revision = state.Revision;
    json::Document doc;
    if (auto e = json::Document::parse(state.Patch, documentOptions(), doc)) return Error(e->message);
    json::Value root = doc.root();
    if (!root.isObject()) return Error("json: cannot unmarshal non-object into a show document");
    std::optional<double> master;
    std::vector<lightingFixture> fixtures;
    std::vector<lightingCue> cues;
    if (auto e = readOptionalDouble(root, "master", master)) return *e;
    if (auto e = decodeFixtures(root.field("fixtures"), fixtures)) return *e;
    if (auto e = decodeCues(root.field("cues"), cues)) return *e;
    if (master) s.master = *master;
    std::unordered_map<std::string, const lightingCueLook*> looks;
    for (const auto& cue : cues) {
        // The cue's first look per fixture.
        looks.clear();
        for (const auto& look : cue.Looks) looks.emplace(text::foldCase(look.FixtureID), &look);
        int64_t written = 0;
        bool same = true;
        for (const auto& f : fixtures) {
            auto it = looks.find(text::foldCase(f.ID));
            if (it == looks.end()) continue;
            std::vector<int64_t> copy = f.Values;
            written += applyLookValues(f.Profile, copy, *it->second);
            if (copy != f.Values) same = false;
        }
        s.cues.push_back(osc::oscCueState{cue.ID, cue.Name, written > 0 && same});
    }
    return s;
}

void lightingStore::serveInternalOSC(http::ResponseWriter& w, http::Request& r) {
    std::optional<osc::oscCommand> command;
    if (r.method == "POST") {
        auto body = r.readBody(kMaxOSCCommandBody);
        auto c = body.ok() ? decodeOSCCommand(*body) : Result<osc::oscCommand>(Error("Invalid OSC command"));
        if (!c.ok()) {
            http::error(w, "Invalid OSC command", 400);
            return;
        }
        command = std::move(*c);
    }
    answerUnlocked(w, [&] { return internalOSCLocked(command); });
}

http::Response lightingStore::internalOSCLocked(const std::optional<osc::oscCommand>& command) {
    http::Response out;
    // An armed blackout takes effect at once, whatever follows.
    if (command && command->action == "blackout" && command->value == 1 && outputArmed) {
        setBlackoutLocked(true);
        // As in applyOSCLocked: a failed save is kept as the unsaved look.
        (void)finishPerformanceLocked();
    }
    // A refresh only reads; an expired gesture whose save fails stays as the
    // unsaved look, and the durability check below answers for storage.
    if (!command) (void)expirePerformanceLocked();
    if (durabilityPending) {
        if (syncDirectory(directory)) return out.error("Lighting storage durability unconfirmed", 503);
        durabilityPending = false;
        outputStorageFault = false;
    }
    if (command) {
        if (auto e = applyOSCLocked(command->action, command->cueID, command->value))
            return out.error(e->message(), 409);
    }
    auto s = oscStateLocked();
    if (!s.ok()) return out.error("Lighting state unavailable", 500);
    std::string body = encodeOSCLightingState(*s);
    body.push_back('\n');
    return out.json(200, std::move(body));
}

}  // namespace lumivar::lighting
