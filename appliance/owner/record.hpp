// The owner record: the JSON object in "owner.json" that holds the claim
// state, the administrator's name and password key, the failed-attempt
// counter with its lock-out, the session lifetime and the live sessions.
//
// Reading is strict about types and ignores unknown keys; it checks only the
// form of each value (a time is RFC 3339, an integer is an integer). The
// rules that make a record acceptable to the store (claimed or not, hex
// lengths, ranges) are checked by the store when it opens. Writing puts the
// keys in a fixed order and leaves out empty optional ones.
//
// Time points are wall-clock times (nanoseconds since the Unix epoch);
// std::nullopt stands for the zero time, 0001-01-01T00:00:00Z, which the file
// carries when no lock-out runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::owner {

using WallTime = std::optional<Duration>;

struct Session {
    WallTime expires;
    std::string csrf;
};

struct Record {
    bool localClaim = false;
    int64_t schema = 1;
    std::string setupHash;
    std::string username;
    std::string salt;
    std::string passwordHash;
    int64_t attempts = 0;
    WallTime retryAfter;
    int64_t sessionDays = 0;
    std::map<std::string, Session> sessions;  // digest of the token -> session
};

[[nodiscard]] Result<Record> parseRecord(std::string_view text);
std::string encodeRecord(const Record& r);

// RFC 3339 with fractional seconds and a zone offset ("Z" or "+hh:mm").
std::string formatTime(WallTime t);
[[nodiscard]] Result<WallTime> parseTime(std::string_view text);

}  // namespace lumivar::owner
