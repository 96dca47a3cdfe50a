#include "lighting/performance.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "lighting/render/patch_values.hpp"
#include "lighting/show/model.hpp"
#include "lighting/show/raw_members.hpp"
#include "lighting/show/validate.hpp"
#include "lighting/store.hpp"
#include "platform/json_decode.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

constexpr std::string_view kFixtureAttributes[] = {"dimmer", "intensity", "red",     "green", "blue",    "white",
                                                   "uv",     "pan",       "panFine", "tilt",  "tiltFine"};

bool fixtureAttribute(std::string_view a) {
    for (auto f : kFixtureAttributes)
        if (a == f) return true;
    return false;
}

// Typed reads of the command; null leaves the field as it is. Every failure
// answers the same "Invalid performance command", so the readers' own texts
// are dropped.
Err getUint64(json::Value v, std::string_view f, uint64_t& out) {
    if (v.isNull()) return {};
    auto n = v.asUint64();
    if (!v.isNumber() || !n) return json::typeError(f, v, "uint64");
    out = *n;
    return {};
}

Err decodeValue(json::Value v, performanceValue& out) {
    static constexpr std::array<std::string_view, 4> names{"fixtureID", "effectID", "attribute", "value"};
    if (!v.isObject()) return json::typeError("values", v, "object");
    for (auto m : v.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, "fixtureID", out.fixtureID); break;
            case 1: e = json::getString(m.value, "effectID", out.effectID); break;
            case 2: e = json::getString(m.value, "attribute", out.attribute); break;
            case 3: e = json::getDouble(m.value, "value", out.value); break;
            default: e = json::unknownField(m.key);
        }
        if (e) return e;
    }
    return {};
}

}  // namespace

Result<performanceCommand> decodePerformanceCommand(std::string_view body) {
    const Error invalid("Invalid performance command");
    json::Document doc;
    json::ParseOptions options;
    options.maxDepth = kLightingMaxDepth;
    if (json::Document::parse(body, options, doc)) return invalid;
    json::Value root = doc.root();
    if (!root.isObject()) return invalid;
    static constexpr std::array<std::string_view, 6> names{"deviceId", "action",   "revision",
                                                           "token",    "sequence", "values"};
    performanceCommand c;
    for (auto m : root.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, "deviceId", c.deviceID); break;
            case 1: e = json::getString(m.value, "action", c.action); break;
            case 2: e = getUint64(m.value, "revision", c.revision); break;
            case 3: e = json::getString(m.value, "token", c.token); break;
            case 4: e = getUint64(m.value, "sequence", c.sequence); break;
            case 5: e = json::getList(m.value, "values", c.values, nullptr, decodeValue); break;
            default: e = json::unknownField(m.key);
        }
        if (e) return invalid;
    }
    return c;
}

