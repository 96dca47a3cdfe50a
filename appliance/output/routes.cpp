/*
 * Holds the route checks, the routes file, frame planning, the JSON documents and the compact
 * pump-frame form. A route is decoded strictly into a local value and reaches its output only when
 * every key passes. validateLightingRoutes then checks identities, ranges and destinations, and
 * validateOutputRoutes adds a count limit and private addresses on top. planLightingFrames pairs
 * each valid route with its universe's rendered slots; the encoders write those frames as JSON or
 * compact bytes, and the decoders read them back. The only state kept between calls is in
 * pumpAnswerTags: the last answer and a generation counter.
 */
#include "output/routes.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/json_decode.hpp"
#include "platform/udp.hpp"
#include "platform/unicode.hpp"

namespace lumivar::output {

namespace {

// Larger than any file this code writes (64 routes), small enough to refuse a
// runaway file instead of reading it whole.
constexpr size_t kMaxRoutesFileBytes = 8u << 20;

using json::fieldOf;
using json::getBool;
using json::getInt64;
using json::getString;
using json::typeError;
using json::unknownField;

// A list of routes: null is an empty list.
Err getRoutes(json::Value v, std::string_view f, std::vector<lightingRoute>& out) {
    // Cleared first so a null list leaves no earlier routes behind.
    out.clear();
    if (v.isNull()) return {};
    if (!v.isArray()) return typeError(f, v, "array");
    // Sized up front so each element decodes in place at index i; after a failing element, the
    // slots past it stay default routes and the caller gets the error.
    out.resize(v.size());
    size_t i = 0;
    for (auto e : v.elements())
        if (auto err = decodeLightingRoute(e, out[i++])) return err;
    return {};
}

// Unicast in the IP sense: not unspecified, not the limited broadcast, not
// loopback, multicast or link-local.
bool globalUnicast(net::IPv4 a) {
    if (a.bits == 0 || a.bits == 0xFFFFFFFFu) return false;
    if (a.isLoopback()) return false;
    if ((a.bits >> 28) == 0xE) return false;     // 224.0.0.0/4
    if ((a.bits >> 16) == 0xA9FE) return false;  // 169.254.0.0/16
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routes

Err decodeLightingRoute(json::Value v, lightingRoute& out) {
    // A null route reads as an object without keys.
    if (!v.isNull() && !v.isObject()) return Error("invalid route");
    // The required keys are checked before any member is read, so a missing key is reported ahead
    // of an unknown one. A null route fails on "id", the first name, and a key whose value is null
    // counts as missing.
    static constexpr std::array<std::string_view, 4> names{"id", "universe", "destination", "portAddress"};
    for (auto name : names) {
        json::Value f = v.isObject() ? v.get(name) : json::Value();
        if (!f.exists() || f.isNull()) return Error("route requires explicit " + std::string(name));
    }
    lightingRoute r;
    // Members decode into the local r, so out is left untouched when any key fails; each case
    // index matches the key's position in names.
    for (auto m : v.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "id", r.ID); break;
            case 1: e = getInt64(m.value, "universe", r.Universe); break;
            case 2: e = getString(m.value, "destination", r.Destination); break;
            case 3: e = getInt64(m.value, "portAddress", r.PortAddress); break;
            default: e = unknownField(m.key);
        }
        if (e) return e;
    }
    out = std::move(r);
    return {};
}

// A parse failure gives the same "invalid route" text as a value that is not an object.
Err UnmarshalJSON(std::string_view data, lightingRoute& out) {
    auto doc = json::parse(data);
    if (!doc) return Error("invalid route");
    return decodeLightingRoute(doc->root(), out);
}

void writeRoute(json::Writer& w, const lightingRoute& r) {
    w.beginObject();
    w.key("id").string(r.ID);
    w.key("universe").integer(r.Universe);
    w.key("destination").string(r.Destination);
    w.key("portAddress").integer(r.PortAddress);
    w.endObject();
}

void writeRoutes(json::Writer& w, const std::vector<lightingRoute>& routes) {
    w.beginArray();
    for (const auto& r : routes) writeRoute(w, r);
    w.endArray();
}

Err validateLightingRoutes(const std::vector<lightingRoute>& routes) {
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> nodePorts;
    for (const auto& r : routes) {
        // insert returns false for an ID already seen, which is how duplicates are caught; blank
        // IDs are refused before insertion.
        if (text::isBlank(r.ID) || !ids.insert(r.ID).second)
            return Error("route identities must be nonempty and unique");
        if (r.Universe < 1 || r.Universe > 63999 || r.PortAddress < 0 || r.PortAddress > 32767)
            return Error("route " + r.ID + " needs a desk universe 1–63999 and explicit Art-Net address 0–32767");
        auto ip = net::parseIPv4(r.Destination);
        if (!ip || !globalUnicast(*ip)) return Error("route " + r.ID + " needs a numeric unicast IPv4 destination");
        std::string key = ip->str() + "/" + std::to_string(r.PortAddress);
        if (!nodePorts.insert(key).second) return Error("multiple routes would drive the same node port: " + key);
    }
    return {};
}

// The count is checked before the per-route work, so more than 64 routes fail with that message
// whatever else is wrong. The destination is parsed again because validateLightingRoutes keeps no
// parsed addresses.
Err validateOutputRoutes(const std::vector<lightingRoute>& routes) {
    if (routes.size() > kMaxOutputRoutes) return Error("at most 64 routes");
    if (auto e = validateLightingRoutes(routes)) return e;
    for (const auto& r : routes) {
        auto ip = net::parseIPv4(r.Destination);
        if (!ip || !ip->isPrivate())
            return Error("route " + r.ID + " must point at a controller on your home network (private IPv4)");
    }
    return {};
}

// The writer's second argument selects the indented form, and an empty vector still writes an
// array, "[]".
std::string encodeRoutesFile(const std::vector<lightingRoute>& routes) {
    std::string out;
    json::Writer w(out, true);
    writeRoutes(w, routes);
    return out;
}

// A missing file (ENOENT) gives an empty list. An EFBIG read error gives the fixed invalid
// message, and every other read error passes through unchanged.
Result<std::vector<lightingRoute>> loadOutputRoutes(const std::string& directory) {
    const Error invalid("invalid saved output routes; refusing replacement");
    auto text = files::readFile(files::joinPath(directory, paths::kRoutesFile), kMaxRoutesFileBytes);
    if (!text) {
        if (text.error().sysErrno() == ENOENT) return std::vector<lightingRoute>{};
        if (text.error().sysErrno() == EFBIG) return invalid;
        return text.error();
    }
    auto doc = json::parse(*text);
    // The array test is needed here because getRoutes accepts null as an empty list; a file
    // holding null must not load as no routes.
    if (!doc || !doc->root().isArray()) return invalid;
    std::vector<lightingRoute> routes;
    // getRoutes's detailed error is replaced by the fixed message.
    if (getRoutes(doc->root(), "routes", routes)) return invalid;
    if (auto e = validateOutputRoutes(routes)) return *e;
    return routes;
}

// Routes are validated first, so no frame is planned for an invalid set. Any overlap in a routed
// universe fails the whole plan, not only that route.
Result<std::vector<plannedLightingFrame>> planLightingFrames(const std::vector<lightingFrame>& frames,
                                                             const std::vector<lightingOverlap>& overlaps,
                                                             const std::vector<lightingRoute>& routes) {
    if (auto e = validateLightingRoutes(routes)) return *e;
    std::vector<plannedLightingFrame> planned;
    planned.reserve(routes.size());
    for (const auto& r : routes) {
        for (const auto& o : overlaps) {
            if (o.Universe != r.Universe) continue;
            return Error("route " + r.ID + " has overlapping fixtures at universe " + std::to_string(o.Universe) +
                         " slot " + std::to_string(o.Address));
        }
        // Slots start zeroed, so with routes on universes 1 and 2 and a rendered frame only for 1,
        // route 2 carries 512 zeros. Two routes on one universe get the same slots.
        plannedLightingFrame p;
        p.Route = r;
        for (const auto& f : frames) {
            if (f.Universe != r.Universe) continue;
            p.Slots = f.Slots;
            break;
        }
        planned.push_back(std::move(p));
    }
    return planned;
}

// ---------------------------------------------------------------------------
// Documents

Result<outputCommand> decodeOutputCommand(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return doc.error();
    json::Value root = doc->root();
    if (!root.isObject()) return Error("output command must be a JSON object");
    static constexpr std::array<std::string_view, 3> names{"deviceId", "action", "routes"};
    outputCommand c;
    for (auto m : root.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getString(m.value, "deviceId", c.DeviceID); break;
            case 1: e = getString(m.value, "action", c.Action); break;
            case 2: e = getRoutes(m.value, "routes", c.Routes); break;
            default: e = unknownField(m.key);
        }
        if (e) return *e;
    }
    return c;
}

