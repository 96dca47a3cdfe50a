/*
 * Validates a lighting show document, the patch, and on request decodes it into a renderView.
 * validateParsedLightingPatch scans every node for unreadable numbers and nulls, places each
 * top-level value into a fixed array by exact key, then runs a series of passes (parks and cue
 * stack, desk state, playback, a generic shape pass over the five collections, typed fixtures and
 * cues, references, presets) and returns the first error. The validators for isolation, rig room,
 * Pilot layout, effects, chases and tempo accept a parsed value or raw text, the raw forms parsing
 * with the looser plain options. Most field checks walk members with keyIsField, so every key
 * typed decoding would take as that field is judged, not only the exact spelling.
 */
#include "lighting/show/validate.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>

#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

Error fail(std::string_view message) { return Error(std::string(message)); }

// message with its single "%s" replaced by arg.
Error failWith(std::string_view message, std::string_view arg) {
    std::string m;
    // message must hold one "%s"; failWith("invalid %s array", "cues") gives "invalid cues array".
    auto at = message.find("%s");
    m.append(message.substr(0, at));
    m.append(arg);
    m.append(message.substr(at + 2));
    return Error(std::move(m));
}

// Parsing options for the raw-text helpers: plain JSON, one value, duplicate
// keys allowed (the last one wins in typed decoding).
json::ParseOptions plainOptions() {
    json::ParseOptions o;
    o.maxDepth = 1000;
    o.refuseDuplicateKeys = false;
    o.requireSingleValue = true;
    return o;
}

json::ParseOptions unambiguousOptions() {
    json::ParseOptions o;
    o.maxDepth = kLightingMaxDepth;
    o.refuseDuplicateKeys = true;
    // With foldKeys, keys differing in the way fields are matched count as duplicates, which
    // parseError reports as a duplicate or case-aliased field.
    o.foldKeys = true;
    o.requireSingleValue = true;
    return o;
}

// True when a member key is taken as the field `name` by typed decoding.
bool keyIsField(json::Value key, std::string_view name) {
    if (!key.hasEscapes()) return text::fieldKeyMatchesFast(key.strView(), name);
    return text::fieldKeyMatches(key.str(), name);
}

// Calls check on the value of every member that typed decoding takes as the
// field `name` (normally at most one); the first error ends the walk.
template <class F>
Err eachField(json::Value obj, std::string_view name, F&& check) {
    // Every matching member is checked, not only the first, so when two aliases of one field are
    // present both values are judged.
    for (auto m : obj.members())
        if (keyIsField(m.key, name))
            if (auto e = check(m.value)) return e;
    return {};
}

// Typed reads of one value into a zero-initialised target, the way a record
// field decodes: null leaves the target as it is.
bool readsInt(json::Value v, int64_t& out) {
    // Null succeeds without touching out, so the caller's zero stays; a null "version" leaves 0,
    // which the layout check then rejects.
    if (v.isNull()) return true;
    auto i = v.asInt64();
    if (!i) return false;
    out = *i;
    return true;
}

// Any value asDouble accepts is stored; ranges are left to the caller.
bool readsDouble(json::Value v, double& out) {
    if (v.isNull()) return true;
    auto d = v.asDouble();
    if (!d) return false;
    out = *d;
    return true;
}

bool readsBool(json::Value v, bool& out) {
    if (v.isNull()) return true;
    // Only JSON true or false read as a bool; the string "true" fails.
    if (!v.isBool()) return false;
    out = v.asBool();
    return true;
}

// A list of strings (null reads as an absent list).
bool readsStringList(json::Value v, std::vector<std::string>& out, bool& present) {
    // out and present are reset first, so a null value reports an absent, empty list; null
    // elements become empty strings.
    out.clear();
    present = false;
    if (v.isNull()) return true;
    if (!v.isArray()) return false;
    out.reserve(v.size());
    for (auto e : v.elements()) {
        if (e.isNull()) {
            out.emplace_back();
            continue;
        }
        if (!e.isString()) return false;
        out.push_back(e.str());
    }
    present = true;
    return true;
}