namespace {

const char* skipSpace(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

// The end of the string that starts at p (after its closing quote), or null.
const char* skipString(const char* p, const char* end) {
    for (++p; p < end; ++p) {
        if (*p == '\\') {
            ++p;
        } else if (*p == '"') {
            return p + 1;
        }
    }
    return nullptr;
}

// The end of the JSON value that starts at p, found by matching brackets
// outside strings; null when the text does not hold one.
const char* skipValue(const char* p, const char* end) {
    if (p >= end) return nullptr;
    if (*p == '"') return skipString(p, end);
    if (*p != '{' && *p != '[') {
        while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            ++p;
        return p;
    }
    int depth = 0;
    while (p < end) {
        char c = *p;
        if (c == '"') {
            p = skipString(p, end);
            if (!p) return nullptr;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (--depth == 0) return p + 1;
        }
        ++p;
    }
    return nullptr;
}

// The top-level members of a document that has already passed validation
// (a gesture's working copy), without parsing the nested values: most of a
// show is cues and looks that a gesture never touches. False when the text
// does not have the expected shape; the caller then parses it fully.
bool splitTopLevel(std::string_view text, rawMembers& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    p = skipSpace(p, end);
    if (p == end || *p != '{') return false;
    p = skipSpace(p + 1, end);
    if (p < end && *p == '}') return skipSpace(p + 1, end) == end;
    while (p < end) {
        if (*p != '"') return false;
        const char* keyEnd = skipString(p, end);
        if (!keyEnd) return false;
        std::string_view key(p + 1, static_cast<size_t>(keyEnd - p - 2));
        if (key.find('\\') != std::string_view::npos) return false;  // escaped keys: leave them to the parser
        p = skipSpace(keyEnd, end);
        if (p == end || *p != ':') return false;
        p = skipSpace(p + 1, end);
        const char* valueEnd = skipValue(p, end);
        if (!valueEnd || valueEnd == p) return false;
        out.borrow(std::string(key), std::string_view(p, static_cast<size_t>(valueEnd - p)));
        p = skipSpace(valueEnd, end);
        if (p == end) return false;
        if (*p == '}') return skipSpace(p + 1, end) == end;
        if (*p != ',') return false;
        p = skipSpace(p + 1, end);
    }
    return false;
}

}  // namespace

Result<std::string> applyPerformanceValues(std::string_view patch, const std::vector<performanceValue>& values) {
    // The document as raw members, its fixtures and effects as lists of
    // raw members.
    json::ParseOptions options;
    options.maxDepth = kLightingMaxDepth;
    rawMembers top;
    if (!splitTopLevel(patch, top)) {
        // The parse only checks the text and says what is wrong with it; the
        // members borrow from the text itself.
        top = rawMembers{};
        json::Document whole;
        if (auto e = json::Document::parse(patch, options, whole)) return Error(e->message);
        if (auto e = decodeRawMembers(whole.root(), top)) return *e;
    }
    json::Document fixturesDoc, effectsDoc;
    json::Value fixturesValue, effectsValue;
    if (auto raw = top.members().find("fixtures"); raw != top.members().end()) {
        if (auto e = json::Document::parse(raw->second, options, fixturesDoc)) return Error(e->message);
        fixturesValue = fixturesDoc.root();
    }
    if (auto raw = top.members().find("effects"); raw != top.members().end()) {
        if (auto e = json::Document::parse(raw->second, options, effectsDoc)) return Error(e->message);
        effectsValue = effectsDoc.root();
    }
    std::vector<rawMembers> fixtureRecords, effectRecords;
    if (auto e = decodeRawMemberList(fixturesValue, fixtureRecords)) return *e;
    if (auto e = decodeRawMemberList(effectsValue, effectRecords)) return *e;

    // The fixtures' typed form and the folded identity index, made when the
    // first fixture control needs them.
    std::vector<lightingFixture> fixtures;
    std::vector<uint8_t> fixtureChanged;
    std::unordered_map<std::string, std::vector<size_t>> fixtureIndex;
    bool fixturesDecoded = false;
    auto decodeFixturesOnce = [&]() -> Err {
        if (fixturesDecoded) return std::nullopt;
        fixturesDecoded = true;
        fixtures.resize(fixtureRecords.size());
        fixtureChanged.assign(fixtureRecords.size(), 0);
        size_t i = 0;
        for (auto e : fixturesValue.elements()) {
            if (!e.isNull())
                if (auto err = decodeFixture(e, fixtures[i])) return err;
            fixtureIndex[text::foldCase(fixtures[i].ID)].push_back(i);
            ++i;
        }
        return std::nullopt;
    };
    bool effectsChanged = false;

    // Each value in order.
    std::unordered_set<std::string> seen;
    seen.reserve(values.size() * 2);
    for (const auto& v : values) {
        std::string key = text::toLower(v.fixtureID + "/" + v.effectID + "/" + v.attribute);
        if (!seen.insert(std::move(key)).second || !std::isfinite(v.value))
            return Error("Invalid or repeated performance value");

        if (v.attribute == "master" && v.fixtureID.empty() && v.effectID.empty() && v.value >= 0 && v.value <= 1) {
            top.set("master", json::formatNumber(v.value));
            continue;
        }
        if (v.effectID.empty() || !v.fixtureID.empty()) {
            if (!fixtureAttribute(v.attribute) || !validUUID(v.fixtureID) || !v.effectID.empty() ||
                v.value != std::floor(v.value) || v.value < 0 || v.value > 255)
                return Error("Unsupported fixture control or level");
            if (auto e = decodeFixturesOnce()) return *e;
            const int64_t level = static_cast<int64_t>(v.value);
            bool set = false;
            auto found = fixtureIndex.find(text::foldCase(v.fixtureID));
            if (found != fixtureIndex.end()) {
                for (size_t i : found->second) {
                    lightingFixture& f = fixtures[i];
                    const auto& channels = f.Profile.Channels;
                    for (size_t c = 0; c < channels.size() && c < f.Values.size(); ++c) {
                        if (channels[c].ID != v.attribute) continue;
                        f.Values[c] = level;
                        fixtureChanged[i] = 1;
                        set = true;
                    }
                }
            }
            if (!set) return Error("Fixture control is missing; reload before editing");
            continue;
        }
        const bool acceptable = (v.attribute == "rateScale" && v.value >= 0.1 && v.value <= 4) ||
                                (v.attribute == "depthScale" && v.value >= 0 && v.value <= 1);
        bool matched = false;
        if (acceptable) {
            size_t i = 0;
            for (auto e : effectsValue.elements()) {
                json::Value id = e.isObject() ? e.field("id") : json::Value();
                if (id.isString() && text::equalFold(id.str(), v.effectID)) {
                    effectRecords[i].set(v.attribute, json::formatNumber(v.value));
                    matched = true;
                }
                ++i;
            }
        }
        if (!matched) return Error("Effect control is missing or unsupported");
        effectsChanged = true;
    }

    // The changed lists back into the document, the document encoded.
    bool anyFixture = false;
    for (size_t i = 0; i < fixtureChanged.size(); ++i) {
        if (!fixtureChanged[i]) continue;
        anyFixture = true;
        fixtureRecords[i].set("values", encodeIntegers(fixtures[i].Values));
    }
    if (anyFixture) top.put("fixtures", encodeMemberList(fixtureRecords));
    if (effectsChanged) top.put("effects", encodeMemberList(effectRecords));
    std::string out = encodeMembers(top);

    if (auto e = validateLightingPatch(out)) return *e;
    return out;
}

// ---------------------------------------------------------------------------
// The session in the store

namespace {

http::Response continuingAnswer(const lightingStore& s) {
    std::string out;
    json::Writer jw(out);
    jw.beginObject()
        .key("active")
        .boolean(true)
        .key("deviceId")
        .string(s.state.DeviceID)
        .key("revision")
        .unsignedInteger(s.state.Revision)
        .key("sequence")
        .unsignedInteger(s.performance->sequence)
        .key("token")
        .string(s.performance->token)
        .endObject();
    out.push_back('\n');
    http::Response answer;
    answer.json(200, std::move(out));
    return answer;
}

http::Response finalAnswer(const lightingStore& s) {
    http::Response answer;
    auto snapshot = encodeLightingSnapshot(s.state);
    if (!snapshot.ok()) return answer.error("Could not encode lighting state", 500);
    std::string out;
    json::Writer jw(out);
    jw.beginObject()
        .key("active")
        .boolean(false)
        .key("deviceId")
        .string(s.state.DeviceID)
        .key("state")
        .raw(*snapshot)
        .endObject();
    out.push_back('\n');
    answer.json(200, std::move(out));
    return answer;
}

// The levels of a move for the quick path: only fixture channel levels the
// show already has and a grand master the show already sets, each one the
// full path would accept. Anything else (effect controls, a master the show
// lacks, a missing channel, a refused or repeated value) is nullopt, and the
// move goes through the text, which gives its answer.
struct quickLevels {
    std::vector<fixtureLevel> levels;
    std::optional<double> master;
};

std::optional<quickLevels> quickLevelsOf(const renderView& view, const std::vector<performanceValue>& values) {
    quickLevels out;
    std::unordered_set<std::string> seen;
    for (const auto& v : values) {
        std::string key = text::toLower(v.fixtureID + "/" + v.effectID + "/" + v.attribute);
        if (!seen.insert(std::move(key)).second || !std::isfinite(v.value)) return std::nullopt;
        if (v.attribute == "master" && v.fixtureID.empty() && v.effectID.empty() && v.value >= 0 && v.value <= 1) {
            if (!view.master) return std::nullopt;
            // The number as the document will hold it, read back.
            const std::string written = json::formatNumber(v.value);
            double back = 0;
            auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), back);
            if (ec != std::errc() || end != written.data() + written.size()) return std::nullopt;
            out.master = back;
            continue;
        }
        if (!v.effectID.empty() || v.fixtureID.empty() || !fixtureAttribute(v.attribute) || !validUUID(v.fixtureID) ||
            v.value != std::floor(v.value) || v.value < 0 || v.value > 255)
            return std::nullopt;
        bool set = false;
        for (size_t i = 0; i < view.fixtures.size(); ++i) {
            const lightingFixture& f = view.fixtures[i];
            if (!text::equalFold(f.ID, v.fixtureID)) continue;
            for (size_t c = 0; c < f.Profile.Channels.size() && c < f.Values.size(); ++c) {
                if (f.Profile.Channels[c].ID != v.attribute) continue;
                out.levels.push_back(
                    {static_cast<uint32_t>(i), static_cast<uint32_t>(c), static_cast<int64_t>(v.value)});
                set = true;
            }
        }
        if (!set) return std::nullopt;
    }
    return out;
}