std::string encodeOutputCommand(const outputCommand& c) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("deviceId").string(c.DeviceID);
    w.key("action").string(c.Action);
    // Routes are left out when empty, so a command without routes encodes to the same text it was
    // decoded from.
    if (!c.Routes.empty()) {
        w.key("routes");
        writeRoutes(w, c.Routes);
    }
    w.endObject();
    return out;
}

std::string encodeOutputStatus(const outputStatus& s) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    if (!s.Inhibited.empty()) w.key("inhibited").string(s.Inhibited);
    w.key("armed").boolean(s.Armed);
    w.key("blackout").boolean(s.Blackout);
    w.key("routes");
    writeRoutes(w, s.Routes);
    w.key("deviceId").string(s.DeviceID);
    w.key("revision").unsignedInteger(s.Revision);
    w.endObject();
    return out;
}

void writePlannedFrame(json::Writer& w, const plannedLightingFrame& f) {
    w.beginObject();
    w.key("route");
    writeRoute(w, f.Route);
    w.key("slots").beginArray();
    for (uint8_t v : f.Slots) w.integer(v);
    w.endArray();
    w.endObject();
}

std::string encodePumpFrames(const pumpFrames& f) {
    std::string out;
    // Each slot takes at most four characters ("255,"), about 2048 for 512 slots, plus the route;
    // hence roughly 2200 bytes per frame.
    out.reserve(64 + f.Frames.size() * 2200);
    json::Writer w(out);
    w.beginObject();
    w.key("armed").boolean(f.Armed);
    w.key("blackout").boolean(f.Blackout);
    w.key("frames").beginArray();
    for (const auto& p : f.Frames) writePlannedFrame(w, p);
    w.endArray();
    w.endObject();
    return out;
}