// A set of lower-cased UUIDs (each exactly 36 bytes once validUUID passed).
// Small sets are searched linearly; larger ones are hashed.
class uuidSet {
public:
    // True when the lower-case form of uuid is in the set.
    bool has(std::string_view uuid) const { return find(lowered(uuid)); }
    // Inserts the lower-case form of a valid UUID; false when already there.
    bool insert(std::string_view uuid) {
        key k = lowered(uuid);
        // Looking up before inserting keeps each mode free of duplicates, and the result tells
        // freshUUID whether the ID was new.
        if (find(k)) return false;
        if (!large_) {
            small_.push_back(k);
            // The seventeenth distinct UUID switches to hashing: all entries move into hashed_ and
            // small_ is emptied, so find always searches exactly the container large_ selects.
            if (small_.size() > 16) {
                large_ = true;
                hashed_.reserve(64);
                hashed_.insert(small_.begin(), small_.end());
                small_.clear();
            }
        } else {
            hashed_.insert(k);
        }
        return true;
    }

private:
    struct key {
        // A fixed 36-byte key needs no allocation to compare or hash.
        std::array<char, 36> b;
        bool operator==(const key& o) const { return b == o.b; }
    };
    struct hash {
        size_t operator()(const key& k) const {
            uint64_t h = 1469598103934665603ull;
            // Mixes all 36 bytes with an xor-then-multiply step; the zero tail of a shorter input
            // takes part too.
            for (char c : k.b) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            return static_cast<size_t>(h);
        }
    };
    static key lowered(std::string_view uuid) {
        key k{};
        // Copies at most 36 bytes and lowers only ASCII A to Z; the rest of the key stays zero, so
        // "AB" and "ab" give the same key.
        for (size_t i = 0; i < 36 && i < uuid.size(); ++i) {
            char c = uuid[i];
            k.b[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        return k;
    }
    bool find(const key& k) const {
        if (large_) return hashed_.count(k) != 0;
        for (const auto& s : small_)
            if (s == k) return true;
        return false;
    }
    bool large_ = false;
    std::vector<key> small_;
    std::unordered_set<key, hash> hashed_;
};

// "Its id in lower case must be a UUID not seen before".
bool freshUUID(std::string_view id, uuidSet& seen) { return validUUID(id) && seen.insert(id); }

// Both ends are inclusive, and a NaN fails both comparisons, so it is always out of range.
bool inRange(double x, double lo, double hi) { return x >= lo && x <= hi; }
bool inRange(int64_t x, int64_t lo, int64_t hi) { return x >= lo && x <= hi; }

Err parseError(const json::ParseError& e) {
    switch (e.kind) {
        // Depth, duplicate and trailing-text failures get lighting messages; syntax errors keep
        // the parser's own text.
        case json::ParseErrorKind::TooDeep: return fail("lighting JSON is too deeply nested");
        case json::ParseErrorKind::DuplicateKey: return fail("duplicate or case-aliased lighting field");
        case json::ParseErrorKind::Trailing: return fail("expected one complete lighting JSON document");
        case json::ParseErrorKind::Syntax: break;
    }
    return Error(e.message);
}

// ---------------------------------------------------------------------------
// Effects and legs.

bool isWaveform(std::string_view w) {
    static constexpr std::string_view names[] = {"sine",      "triangle", "square", "ramp",
                                                 "ramp_down", "stab",     "random", "step"};
    for (auto n : names)
        if (w == n) return true;
    return false;
}

bool isFanMode(std::string_view f) {
    static constexpr std::string_view names[] = {"linear", "symmetric", "vee", "random", "alternate"};
    for (auto n : names)
        if (f == n) return true;
    return false;
}

bool validAttribute(std::string_view a) {
    // One to 32 ASCII letters or digits; "red" passes, while "colour-wheel" fails on the hyphen.
    if (a.empty() || a.size() > 32) return false;
    for (char c : a)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The top-level keys of a document.

enum topKey : int {
    kFixtures,
    kCues,
    kGroups,
    kPresets,
    kPilotPages,
    kParks,
    kStackAuto,
    kStackLoop,
    kIsolation,
    kRigRoom,
    kExecutors,
    kExecutorFire,
    kCueFire,
    kTimelines,
    kTimelinePlay,
    kEffects,
    kChases,
    kTempo,
    kMaster,
    kTopKeys
};

// Same order as topKey, so kTopKeyNames[i] names index i; the two must change together.
constexpr std::array<std::string_view, kTopKeys> kTopKeyNames{
    "fixtures",     "cues",      "groups",  "presets",   "pilotPages",   "parks",   "stackAuto",
    "stackLoop",    "isolation", "rigRoom", "executors", "executorFire", "cueFire", "timelines",
    "timelinePlay", "effects",   "chases",  "tempo",     "master"};

int topKeyIndex(json::Value key) {
    std::string decoded;
    std::string_view k = key.strView();
    // Escaped keys are decoded before comparing, so the match is on the decoded text and is
    // case-sensitive; an unknown key gives -1.
    if (key.hasEscapes()) {
        decoded = key.str();
        k = decoded;
    }
    for (int i = 0; i < kTopKeys; ++i)
        if (k == kTopKeyNames[i]) return i;
    return -1;
}

// The first pass over the values: every number must read as a finite double (a
// literal beyond the range of a double makes the document unreadable as JSON
// values), then no null may appear anywhere.
Err scanValues(json::Value root) {
    const json::Document* doc = root.document();
    const uint32_t first = root.index();
    // The loop visits the flat node range from root's node up to the node its next field names,
    // with no recursion.
    const uint32_t last = doc->node(first).next;
    const std::string_view text = doc->text();
    bool sawNull = false;
    for (uint32_t i = first; i < last; ++i) {
        const auto& n = doc->node(i);
        if (n.kind == json::Kind::Null) {
            sawNull = true;
        } else if (n.kind == json::Kind::Number) {
            // Only a literal with an exponent or with more than 308 digits can
            // leave the range of a double.
            std::string_view t = text.substr(n.begin, n.end - n.begin);
            // Plain literals of at most 308 bytes without an exponent are skipped; "1e400" has one
            // and is read with asDouble, and a failed read rejects the whole patch.
            if (t.size() > 308 || t.find_first_of("eE") != std::string_view::npos)
                if (!doc->value(i).asDouble()) return fail("invalid patch JSON");
        }
    }
    // A bad number returns at once, while nulls are only noted, so number errors win over null
    // errors wherever they appear.
    if (sawNull) return fail("null patch fields are unsupported");
    return {};
}

// The text of a string value without a copy when it holds no escapes.
std::string_view strOf(json::Value v, std::string& buf) {
    // The view may point into buf and is valid only until buf is assigned again.
    if (!v.hasEscapes()) return v.strView();
    buf = v.str();
    return buf;
}

// Channel identities must be unique within a profile (exact comparison).
bool channelIDsUnique(const std::vector<lightingChannel>& channels, size_t upTo,
                      std::unordered_set<std::string_view>* seen) {
    const auto& id = channels[upTo].ID;
    // With a set the check is one insert; without one it compares against each earlier channel.
    // The set holds views into the channel IDs, so channels must not change while it is in use.
    if (seen) return seen->insert(id).second;
    for (size_t j = 0; j < upTo; ++j)
        if (channels[j].ID == id) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Unambiguous JSON.

Err parseUnambiguousLightingJSON(std::string_view text, json::Document& out) {
    if (auto e = json::Document::parse(text, unambiguousOptions(), out)) return parseError(*e);
    return {};
}

Err validateUnambiguousLightingJSON(std::string_view text) {
    json::Document d;
    return parseUnambiguousLightingJSON(text, d);
}

// ---------------------------------------------------------------------------
// Profiles.

Err validateProfile(std::string_view identity, std::string_view name, const std::vector<lightingChannel>& channels,
                    const std::vector<int64_t>& values) {
    // Sizes come first: identity and name nonempty, 1 to 512 channels and exactly one value per
    // channel.
    if (identity.empty() || name.empty() || channels.empty() || channels.size() > 512 ||
        values.size() != channels.size())
        return fail("invalid fixture profile or values");
    std::unordered_set<std::string_view> seen;
    // A hash set only above 16 channels; smaller profiles use the pairwise scan.
    const bool hashed = channels.size() > 16;
    if (hashed) seen.reserve(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        const auto& ch = channels[i];
        // Each channel needs a nonempty ID not used earlier in the profile, a default byte 0 to
        // 255 and a value 0 to 255 at the same index.
        if (ch.ID.empty() || !channelIDsUnique(channels, i, hashed ? &seen : nullptr) ||
            !inRange(ch.DefaultValue, 0, 255) || !inRange(values[i], 0, 255))
            return fail("invalid channel identity or byte");
    }
    return {};
}

// ---------------------------------------------------------------------------
// Isolation.

Err validateIsolation(json::Value v, deskIsolation* out) {
    deskIsolation iso;
    // A decode failure and a missing solos or highlights list give the same error.
    if (decodeIsolation(v, iso) || !iso.hasSolos || !iso.hasHighlights) return fail("invalid solo or highlight list");
    // Each list has its own seen set, so a fixture may be both solo and highlight, but not twice
    // in one list; each list holds at most 4096.
    for (const auto* list : {&iso.Solos, &iso.Highlights}) {
        if (list->size() > 4096) return fail("invalid solo or highlight fixture");
        uuidSet seen;
        for (const auto& id : *list)
            if (!freshUUID(id, seen)) return fail("invalid solo or highlight fixture");
    }
    // out is written only after both lists pass.
    if (out) *out = std::move(iso);
    return {};
}

Err validateIsolation(std::string_view raw, deskIsolation* out) {
    json::Document d;
    // Any parse failure becomes the isolation message; the parser's detail is dropped.
    if (json::Document::parse(raw, plainOptions(), d)) return fail("invalid solo or highlight list");
    return validateIsolation(d.root(), out);
}

// ---------------------------------------------------------------------------
// fieldsPresent.

bool fieldsPresent(json::Value v, std::initializer_list<std::string_view> keys) {
    // A non-object has no fields; a key is present only when it exists and is not null, so
    // {"x":null} fails for "x".
    if (!v.isObject()) return false;
    for (auto k : keys) {
        auto f = v.get(k);
        if (!f.exists() || f.isNull()) return false;
    }
    return true;
}

bool fieldsPresent(std::string_view raw, std::initializer_list<std::string_view> keys) {
    json::Document d;
    if (json::Document::parse(raw, plainOptions(), d)) return false;
    return fieldsPresent(d.root(), keys);
}

// ---------------------------------------------------------------------------
// Rig room.

Err validateRigRoom(json::Value v) {
    const std::string_view bad = "invalid room dimensions or placements";
    // Null is accepted here and read as no members, so width stays 0 and the range check below
    // rejects it.
    if (!v.isNull() && !v.isObject()) return fail(bad);
    double width = 0, depth = 0, height = 0;
    json::Value placements;
    bool hasPlacements = false;
    // Members are applied in document order the way typed decoding reads them, so a later alias
    // overwrites an earlier value; other keys are ignored.
    for (auto m : v.members()) {
        bool ok = true;
        if (keyIsField(m.key, "width")) {
            ok = readsDouble(m.value, width);
        } else if (keyIsField(m.key, "depth")) {
            ok = readsDouble(m.value, depth);
        } else if (keyIsField(m.key, "height")) {
            ok = readsDouble(m.value, height);
        } else if (keyIsField(m.key, "placements")) {
            // A later null placements member clears a list given earlier, leaving hasPlacements
            // false.
            if (m.value.isNull()) {
                hasPlacements = false;
                placements = json::Value();
            } else {
                ok = m.value.isArray();
                hasPlacements = ok;
                placements = m.value;
            }
        }
        if (!ok) return fail(bad);
    }
    // Width and depth 1 to 100, height 1 to 30, all inclusive; placements must have been given as
    // an array of at most 4096.
    if (!inRange(width, 1.0, 100.0) || !inRange(depth, 1.0, 100.0) || !inRange(height, 1.0, 30.0) || !hasPlacements ||
        placements.size() > 4096)
        return fail(bad);
    uuidSet seen;
    for (auto p : placements.elements()) {
        // Checked before reading, so a missing or null field is reported as incomplete instead of
        // reading as zero.
        if (!fieldsPresent(p, {"fixtureID", "x", "y", "z", "heading"})) return fail("incomplete fixture placement");
        std::string id;
        double x = 0, y = 0, z = 0, heading = 0;
        for (auto m : p.members()) {
            bool ok = true;
            if (keyIsField(m.key, "fixtureID")) {
                if (m.value.isString())
                    id = m.value.str();
                else
                    ok = m.value.isNull();
            } else if (keyIsField(m.key, "x")) {
                ok = readsDouble(m.value, x);
            } else if (keyIsField(m.key, "y")) {
                ok = readsDouble(m.value, y);
            } else if (keyIsField(m.key, "z")) {
                ok = readsDouble(m.value, z);
            } else if (keyIsField(m.key, "heading")) {
                ok = readsDouble(m.value, heading);
            }
            if (!ok) return fail("invalid fixture placement");
        }
        // The fixture ID must be a valid UUID not used by an earlier placement, compared after
        // lower-casing; x and z lie in -100 to 100, y in 0 to 30 and heading in -360 to 360.
        if (!freshUUID(id, seen) || !inRange(x, -100.0, 100.0) || !inRange(y, 0.0, 30.0) ||
            !inRange(z, -100.0, 100.0) || !inRange(heading, -360.0, 360.0))
            return fail("invalid fixture placement");
    }
    return {};
}

Err validateRigRoom(std::string_view raw) {
    json::Document d;
    if (json::Document::parse(raw, plainOptions(), d)) return fail("invalid room dimensions or placements");
    return validateRigRoom(d.root());
}

// ---------------------------------------------------------------------------
// Pilot surface layout.

Err validatePilotSurfaceLayout(json::Value v) {
    const std::string_view bad = "invalid Pilot surface layout";
    // As in validateRigRoom, null reads as no members and then fails on version 0.
    if (!v.isNull() && !v.isObject()) return fail(bad);
    int64_t version = 0;
    bool hasShowGrid = false;
    struct section {
        std::string kind;
        int64_t span = 0;
    };
    std::vector<section> sections;
    for (auto m : v.members()) {
        bool ok = true;
        if (keyIsField(m.key, "version")) {
            ok = readsInt(m.value, version);
        } else if (keyIsField(m.key, "showGrid")) {
            bool b = false;
            ok = readsBool(m.value, b);
            // showGrid counts as given only when not null; its boolean value itself does not
            // matter.
            hasShowGrid = !m.value.isNull();
        } else if (keyIsField(m.key, "sections")) {
            // A later sections member replaces an earlier one and null clears it; a null element
            // still adds a default section, whose empty kind is rejected later.
            sections.clear();
            if (m.value.isNull()) continue;
            if (!m.value.isArray()) return fail(bad);
            for (auto e : m.value.elements()) {
                section s;
                if (!e.isNull()) {
                    if (!e.isObject()) return fail(bad);
                    for (auto f : e.members()) {
                        if (keyIsField(f.key, "kind")) {
                            if (f.value.isString())
                                s.kind = f.value.str();
                            else if (!f.value.isNull())
                                return fail(bad);
                        } else if (keyIsField(f.key, "span")) {
                            if (!readsInt(f.value, s.span)) return fail(bad);
                        }
                    }
                }
                sections.push_back(std::move(s));
            }
        }
        if (!ok) return fail(bad);
    }
    // Exactly version 1, showGrid given and seven sections.
    if (version != 1 || !hasShowGrid || sections.size() != 7) return fail(bad);
    static constexpr std::string_view kinds[] = {"cues", "master", "dimmers", "colors", "groups", "effects", "chases"};
    bool used[7] = {};
    for (const auto& s : sections) {
        int k = -1;
        for (int i = 0; i < 7; ++i)
            if (s.kind == kinds[i]) k = i;
        // Seven sections with no kind repeated means each of the seven kinds appears exactly once;
        // spans are 4, 6, 8 or 12.
        if (k < 0 || used[k] || !(s.span == 4 || s.span == 6 || s.span == 8 || s.span == 12))
            return fail("invalid Pilot surface section");
        used[k] = true;
    }
    return {};
}

Err validatePilotSurfaceLayout(std::string_view raw) {
    json::Document d;
    if (json::Document::parse(raw, plainOptions(), d)) return fail("invalid Pilot surface layout");
    return validatePilotSurfaceLayout(d.root());
}

// ---------------------------------------------------------------------------
// Executors.

Err validateExecutors(json::Value root, std::optional<executorFire>* press) {
    // Runs once per member read as executorFire; each passing one overwrites press, so with
    // aliases the last passing one is kept.
    auto fireCheck = [&](json::Value v) -> Err {
        executorFire f;
        // A fire needs a valid ID and executor ID and a restart list present with at most 8
        // entries.
        if (decodeExecutorFire(v, f) || !validUUID(f.ID) || !validUUID(f.ExecutorID) || !f.hasRestartIDs ||
            f.RestartIDs.size() > 8)
            return fail("invalid executor fire");
        for (const auto& r : f.RestartIDs)
            if (!validUUID(r)) return fail("invalid executor restart binding");
        if (press) *press = std::move(f);
        return {};
    };
    if (auto e = eachField(root, "executorFire", fireCheck)) return e;

    auto listCheck = [](json::Value v) -> Err {
        std::vector<lightingExecutor> list;
        // Unlike fields read through readsInt and its kin, a null list is refused here.
        if (v.isNull() || decodeExecutors(v, list) || list.size() > 256) return fail("invalid executors");
        uuidSet ids;
        // One flag per slot number makes slot uniqueness a direct index; the slot is range-checked
        // before indexing, keeping the index within 1 to 65535.
        std::vector<bool> slots(65536, false);
        for (const auto& x : list) {
            if (!validUUID(x.ID) || ids.has(x.ID) || !inRange(x.Slot, 1, 65535) || slots[static_cast<size_t>(x.Slot)])
                return fail("executor IDs and slots must be unique, slots 1–65535");
            // '#' followed by six hex digits, as in "#FF8800".
            bool colour = x.Color.size() == 7 && x.Color[0] == '#' && text::isHex(std::string_view(x.Color).substr(1));
            if (x.Name.size() > 80 || text::isBlank(x.Name) || !colour)
                return fail("invalid executor label, color or action count");
            // One to eight actions, and exactly one unless the executor is a macro.
            if (x.Actions.empty() || x.Actions.size() > 8 || (!x.Macro && x.Actions.size() != 1))
                return fail("invalid executor label, color or action count");
            // ID and slot are recorded only after the identity, label and action-count checks of
            // this executor.
            ids.insert(x.ID);
            slots[static_cast<size_t>(x.Slot)] = true;
            for (const auto& a : x.Actions) {
                // Kinds are compared exactly, so "Cue" is unsupported.
                if (a.Kind != "cue" && a.Kind != "chase" && a.Kind != "effect" && a.Kind != "timeline")
                    return fail("unsupported executor action");
                if (!validUUID(a.TargetID)) return fail("invalid executor binding");
            }
        }
        return {};
    };
    return eachField(root, "executors", listCheck);
}

// ---------------------------------------------------------------------------
// Timelines.

Err validateTimelines(json::Value root, std::vector<lightingTimeline>* timelinesOut,
                      std::optional<timelineTransport>* transportOut) {
    std::vector<lightingTimeline> timelines;
    // Besides checking, the lambda keeps the decoded list so the transport check can resolve its
    // timeline; with aliased members the last passing list is kept.
    auto libraryCheck = [&](json::Value v) -> Err {
        std::vector<lightingTimeline> list;
        if (decodeTimelines(v, list) || list.size() > 256) return fail("invalid timeline library");
        uuidSet ids;
        size_t i = 0;
        // Raw elements are walked alongside the decoded records, i pairing each JSON object with
        // its record, so presence checks see the JSON while ranges see typed values.
        for (auto raw : v.elements()) {
            const auto& t = list[i++];
            if (!fieldsPresent(raw, {"id", "name", "loop", "clips"})) return fail("incomplete timeline");
            auto clipsCheck = [](json::Value clips) -> Err {
                for (auto c : clips.elements())
                    if (!fieldsPresent(c, {"id", "cueID", "atMs", "durationMs", "fadeMs"}))
                        return fail("incomplete timeline clip");
                return {};
            };
            if (auto e = eachField(raw, "clips", clipsCheck)) return e;
            // Timeline IDs are unique across the library; clip IDs below are unique only within
            // one timeline.
            if (!freshUUID(t.ID, ids) || text::isBlank(t.Name) || t.Clips.size() > 512) return fail("invalid timeline");
            uuidSet clipIDs;
            std::unordered_set<int64_t> starts;
            for (const auto& c : t.Clips) {
                if (!freshUUID(c.ID, clipIDs) || !validUUID(c.CueID) || (!c.EffectID.empty() && !validUUID(c.EffectID)))
                    return fail("invalid timeline clip identity");
                // Starts 0 to 86400000 ms and distinct within the timeline, duration at least 1
                // ms, fade no longer than the duration; At 0, Duration 500, Fade 600 fails.
                if (!inRange(c.At, 0, 86400000) || starts.count(c.At) || !inRange(c.Duration, 1, 86400000) ||
                    !inRange(c.Fade, 0, c.Duration))
                    return fail("invalid or duplicate clip time");
                starts.insert(c.At);
            }
        }
        timelines = std::move(list);
        return {};
    };
    if (auto e = eachField(root, "timelines", libraryCheck)) return e;

    auto transportCheck = [&](json::Value v) -> Err {
        const std::string_view bad = "invalid timeline transport";
        timelineTransport t;
        if (decodeTransport(v, t)) return fail(bad);
        // The transport ID goes through toLower and each timeline ID through asciiLower before
        // comparing.
        std::string id = text::toLower(t.ID);
        bool known = false;
        for (const auto& tl : timelines)
            if (text::asciiLower(tl.ID) == id) known = true;
        // Only timelines accepted by libraryCheck are known, so a transport without a timelines
        // member always fails; a pause time may not be earlier than the start.
        if (!known || !inRange(t.Started, 1, 9007199254740991) ||
            (t.Paused && (*t.Paused < t.Started || *t.Paused >= 9007199254740992)))
            return fail(bad);
        if (transportOut) *transportOut = std::move(t);
        return {};
    };
    if (auto e = eachField(root, "timelinePlay", transportCheck)) return e;
    // timelinesOut is written only once both walks have passed.
    if (timelinesOut) *timelinesOut = std::move(timelines);
    return {};
}

// ---------------------------------------------------------------------------
// Cue playback.

Err validateCuePlayback(json::Value cue) {
    if (auto e = eachField(cue, "cueNumber", [](json::Value v) -> Err {
            double x = 0;
            if (!readsDouble(v, x) || !inRange(x, 0.001, 999999.999) ||
                std::fabs(x - std::round(x * 1000) / 1000) > 1e-9)
                return fail("cue number must be 0.001–999999.999 with up to three decimal places");
            return {};
        }))
        return e;
    if (auto e = eachField(cue, "followMs", [](json::Value v) -> Err {
            int64_t x = 0;
            // Null leaves x at 0, which is in range, so a null follow delay passes; the fade check
            // below works the same way.
            if (!readsInt(v, x) || !inRange(x, 0, 600000)) return fail("follow delay must be 0–600000 ms");
            return {};
        }))
        return e;
    if (auto e = eachField(cue, "fadeMs", [](json::Value v) -> Err {
            int64_t x = 0;
            if (!readsInt(v, x) || !inRange(x, 0, 600000)) return fail("cue fade must be 0–600000 ms");
            return {};
        }))
        return e;
    if (auto e = eachField(cue, "stopChases", [](json::Value v) -> Err {
            bool b = false;
            if (!readsBool(v, b)) return fail("invalid cue chase action");
            return {};
        }))
        return e;
    return eachField(cue, "effectIDs", [](json::Value v) -> Err {
        std::vector<std::string> ids;
        bool present = false;
        // A missing or null list passes as empty; otherwise at most 256 IDs, each a distinct valid
        // UUID.
        if (!readsStringList(v, ids, present) || ids.size() > 256) return fail("invalid cue effect list");
        uuidSet seen;
        for (const auto& id : ids)
            if (!freshUUID(id, seen)) return fail("invalid cue effect identity");
        return {};
    });
}

// ---------------------------------------------------------------------------
// Effects and tempo.

Err validateEffectLeg(const lightingEffectLeg& leg) {
    // Checks run in this order and the first failure names the problem.
    if (!isWaveform(leg.Waveform)) return fail("unknown effect waveform");
    if (!validAttribute(leg.Attribute)) return fail("invalid effect attribute");
    if (!inRange(leg.Depth, 0.0, 100.0)) return fail("effect depth must be 0–100");
    if (!inRange(leg.PhaseSpread, 0.0, 1440.0)) return fail("effect phase spread must be 0–1440 degrees");
    if (!inRange(leg.PhaseDeg, 0.0, 360.0)) return fail("effect phase must be 0–360 degrees");
    if (!isFanMode(leg.FanMode)) return fail("unknown effect fan mode");
    if (!inRange(leg.BeatsMul, 0.0625, 16.0)) return fail("effect leg speed multiplier out of range");
    if (leg.StepValues.size() > 32) return fail("at most 32 step values");
    for (auto v : leg.StepValues)
        if (!inRange(v, 0, 255)) return fail("invalid step value");
    // Step legs need at least one step value and may not drive hue; other waveforms may still
    // carry up to 32 step bytes.
    if (leg.Waveform == "step") {
        if (leg.StepValues.empty()) return fail("a step effect needs step values");
        if (leg.Attribute == "hue") return fail("hue cannot use the step waveform");
    }
    return {};
}

Err validateLightingEffects(json::Value v, std::vector<lightingEffect>* out) {
    std::vector<lightingEffect> list;
    // The caller calls this only when the key exists, so a null effects value is an error rather
    // than an empty list.
    if (v.isNull() || decodeEffects(v, list)) return fail("invalid effects array");
    if (list.size() > 256) return fail("at most 256 effects");
    uuidSet ids;
    for (const auto& ef : list) {
        if (!freshUUID(ef.ID, ids) || text::isBlank(ef.Name)) return fail("invalid or duplicate effects identity/name");
        // Negated so that a NaN rate fails; zero fails too.
        if (!(ef.RateHz > 0 && ef.RateHz <= 30)) return fail("effect rate must be above 0 and at most 30 Hz");
        // Beats of exactly 0 pass, as do values from 0.0625 to 64.
        if (!(ef.Beats == 0 || inRange(ef.Beats, 0.0625, 64.0))) return fail("effect beats out of range");
        if (!ef.hasFixtureIDs || ef.FixtureIDs.size() > 512) return fail("invalid effect fixtures");
        uuidSet fixtures;
        for (const auto& id : ef.FixtureIDs)
            if (!freshUUID(id, fixtures)) return fail("invalid or repeated effect fixture");
        if (ef.Oscillators.size() > 3) return fail("at most 3 extra oscillators");
        // The main leg and each of up to three extra oscillators go through the same leg checks.
        if (auto e = validateEffectLeg(ef.mainLeg())) return e;
        for (const auto& leg : ef.Oscillators)
            if (auto e = validateEffectLeg(leg)) return e;
        // The scales are optional and checked only when set.
        if (ef.RateScale && !inRange(*ef.RateScale, 0.1, 4.0)) return fail("effect speed must be 0.1–4");
        if (ef.DepthScale && !inRange(*ef.DepthScale, 0.0, 1.0)) return fail("effect size must be 0–1");
    }
    if (out) *out = std::move(list);
    return {};
}

Err validateLightingEffects(std::string_view raw, std::vector<lightingEffect>* out) {
    json::Document d;
    if (json::Document::parse(raw, plainOptions(), d)) return fail("invalid effects array");
    return validateLightingEffects(d.root(), out);
}

Err validateLightingTempo(json::Value v, double* bpm) {
    lightingTempo t;
    // A decode failure and a rate outside 20 to 300 BPM share one message.
    if (decodeTempo(v, t) || !inRange(t.BPM, 20.0, 300.0)) return fail("tempo must be 20–300 BPM");
    if (bpm) *bpm = t.BPM;
    return {};
}

Err validateLightingTempo(std::string_view raw, double* bpm) {
    json::Document d;
    if (json::Document::parse(raw, plainOptions(), d)) return fail("tempo must be 20–300 BPM");
    return validateLightingTempo(d.root(), bpm);
}

// ---------------------------------------------------------------------------
// Chases.

Err validateLightingChases(json::Value v, std::vector<lightingChase>* out) {
    std::vector<lightingChase> list;
    if (v.isNull() || decodeChases(v, list)) return fail("invalid chases array");
    if (list.size() > 256) return fail("at most 256 chases");
    uuidSet ids;
    for (const auto& c : list) {
        if (!freshUUID(c.ID, ids) || text::isBlank(c.Name)) return fail("invalid or duplicate chases identity/name");
        // Step cue IDs need only be valid UUIDs; unlike effect fixtures, a cue may repeat in a
        // chase.
        if (!c.hasCueIDs || c.CueIDs.size() > 256) return fail("invalid chase steps");
        for (const auto& id : c.CueIDs)
            if (!validUUID(id)) return fail("invalid chase step identity");
        if (!inRange(c.BeatsPerStep, 0.05, 64.0)) return fail("chase beats per step must be 0.05–64");
        if (c.Direction != 1 && c.Direction != -1) return fail("chase direction must be 1 or -1");
        if (!inRange(c.FadeMs, 0, 60000)) return fail("chase fade must be 0–60000 ms");
    }
    if (out) *out = std::move(list);
    return {};
}

Err validateLightingChases(std::string_view raw, std::vector<lightingChase>* out) {
    json::Document d;
    if (json::Document::parse(raw, plainOptions(), d)) return fail("invalid chases array");
    return validateLightingChases(d.root(), out);
}

// ---------------------------------------------------------------------------
// The document walk.

namespace {

// A reference list of a group or a Pilot page: a list of strings, each a UUID.
Err checkReferences(json::Value v, std::string_view key) {
    // Types are checked over all elements before any UUID, so a number anywhere in the list
    // reports invalid references even when an earlier string is a bad UUID.
    if (!v.isArray()) return failWith("invalid %s references", key);
    for (auto e : v.elements())
        if (!e.isString() && !e.isNull()) return failWith("invalid %s references", key);
    std::string buf;
    for (auto e : v.elements())
        if (e.isNull() || !validUUID(strOf(e, buf))) return fail("invalid reference identity");
    return {};
}

// The profiles of a fixture or of a cue's looks must be objects with their
// keys, and their channels objects with theirs.
Err checkProfileShape(json::Value profile) {
    // Only the keys are required here; their values' types are left to typed decoding.
    for (auto k : {"id", "name", "channels"})
        if (!profile.hasKey(k)) return fail("missing profile field");
    return eachField(profile, "channels", [](json::Value channels) -> Err {
        if (!channels.isArray()) return fail("invalid channels");
        for (auto ch : channels.elements())
            if (!ch.isObject()) return fail("invalid channels");
        // All channels are first required to be objects, then each is checked for its three keys.
        for (auto ch : channels.elements())
            for (auto k : {"id", "name", "defaultValue"})
                if (!ch.hasKey(k)) return fail("missing channel field");
        return {};
    });
}

// Each look's profile object is collected into profiles so genericPass can check its shape after
// the cue's own checks.
Err checkLooksShape(json::Value cue, std::vector<json::Value>& profiles) {
    return eachField(cue, "looks", [&](json::Value looks) -> Err {
        if (!looks.isArray()) return fail("invalid looks");
        for (auto look : looks.elements())
            if (!look.isObject()) return fail("invalid looks");
        for (auto look : looks.elements()) {
            for (auto k : {"fixtureID", "profile", "values"})
                if (!look.hasKey(k)) return fail("missing look field");
            if (auto e = eachField(look, "profile", [&](json::Value p) -> Err {
                    if (!p.isObject()) return fail("invalid look profile");
                    profiles.push_back(p);
                    return {};
                }))
                return e;
        }
        return {};
    });
}

// The five collections (fixtures, cues, groups, presets, pilot pages)
// generically, before any is decoded as typed records.
Err genericPass(const std::array<json::Value, kTopKeys>& top) {
    // Indexed by topKey, so the loop relies on kFixtures through kPilotPages being 0 to 4 in this
    // order.
    static const std::initializer_list<std::string_view> required[5] = {
        {"id", "name", "universe", "address", "profile", "values"},
        {"id", "name", "looks"},
        {"id", "name", "fixtureIDs"},
        {"id", "name", "kind", "values"},
        {"id", "name", "cueIDs"},
    };
    std::vector<json::Value> profiles;
    std::string buf;
    for (int c = kFixtures; c <= kPilotPages; ++c) {
        const std::string_view name = kTopKeyNames[c];
        json::Value list = top[c];
        // Each collection must be an array of at most 4096 objects before any element is looked
        // at.
        if (!list.isArray() || list.size() > 4096) return failWith("invalid %s array", name);
        for (auto e : list.elements())
            if (!e.isObject()) return failWith("invalid %s array", name);
        uuidSet ids;
        for (auto e : list.elements()) {
            // The message names the key itself, as in "missing universe field".
            for (auto k : required[c])
                if (!e.hasKey(k)) return failWith("missing %s field", k);
            if (c == kGroups)
                if (auto err = eachField(e, "submaster", [](json::Value v) -> Err {
                        double x = 0;
                        if (!readsDouble(v, x) || !inRange(x, 0.0, 1.0)) return fail("invalid group submaster");
                        return {};
                    }))
                    return err;
            // Cleared per element so only this element's profiles are shape-checked.
            profiles.clear();
            if (c == kFixtures)
                if (auto err = eachField(e, "profile", [&](json::Value p) -> Err {
                        if (!p.isObject()) return fail("invalid profile");
                        profiles.push_back(p);
                        return {};
                    }))
                    return err;
            if (c == kCues) {
                if (auto err = validateCuePlayback(e)) return err;
                if (auto err = checkLooksShape(e, profiles)) return err;
            }
            for (auto p : profiles)
                if (auto err = checkProfileShape(p)) return err;
            json::Value id = e.field("id"), nm = e.field("name");
            // id and name must be strings; IDs are valid UUIDs, distinct within their collection
            // after lower-casing, and names not blank.
            if (!id.isString() || !nm.isString() || !freshUUID(strOf(id, buf), ids) || text::isBlank(strOf(nm, buf)))
                return failWith("invalid or duplicate %s identity/name", name);
        }
    }
    return {};
}

// The identity lists of groups, and the Pilot pages: their presentation,
// layout, columns and identity lists.
Err referencePass(const std::array<json::Value, kTopKeys>& top) {
    for (auto g : top[kGroups].elements())
        if (auto e = eachField(g, "fixtureIDs", [](json::Value v) { return checkReferences(v, "fixtureIDs"); }))
            return e;
    static constexpr std::string_view pageLists[] = {"cueIDs",    "dimmerFixtureIDs", "rgbFixtureIDs", "groupIDs",
                                                     "effectIDs", "chaseIDs",         "executorIDs"};
    for (auto p : top[kPilotPages].elements()) {
        // Any aliased usesPerformanceSurface that reads true turns the view on, which then needs a
        // surfaceLayout key.
        bool uses = false;
        if (auto e = eachField(p, "usesPerformanceSurface", [&](json::Value v) -> Err {
                bool b = false;
                if (!readsBool(v, b)) return fail("invalid Pilot presentation");
                uses = uses || b;
                return {};
            }))
            return e;
        if (uses && !p.hasKey("surfaceLayout")) return fail("Pilot performance view requires a layout");
        if (auto e = eachField(p, "surfaceLayout", [](json::Value v) { return validatePilotSurfaceLayout(v); }))
            return e;
        // Columns 0 to 3; null reads as 0 and passes.
        if (auto e = eachField(p, "columnCount", [](json::Value v) -> Err {
                int64_t n = 0;
                if (!readsInt(v, n) || !inRange(n, 0, 3)) return fail("invalid Pilot columns");
                return {};
            }))
            return e;
        // Each page list is optional, but when given must be an array of UUID strings.
        for (auto key : pageLists)
            if (auto e = eachField(p, key, [key](json::Value v) { return checkReferences(v, key); })) return e;
    }
    return {};
}

// The presets' kinds and values.
Err presetPass(json::Value presets) {
    // Typed decoding first: "kind" a string, "values" an object of integers.
    for (auto p : presets.elements()) {
        // This loop checks types across all presets first, so a type error in a later preset is
        // reported before a scope error in an earlier one.
        if (auto e = eachField(p, "kind", [](json::Value v) -> Err {
                return (v.isString() || v.isNull()) ? Err{} : fail("invalid presets");
            }))
            return e;
        if (auto e = eachField(p, "values", [](json::Value v) -> Err {
                if (v.isNull()) return {};
                if (!v.isObject()) return fail("invalid presets");
                for (auto m : v.members()) {
                    int64_t x = 0;
                    if (!readsInt(m.value, x)) return fail("invalid presets");
                }
                return {};
            }))
            return e;
    }
    static constexpr std::string_view dimmer[] = {"dimmer"};
    static constexpr std::string_view color[] = {"red", "green", "blue", "white", "amber", "uv", "colorWheel"};
    static constexpr std::string_view position[] = {"pan", "panFine", "tilt", "tiltFine"};
    std::string buf;
    for (auto p : presets.elements()) {
        std::string kind;
        // An unknown or non-string kind leaves allowed null, which fails any values the preset
        // has.
        if (auto k = p.field("kind"); k.isString()) kind = k.str();
        const std::string_view* allowed = nullptr;
        size_t count = 0;
        if (kind == "dimmer") {
            allowed = dimmer;
            count = std::size(dimmer);
        } else if (kind == "color") {
            allowed = color;
            count = std::size(color);
        } else if (kind == "position") {
            allowed = position;
            count = std::size(position);
        }
        auto valuesCheck = [&](json::Value values) -> Err {
            // Empty values fail too, so a values object must hold at least one channel of the
            // preset's kind.
            if (!allowed || values.size() == 0) return fail("invalid preset scope");
            bool pan = false, panFine = false, tilt = false, tiltFine = false;
            for (auto m : values.members()) {
                // Channel names are compared decoded but case-sensitive, so "Red" is not a colour
                // channel.
                std::string_view channel = strOf(m.key, buf);
                bool known = false;
                for (size_t i = 0; i < count; ++i)
                    if (channel == allowed[i]) known = true;
                int64_t x = 0;
                if (!known || !readsInt(m.value, x) || !inRange(x, 0, 255)) return fail("invalid preset channel");
                pan = pan || channel == "pan";
                panFine = panFine || channel == "panFine";
                tilt = tilt || channel == "tilt";
                tiltFine = tiltFine || channel == "tiltFine";
            }
            // A fine channel needs its coarse one in the same preset; a position preset holding
            // only {"panFine":10} fails.
            if ((panFine && !pan) || (tiltFine && !tilt)) return fail("orphan preset fine channel");
            return {};
        };
        if (auto e = eachField(p, "values", valuesCheck)) return e;
    }
    return {};
}

using topValues = std::array<json::Value, kTopKeys>;

// Parks and the cue stack settings.
Err checkParksAndStack(const topValues& top, renderView* out) {
    if (json::Value v = top[kParks]; v.exists()) {
        std::vector<lightingCueLook> parks;
        // Parks must be an array of at most 4096 looks that decode as cue looks.
        if (!v.isArray() || v.size() > 4096 || decodeCueLooks(v, parks)) return fail("invalid parked fixtures");
        uuidSet seen;
        // Each fixture may be parked once, and each park needs a sound profile with one byte per
        // channel.
        for (const auto& p : parks)
            if (!freshUUID(p.FixtureID, seen) ||
                validateProfile(p.Profile.ID, p.Profile.Name, p.Profile.Channels, p.Values))
                return fail("invalid parked fixture look");
        if (out) out->parks = std::move(parks);
    }
    for (int k : {kStackAuto, kStackLoop}) {
        json::Value v = top[static_cast<size_t>(k)];
        // The raw text is compared, so only the literals true and false pass; the string "true"
        // fails.
        if (v.exists() && v.raw() != "true" && v.raw() != "false") return fail("invalid cue stack setting");
    }
    return {};
}

// Isolation, the rig room, executors with their press, timelines with their
// transport, and the last cue press.
Err checkDeskState(json::Value root, const topValues& top, renderView* out) {
    // Optional sections are checked only when their key was present.
    if (top[kIsolation].exists())
        if (auto e = validateIsolation(top[kIsolation], out ? &out->isolation : nullptr)) return e;
    if (top[kRigRoom].exists())
        if (auto e = validateRigRoom(top[kRigRoom])) return e;
    // Executors and timelines take root and find their own members with eachField.
    if (auto e = validateExecutors(root, out ? &out->executorPress : nullptr)) return e;
    if (auto e = validateTimelines(root, out ? &out->timelines : nullptr, out ? &out->timelinePlay : nullptr)) return e;
    if (json::Value v = top[kCueFire]; v.exists()) {
        cueFire f;
        if (!v.isObject() || decodeCueFire(v, f) || !validUUID(f.ID) || !validUUID(f.CueID))
            return fail("invalid cue fire");
        // The key must be present even when the fire decoded without it.
        if (!v.hasKey("paused")) return fail("missing cue pause state");
        if (out) out->cuePress = std::move(f);
    }
    return {};
}

// Effects, chases, the grand master and the tempo.
Err checkPlayback(const topValues& top, renderView* out) {
    if (top[kEffects].exists())
        if (auto e = validateLightingEffects(top[kEffects], out ? &out->effects : nullptr)) return e;
    if (top[kChases].exists())
        if (auto e = validateLightingChases(top[kChases], out ? &out->chases : nullptr)) return e;
    if (json::Value v = top[kMaster]; v.exists()) {
        // The master is a plain number from 0 to 1 inclusive.
        auto m = v.asDouble();
        if (!m || !inRange(*m, 0.0, 1.0)) return fail("grand master must be 0–1");
        if (out) out->master = *m;
    }
    if (top[kTempo].exists()) {
        double bpm = 0;
        if (auto e = validateLightingTempo(top[kTempo], &bpm)) return e;
        // Only the BPM is kept from the tempo object.
        if (out) out->tempo = lightingTempo{bpm};
    }
    return {};
}

// Fixtures as typed records: placement within the universe and a sound
// profile with one value per channel.
Err checkTypedFixtures(json::Value fixturesValue, std::vector<lightingFixture>& fixtures) {
    if (decodeFixtures(fixturesValue, fixtures)) return fail("invalid fixtures");
    for (const auto& f : fixtures) {
        // Universe 1 to 63999, start address 1 to 512, and the footprint must end by 512: address
        // 510 with 3 values ends at 512 and passes, with 4 values it reaches 513 and fails.
        if (!inRange(f.Universe, 1, 63999) || !inRange(f.Address, 1, 512) ||
            f.Address + static_cast<int64_t>(f.Values.size()) - 1 > 512)
            return fail("invalid fixture universe/address");
        if (auto e = validateProfile(f.Profile.ID, f.Profile.Name, f.Profile.Channels, f.Values)) return e;
    }
    return {};
}

// Cue looks as typed records: one look per fixture in a cue, each with a sound
// profile.
Err checkTypedCues(json::Value cuesValue, std::vector<lightingCue>& cues) {
    if (decodeCues(cuesValue, cues)) return fail("invalid cues");
    for (const auto& c : cues) {
        // A fixture may have one look per cue, but appear in any number of cues.
        uuidSet seen;
        for (const auto& look : c.Looks) {
            if (!freshUUID(look.FixtureID, seen)) return fail("invalid cue fixture identity");
            if (auto e = validateProfile(look.Profile.ID, look.Profile.Name, look.Profile.Channels, look.Values))
                return e;
        }
    }
    return {};
}

}  // namespace

// The walk reports the first failure, so the order of the checks below is
// part of the answer: values, top-level keys, parks and the cue stack, the
// desk state, playback, the five collections generically, fixtures and cues
// typed, then references and presets.
Err validateParsedLightingPatch(json::Value root, renderView* out) {
    // An absent value fails before the scan.
    if (!root.exists()) return fail("invalid patch JSON");
    if (auto e = scanValues(root)) return e;

    // Top-level keys, exact spelling.
    if (!root.isObject()) return fail("expected current Mac patch format");
    // Slots of absent keys stay default-constructed, and the passes test exists() on them.
    topValues top{};
    for (auto m : root.members()) {
        int i = topKeyIndex(m.key);
        // Any key outside kTopKeyNames rejects the whole patch.
        if (i < 0) return fail("expected current Mac patch format");
        top[static_cast<size_t>(i)] = m.value;
    }
    if (auto e = checkParksAndStack(top, out)) return e;
    if (auto e = checkDeskState(root, top, out)) return e;
    if (auto e = checkPlayback(top, out)) return e;
    // The generic pass runs before typed decoding, so shape errors in the collections are reported
    // with their own messages first.
    if (auto e = genericPass(top)) return e;
    std::vector<lightingFixture> fixtures;
    if (auto e = checkTypedFixtures(top[kFixtures], fixtures)) return e;
    std::vector<lightingCue> cues;
    if (auto e = checkTypedCues(top[kCues], cues)) return e;
    if (auto e = referencePass(top)) return e;
    if (auto e = presetPass(top[kPresets])) return e;

    // Fixtures, cues and groups reach out only after every check passed, while the earlier passes
    // already filled parks, desk state and playback as they went.
    if (out) {
        out->fixtures = std::move(fixtures);
        out->cues = std::move(cues);
        // Groups are decoded only when a view is wanted, and this decode can still fail after
        // fixtures and cues were stored.
        if (auto e = decodeMixGroups(top[kGroups], out->groups)) return e;
    }
    return {};
}

Err validateLightingPatch(std::string_view raw) {
    json::Document d;
    if (auto e = parseUnambiguousLightingJSON(raw, d)) return e;
    // Null out: checks only, nothing decoded is kept.
    return validateParsedLightingPatch(d.root(), nullptr);
}

Err validateAndDecodeLightingPatch(std::string_view raw, renderView& out) {
    json::Document d;
    if (auto e = parseUnambiguousLightingJSON(raw, d)) return e;
    // Reset first, so nothing from an earlier call survives; after a failure out may hold the
    // sections filled before the failing check.
    out = renderView{};
    return validateParsedLightingPatch(d.root(), &out);
}

}  // namespace lumivar::lighting