// Adds a move's values to the held-back ones: one entry per control, the
// later value replacing the earlier in its place.
void holdBack(std::vector<performanceValue>& pending, const std::vector<performanceValue>& values) {
    auto keyOf = [](const performanceValue& v) { return text::toLower(v.fixtureID + "/" + v.attribute); };
    for (const auto& v : values) {
        const std::string key = keyOf(v);
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return keyOf(p) == key; });
        if (it != pending.end())
            it->value = v.value;
        else
            pending.push_back(v);
    }
}

}  // namespace

int performanceStatus(performanceOutcome outcome) {
    switch (outcome) {
        case performanceOutcome::continuing:
        case performanceOutcome::finished: return 200;
        case performanceOutcome::invalidCommand:
        case performanceOutcome::unknownAction:
        case performanceOutcome::valuesRefused: return 400;
        case performanceOutcome::wrongDevice:
        case performanceOutcome::busy:
        case performanceOutcome::superseded:
        case performanceOutcome::armedPatch: return 409;
        case performanceOutcome::sessionUnavailable: return 500;
        case performanceOutcome::saveFailed:
        case performanceOutcome::lookUnsaved: return 503;
    }
    return 500;
}

void lightingStore::servePerformance(http::ResponseWriter& w, http::Request& r) {
    // The body is read and decoded before the lock is taken.
    std::optional<performanceCommand> command;
    if (r.headers.get("Content-Type") == "application/json") {
        auto body = r.readBody(kMaxPerformanceBody);
        if (body.ok()) {
            auto c = decodePerformanceCommand(*body);
            if (c.ok()) command = std::move(*c);
        }
    }
    if (!command || command->values.size() > kMaxPerformanceValues) {
        http::error(w, "Invalid performance command", performanceStatus(performanceOutcome::invalidCommand));
        return;
    }
    answerUnlocked(w, [&] {
        const performanceResult result = performLocked(*command);
        if (result.outcome == performanceOutcome::continuing) return continuingAnswer(*this);
        if (result.outcome == performanceOutcome::finished) return finalAnswer(*this);
        http::Response out;
        out.error(result.message, performanceStatus(result.outcome));
        return out;
    });
}

