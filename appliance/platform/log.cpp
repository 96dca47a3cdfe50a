/*
 * Turns one log call into a single JSON line written to a descriptor. log() reads the clock and
 * formatLine() builds the whole text, with formatRFC3339() and civilFromDays() rendering the time.
 * The mutex is taken only after that, for the write loop. The mutex is the only state that calls
 * share.
 */
#include "platform/log.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "platform/json.hpp"

namespace lumivar::log {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the count so that day 0 is 0000-03-01, which starts each year in March and puts any
    // leap day last; 146097 is the number of days in one 400-year era. Trace for z = 0: era 4, doe
    // 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 1969, then bumped to
    // 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string formatRFC3339(Duration sinceEpoch) {
    const int64_t ns = sinceEpoch.count();
    constexpr int64_t perSecond = 1000000000;
    constexpr int64_t perDay = 86400;
    // Floors the seconds and days for times before the epoch: ns = -1 gives secs -1 and frac
    // 999999999, then days -1 and sod 86399, which is 1969-12-31T23:59:59.999999999Z.
    int64_t secs = ns / perSecond;
    int64_t frac = ns % perSecond;
    if (frac < 0) {
        frac += perSecond;
        --secs;
    }
    int64_t days = secs / perDay;
    int64_t sod = secs % perDay;
    if (sod < 0) {
        sod += perDay;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year), month, day,
                          static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    std::string out(buf, static_cast<size_t>(n));
    if (frac != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
        // frac is nonzero here, so at least one digit is not 0 and the trim stops; 120000000
        // becomes "12".
        std::string_view f(digits, 9);
        while (f.back() == '0') f.remove_suffix(1);
        out += '.';
        out += f;
    }
    out += 'Z';
    return out;
}

// Attributes follow msg in the given order, with their keys written as given; the reserve is only
// a size estimate.
std::string formatLine(Instant at, Level level, std::string_view event, std::span<const Attr> attrs) {
    std::string line;
    line.reserve(96 + 32 * attrs.size());
    line += "{\"time\":\"";
    line += formatRFC3339(at.wall);
    line += "\",\"level\":\"";
    line += levelName(level);
    line += "\",\"msg\":";
    json::appendString(line, event);
    for (const Attr& a : attrs) {
        line += ',';
        json::appendString(line, a.key());
        line += ':';
        const Attr::Value& v = a.value();
        if (auto* s = std::get_if<std::string>(&v)) {
            json::appendString(line, *s);
        } else if (auto* i = std::get_if<int64_t>(&v)) {
            line += std::to_string(*i);
        } else if (auto* u = std::get_if<uint64_t>(&v)) {
            line += std::to_string(*u);
        } else if (auto* b = std::get_if<bool>(&v)) {
            line += *b ? "true" : "false";
        } else {
            json::appendNumber(line, std::get<double>(v));
        }
    }
    line += "}\n";
    return line;
}

Logger::Logger(int fd, std::shared_ptr<const Clock> clock) : fd_(fd), clock_(std::move(clock)) {
    // A null clock falls back to the system clock.
    if (!clock_) clock_ = SystemClock::shared();
}

void Logger::log(Level level, std::string_view event, std::span<const Attr> attrs) {
    // A negative descriptor, such as kDiscard, skips even the formatting.
    if (fd_ < 0) return;
    const std::string line = formatLine(clock_->now(), level, event, attrs);
    std::lock_guard<std::mutex> l(mu_);
    // One write carries the whole line; the loop only finishes a write that a
    // signal or a full pipe cut short.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other write error drops the rest of the line silently.
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace lumivar::log
