/*
 * Reads and writes the owner record's JSON and the RFC 3339 times inside it. parseRecord walks the
 * root object's members, handing each known key to a typed getter, with getTime and getSessions
 * for the time and session map. Times go through parseTime, which checks the exact layout and
 * calendar and converts to a UTC offset from the Unix epoch with daysFromCivil. encodeRecord
 * writes the keys back in a fixed order, and formatTime turns the empty time back into the
 * zero-time string so a written file reads back to the same value.
 */
#include "owner/record.hpp"

#include <array>

#include "platform/json.hpp"
#include "platform/json_decode.hpp"
#include "platform/log.hpp"

namespace lumivar::owner {

namespace {

constexpr int64_t kZeroTimeUnix = -62135596800;     // 0001-01-01T00:00:00Z
constexpr int64_t kMaxUnixSeconds = 9'000'000'000;  // what nanoseconds in 64 bits hold, rounded down

// Days from 1970-01-01 to a proleptic Gregorian date, with years counted from March so the leap
// day falls last. Worked case 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097 + 135080 - 719468 gives 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits starting at `at` into out. It is false when they run past the end
// or a character is not a digit, so callers need no separate length check.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Error badTime() { return Error("invalid time"); }

// A JSON null leaves out unchanged, which is the zero time for a default-built field.
Err getTime(json::Value v, WallTime& out) {
    if (v.isNull()) return {};
    if (!v.isString()) return Error("time must be a string");
    auto t = parseTime(v.str());
    if (!t) return t.error();
    out = *t;
    return {};
}

// The map is cleared first, so a failure part-way leaves only the sessions read so far. Unknown
// session fields are ignored, and a missing field keeps its default: no expiry, or an empty csrf.
Err getSessions(json::Value v, std::map<std::string, Session>& out) {
    out.clear();
    if (v.isNull()) return {};
    if (!v.isObject()) return Error("sessions must be an object");
    for (auto m : v.members()) {
        if (!m.value.isObject()) return Error("a session must be an object");
        Session s;
        for (auto f : m.value.members()) {
            static constexpr std::array<std::string_view, 2> names{"expires", "csrf"};
            switch (json::fieldOf(f.key, names)) {
                case 0:
                    if (Err e = getTime(f.value, s.expires)) return e;
                    break;
                case 1:
                    if (Err e = json::getString(f.value, "csrf", s.csrf)) return e;
                    break;
                default: break;
            }
        }
        out[m.key.str()] = s;  // a repeated key: the last one wins
    }
    return {};
}

}  // namespace

Result<WallTime> parseTime(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The digits() call at offset 0 bounds-checks itself, and the size test of at least 20 then
    // covers the direct reads of s[4] up to s[16]. "T" may be lower case.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
        return badTime();
    }
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets 29 days only in leap years. A leap second (60) is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] + (mo == 2 && leap(y)) || h > 23 || mi > 59 || se > 59)
        return badTime();
    size_t i = 19;
    int64_t nanos = 0;
    // A fraction takes 1 to 9 digits, each scaled into nanoseconds: ".25" gives 250000000. A tenth
    // digit or a bare "." is refused.
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (i - start >= 9) return badTime();
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return badTime();
    }
    int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        // The offset must be "+hh:mm" or "-hh:mm". The digits() call for the minutes checks that
        // they fit.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return badTime();
        // The local time minus the offset gives UTC: "+05:30" gives 19800, so 12:00+05:30 is
        // 06:30Z.
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return badTime();
    }
    if (i != s.size()) return badTime();
    int64_t unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
    // The zero time maps to the empty WallTime, matching what formatTime writes for it. A zero
    // time with a fraction is instead checked against the range like any other.
    if (unix == kZeroTimeUnix && nanos == 0) return WallTime{};
    if (unix > kMaxUnixSeconds || unix < -kMaxUnixSeconds) return Error("time out of range");
    return WallTime{std::chrono::seconds(unix) + std::chrono::nanoseconds(nanos)};
}

std::string formatTime(WallTime t) {
    if (!t) return "0001-01-01T00:00:00Z";
    return log::formatRFC3339(*t);
}

Result<Record> parseRecord(std::string_view text) {
    json::ParseOptions options;
    options.maxDepth = 8;
    json::Document doc;
    if (auto pe = json::Document::parse(text, options, doc)) return Error("owner record: " + pe->message);
    json::Value root = doc.root();
    if (!root.isObject()) return Error("owner record: not an object");
    Record r;
    // The field starts at 0 so a record without "schema" reads as 0, not the struct default of 1,
    // and the store's check refuses it.
    r.schema = 0;
    static constexpr std::array<std::string_view, 10> names{"localClaim",  "schema",       "setupHash", "username",
                                                            "salt",        "passwordHash", "attempts",  "retryAfter",
                                                            "sessionDays", "sessions"};
    for (auto m : root.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getBool(m.value, "localClaim", r.localClaim); break;
            case 1: e = json::getInt64(m.value, "schema", r.schema); break;
            case 2: e = json::getString(m.value, "setupHash", r.setupHash); break;
            case 3: e = json::getString(m.value, "username", r.username); break;
            case 4: e = json::getString(m.value, "salt", r.salt); break;
            case 5: e = json::getString(m.value, "passwordHash", r.passwordHash); break;
            case 6: e = json::getInt64(m.value, "attempts", r.attempts); break;
            case 7: e = getTime(m.value, r.retryAfter); break;
            case 8: e = json::getInt64(m.value, "sessionDays", r.sessionDays); break;
            case 9: e = getSessions(m.value, r.sessions); break;
            default: break;
        }
        // The first bad member ends parsing. Unknown keys never reach here with an error.
        if (e) return Error::wrap("owner record", *e);
    }
    return r;
}

std::string encodeRecord(const Record& r) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    // "schema", "attempts" and "retryAfter" are always written, the last as the zero time when no
    // lock-out runs. The other keys appear only when non-empty or non-zero.
    if (r.localClaim) w.key("localClaim").boolean(true);
    w.key("schema").integer(r.schema);
    if (!r.setupHash.empty()) w.key("setupHash").string(r.setupHash);
    if (!r.username.empty()) w.key("username").string(r.username);
    if (!r.salt.empty()) w.key("salt").string(r.salt);
    if (!r.passwordHash.empty()) w.key("passwordHash").string(r.passwordHash);
    w.key("attempts").integer(r.attempts);
    w.key("retryAfter").string(formatTime(r.retryAfter));
    if (r.sessionDays != 0) w.key("sessionDays").integer(r.sessionDays);
    if (!r.sessions.empty()) {
        w.key("sessions").beginObject();
        // Sessions come out in the map's key order, which is sorted by digest.
        for (const auto& [key, s] : r.sessions) {
            w.key(key).beginObject();
            w.key("expires").string(formatTime(s.expires));
            w.key("csrf").string(s.csrf);
            w.endObject();
        }
        w.endObject();
    }
    w.endObject();
    return out;
}

}  // namespace lumivar::owner