namespace {

// Unlike the route inside it, a frame object ignores unknown keys; route and slots are held as
// values and decoded only after every member is seen.
Err decodePlannedFrame(json::Value v, plannedLightingFrame& out) {
    if (!v.isObject()) return typeError("frames", v, "object");
    static constexpr std::array<std::string_view, 2> names{"route", "slots"};
    json::Value route, slots;
    for (auto m : v.members()) {
        switch (fieldOf(m.key, names)) {
            case 0: route = m.value; break;
            case 1: slots = m.value; break;
            default: break;
        }
    }
    if (auto e = decodeLightingRoute(route, out.Route)) return e;
    if (!slots.isArray() || slots.size() != out.Slots.size())
        return Error("planned frame must carry exactly 512 slots");
    size_t i = 0;
    for (auto s : slots.elements()) {
        int64_t x = 0;
        // A null or non-integer slot reports a type error naming "slots" rather than getInt64's
        // own text.
        if (s.isNull() || getInt64(s, "slots", x)) return typeError("slots", s, "int64");
        // Only the low byte is kept, so 300 becomes 44 and -1 becomes 255.
        out.Slots[i++] = static_cast<uint8_t>(static_cast<uint64_t>(x) & 0xFF);  // low 8 bits
    }
    return {};
}

}  // namespace

Result<pumpFrames> decodePumpFrames(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return Error::wrap("decode output frames", doc.error());
    json::Value root = doc->root();
    if (!root.isObject()) return Error("decode output frames: " + typeError("", root, "object").message());
    static constexpr std::array<std::string_view, 3> names{"armed", "blackout", "frames"};
    pumpFrames f;
    for (auto m : root.members()) {
        Err e;
        switch (fieldOf(m.key, names)) {
            case 0: e = getBool(m.value, "armed", f.Armed); break;
            case 1: e = getBool(m.value, "blackout", f.Blackout); break;
            case 2:
                // Cleared first so a later "frames" key replaces an earlier one, and null leaves
                // an empty list.
                f.Frames.clear();
                if (m.value.isNull()) break;
                if (!m.value.isArray()) {
                    e = typeError("frames", m.value, "array");
                    break;
                }
                f.Frames.resize(m.value.size());
                {
                    size_t i = 0;
                    for (auto fr : m.value.elements()) {
                        // The first failing frame stops the loop, and its error is wrapped below.
                        if ((e = decodePlannedFrame(fr, f.Frames[i++]))) break;
                    }
                }
                break;
            default: break;
        }
        if (e) return Error::wrap("decode output frames", *e);
    }
    return f;
}

// ---------------------------------------------------------------------------
// Compact pump frames

