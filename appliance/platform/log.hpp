// The structured logger: one JSON object per line,
//   {"time":"2026-12-15T03:53:43.12Z","level":"INFO","msg":"request.completed","status":200}
// with `time` (RFC 3339 in UTC, fractional seconds with trailing zeros
// trimmed, from the clock's wall reading), `level`, `msg` (the event name)
// and then the attributes in the order given. Nothing is filtered and no
// source location is added.
//
// Each line goes out in one write(2) under a mutex, so lines from several
// threads (or several processes sharing the descriptor) never interleave.
// Write failures are ignored: logging never stops the caller.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clock.hpp"

namespace lumivar::log {

enum class Level { Info, Warn, Error };

// "INFO", "WARN" or "ERROR".
const char* levelName(Level level);

// One attribute of a log line: a key and a string, integer, bool or double.
// Doubles are written as a browser's JSON.stringify would (NaN and infinities
// as null).
class Attr {
public:
    using Value = std::variant<std::string, int64_t, uint64_t, bool, double>;

    Attr(std::string key, const char* v) : key_(std::move(key)), value_(std::string(v)) {}
    Attr(std::string key, std::string v) : key_(std::move(key)), value_(std::move(v)) {}
    Attr(std::string key, std::string_view v) : key_(std::move(key)), value_(std::string(v)) {}
    Attr(std::string key, bool v) : key_(std::move(key)), value_(v) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) Attr(std::string key, T v)
        : key_(std::move(key)), value_(static_cast<int64_t>(v)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Attr(std::string key, T v)
        : key_(std::move(key)), value_(static_cast<uint64_t>(v)) {}
    template <std::floating_point T>
    Attr(std::string key, T v) : key_(std::move(key)), value_(static_cast<double>(v)) {}

    const std::string& key() const { return key_; }
    const Value& value() const { return value_; }

private:
    std::string key_;
    Value value_;
};

// The RFC 3339 text of a wall-clock reading (time since the Unix epoch) in
// UTC with up to nine fraction digits, trailing zeros trimmed and the dot
// dropped for whole seconds: "2026-12-15T03:53:43.12Z", "2026-01-01T00:00:00Z".
std::string formatRFC3339(Duration sinceEpoch);

// One complete line, line end included.
std::string formatLine(Instant at, Level level, std::string_view event, std::span<const Attr> attrs);

class Logger {
public:
    // A descriptor of -1 discards every line.
    static constexpr int kDiscard = -1;

    explicit Logger(int fd = 1, std::shared_ptr<const Clock> clock = SystemClock::shared());
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void info(std::string_view event, std::initializer_list<Attr> attrs = {}) {
        log(Level::Info, event, std::span<const Attr>(attrs.begin(), attrs.size()));
    }
    void warn(std::string_view event, std::initializer_list<Attr> attrs = {}) {
        log(Level::Warn, event, std::span<const Attr>(attrs.begin(), attrs.size()));
    }
    void error(std::string_view event, std::initializer_list<Attr> attrs = {}) {
        log(Level::Error, event, std::span<const Attr>(attrs.begin(), attrs.size()));
    }
    // For attribute lists built at run time.
    void log(Level level, std::string_view event, std::span<const Attr> attrs);

private:
    int fd_;
    std::shared_ptr<const Clock> clock_;
    std::mutex mu_;
};

}  // namespace lumivar::log