performanceResult lightingStore::performLocked(const performanceCommand& c) {
    using enum performanceOutcome;
    if (c.deviceID != state.DeviceID) return {wrongDevice, "Wrong device identity"};
    // A session whose lease ran out ends (and is saved) first.
    if (auto e = expirePerformanceLocked()) return {saveFailed, e->message()};
    // Nothing new while the last look is not safely stored.
    if (durabilityPending || outputStorageFault || performanceUnsaved)
        return {lookUnsaved, "Last look was not saved; reconnect and save after storage recovers"};
    if (c.action == "begin") {
        if (performance || c.revision != state.Revision || !c.token.empty() || c.sequence != 0 || !c.values.empty())
            return {busy, "Another controller is performing or the show changed; reload before editing"};
        auto token = randomHexLocked(32);
        if (!token.ok()) return {sessionUnavailable, "Performance session unavailable"};
        performanceSession session;
        session.token = std::move(*token);
        session.patch = state.Patch;
        session.serial = ++performanceSerial;
        performance = std::move(session);
        renewPerformanceLocked();
        return {continuing, ""};
    }
    // Every other command belongs to the running session and comes after
    // its last accepted one.
    if (!performance || c.token != performance->token || c.sequence <= performance->sequence ||
        c.sequence > kMaxRevision)
        return {superseded, "Gesture expired or superseded; reconnect before editing"};
    if (c.action != "move" && c.action != "end") return {unknownAction, "Unknown performance action"};
    // A refused change leaves the session and its sequence as they were.
    if (!c.values.empty() && quickMoveLocked(c.values)) {
        performance->changed = true;
        cancelFollowLocked();
        if (effectClock) effectClock->fade.clear();
    } else if (!c.values.empty()) {
        flushPerformanceLocked();
        performance->live.reset();
        auto next = applyPerformanceValues(performance->patch, c.values);
        if (!next.ok()) return {valuesRefused, next.error().message()};
        if (auto e = allowArmedPatchLocked(*next)) return {armedPatch, e->message()};
        performance->patch = std::move(*next);
        performance->changed = true;
        cancelFollowLocked();
        if (effectClock) {
            effectClock->fade.clear();
            // A speed fader keeps each effect's phase where it is.
            if (std::any_of(c.values.begin(), c.values.end(), [](const auto& v) { return !v.effectID.empty(); }))
                effectClock->observe(performance->patch, currentTime());
        }
    }
    performance->sequence = c.sequence;
    if (c.action == "end") {
        if (auto e = finishPerformanceLocked()) return {saveFailed, e->message()};
        return {finished, ""};
    }
    renewPerformanceLocked();
    return {continuing, ""};
}