namespace {

constexpr std::string_view kCompactMagic = "LVF1";

// Writes the low bytes first; 0x1234 in two bytes gives 0x34 then 0x12. Higher bytes are dropped,
// so callers check ranges first.
void putLE(std::string& out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads the compact form front to back; every read checks what is left.
class compactReader {
public:
    explicit compactReader(std::string_view in) : in_(in) {}
    // A short read fails without consuming anything.
    bool take(size_t n, std::string_view& out) {
        if (in_.size() < n) return false;
        out = in_.substr(0, n);
        in_.remove_prefix(n);
        return true;
    }
    bool number(size_t bytes, uint64_t& v) {
        std::string_view b;
        if (!take(bytes, b)) return false;
        v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= uint64_t(static_cast<uint8_t>(b[i])) << (8 * i);
        return true;
    }
    bool done() const { return in_.empty(); }

private:
    std::string_view in_;
};

}  // namespace

// Every field is checked against its width before anything is written, so no value is silently
// cut.
std::optional<std::string> encodePumpFramesCompact(const pumpFrames& f) {
    if (f.Frames.size() > 0xFFFF) return std::nullopt;
    for (const auto& p : f.Frames) {
        if (p.Route.ID.size() > 0xFFFF || p.Route.Destination.size() > 0xFF || p.Route.Universe < INT32_MIN ||
            p.Route.Universe > INT32_MAX || p.Route.PortAddress < 0 || p.Route.PortAddress > 0xFFFF)
            return std::nullopt;
    }
    std::string out;
    // The header is 7 bytes (4 magic, 1 flags, 2 count), and each frame needs 521 fixed bytes plus
    // its ID and destination; hence about 600 per frame.
    out.reserve(7 + f.Frames.size() * 600);
    out.append(kCompactMagic);
    out.push_back(static_cast<char>((f.Armed ? 1 : 0) | (f.Blackout ? 2 : 0)));
    putLE(out, f.Frames.size(), 2);
    for (const auto& p : f.Frames) {
        putLE(out, p.Route.ID.size(), 2);
        out.append(p.Route.ID);
        // Going through int32 keeps the two's-complement bits, so universe -1 is written as FF FF
        // FF FF.
        putLE(out, static_cast<uint32_t>(static_cast<int32_t>(p.Route.Universe)), 4);
        putLE(out, p.Route.Destination.size(), 1);
        out.append(p.Route.Destination);
        putLE(out, static_cast<uint64_t>(p.Route.PortAddress), 2);
        out.append(reinterpret_cast<const char*>(p.Slots.data()), p.Slots.size());
    }
    return out;
}

Result<pumpFrames> decodePumpFramesCompact(std::string_view body) {
    const Error broken("decode output frames: broken compact answer");
    compactReader in(body);
    std::string_view magic, bytes;
    uint64_t flags = 0, count = 0;
    // Flags above 3 carry unknown bits and are refused.
    if (!in.take(kCompactMagic.size(), magic) || magic != kCompactMagic || !in.number(1, flags) || flags > 3 ||
        !in.number(2, count))
        return broken;
    pumpFrames f;
    f.Armed = flags & 1;
    f.Blackout = flags & 2;
    // Each frame takes at least its fixed part: nothing to reserve beyond that.
    if (count > body.size() / (2 + 4 + 1 + 2 + 512)) return broken;
    f.Frames.resize(count);
    for (auto& p : f.Frames) {
        uint64_t n = 0, universe = 0, port = 0;
        if (!in.number(2, n) || !in.take(n, bytes)) return broken;
        p.Route.ID.assign(bytes);
        if (!in.number(4, universe)) return broken;
        // Casting back through uint32 then int32 restores the sign written by the encoder.
        p.Route.Universe = static_cast<int32_t>(static_cast<uint32_t>(universe));
        if (!in.number(1, n) || !in.take(n, bytes)) return broken;
        p.Route.Destination.assign(bytes);
        if (!in.number(2, port) || !in.take(p.Slots.size(), bytes)) return broken;
        p.Route.PortAddress = static_cast<int64_t>(port);
        std::memcpy(p.Slots.data(), bytes.data(), p.Slots.size());
    }
    // Trailing bytes make the whole answer broken.
    if (!in.done()) return broken;
    return f;
}

// Only the last answer is kept. With instance "abc", the first answer is tagged "abc-1", an equal
// one again "abc-1", and a change "abc-2". Returning to the first answer then gives "abc-3".
std::string pumpAnswerTags::tagFor(const pumpFrames& answer) {
    if (!last_ || *last_ != answer) {
        ++generation_;
        last_ = answer;
    }
    return "\"" + instance_ + "-" + std::to_string(generation_) + "\"";
}

}  // namespace lumivar::output