bool lightingStore::quickMoveLocked(const std::vector<performanceValue>& values) {
    if (!quickGestures) return false;
    std::shared_ptr<const preparedPatch> base = performance->live;
    if (!base) {
        auto prepared = cache.prepare(performance->patch);
        if (!prepared.ok()) return false;
        base = prepared.value();
    }
    auto quick = quickLevelsOf(base->view, values);
    if (!quick) return false;
    if (outputArmed) {
        auto& memo = performance->armed;
        if (!memo || memo->working != performance->patch || memo->saved != state.Patch || memo->routes != outputRoutes)
            memo = performanceSession::armedCheck{state.Patch, performance->patch, outputRoutes,
                                                  allowArmedPatchLocked(performance->patch)};
        if (memo->verdict) return false;  // the full path gives the refusal
    }
    // base holds the session's only reference, so a form nobody else uses is
    // changed in place.
    performance->live.reset();
    performance->live = patchPreparedValues(std::move(base), quick->levels, quick->master);
    holdBack(performance->pending, values);
    return true;
}

void lightingStore::flushPerformanceLocked() {
    if (!performance || performance->pending.empty()) return;
    std::vector<performanceValue> pending = std::move(performance->pending);
    performance->pending.clear();
    auto next = applyPerformanceValues(performance->patch, pending);
    if (!next.ok()) {
        // The quick path only holds back what the text takes; should it ever
        // not, the show goes back to the working copy as it stands.
        performance->live.reset();
        return;
    }
    // The levels left the footprint as it was.
    if (performance->armed && performance->armed->working == performance->patch) performance->armed->working = *next;
    performance->patch = std::move(*next);
    ++liveTextEdits;
    if (performance->live) cache.install(performance->patch, performance->live);
}

namespace {

// The session's one-shot timer: when it fires and the store still holds this
// very session, the session expires. Should the store's clock not have reached
// the expiry yet, the timer is started again for the time that is left.
void startSessionTimer(lightingStore& s, Duration delay) {
    s.performance->timer = s.timerServiceLocked().after(delay, [&s, serial = s.performance->serial] {
        std::lock_guard<std::mutex> l(s.mu);
        if (!s.performance || s.performance->serial != serial) return;  // ended or replaced meanwhile
        const Instant now = s.currentTime();
        if (now < s.performance->expires) {
            startSessionTimer(s, s.performance->expires - now);
            return;
        }
        // No request waits on the lease: a failed save stays as the unsaved
        // look and sets the storage flags, which the next request reports.
        (void)s.expirePerformanceLocked();
    });
}

}  // namespace

void lightingStore::renewPerformanceLocked() {
    if (!performance) return;
    performance->expires = currentTime() + kPerformanceLease;
    if (performance->timer) performance->timer->stop();
    startSessionTimer(*this, kPerformanceLease);
}

lumivar::Err lightingStore::expirePerformanceLocked() {
    if (!performance || currentTime() < performance->expires) return std::nullopt;
    return finishPerformanceLocked();
}

lumivar::Err lightingStore::finishPerformanceLocked() {
    if (!performance) return std::nullopt;
    flushPerformanceLocked();
    performanceSession session = std::move(*performance);
    performance.reset();
    if (session.timer) session.timer->stop();
    if (!session.changed) return std::nullopt;
    const uint64_t before = state.Revision;
    if (auto e = commitLightingLocked(session.patch)) {
        // Only a copy that never reached the file stays as the unsaved look;
        // one that was renamed into place is the saved state, and the storage
        // flags say whether it is durable.
        if (state.Revision == before) performanceUnsaved = std::move(session.patch);
        return e;
    }
    performanceUnsaved.reset();
    return std::nullopt;
}

}  // namespace lumivar::lighting
