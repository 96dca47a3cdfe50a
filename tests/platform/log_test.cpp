/*
 * Checks the logger's output format and its writes under concurrency. formatRFC3339 turns a signed
 * nanosecond count since the epoch into UTC text, and formatLine builds one JSON object per line
 * with time, level and msg first, then the attributes in the order given. The Logger test writes
 * from four threads to a file descriptor, with every time taken from an injected ManualClock, then
 * reparses each line to prove none were split, merged, lost or repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;

namespace {

TEST(LogTime, RFC3339InUTCWithTrimmedFraction) {
    using std::chrono::nanoseconds;
    struct Case {
        int64_t ns;
        const char* text;
    };
    // s is one second in nanoseconds. Trailing zeros of the fraction are dropped and a zero
    // fraction is left out, so 120000000 ns shows as ".12". Negative counts reach back before the
    // epoch: -1 is the last nanosecond of the second before, and -s is a whole second with no
    // fraction.
    const int64_t s = 1000000000;
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {1797306823 * s + 120000000, "2026-12-15T03:53:43.12Z"},
        {1797306823 * s + 1, "2026-12-15T03:53:43.000000001Z"},
        {1797306823 * s + 999999999, "2026-12-15T03:53:43.999999999Z"},
        {1767225600 * s, "2026-01-01T00:00:00Z"},
        {1709208000 * s + 500000000, "2024-02-29T12:00:00.5Z"},
        {951868800 * s - 1, "2000-02-29T23:59:59.999999999Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {-s, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::formatRFC3339(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(LogLine, FixedMembersThenAttributesInOrder) {
    // 120ms past the clock's start appears as the ".12" fraction in the expected time.
    Instant at = ManualClock::defaultStart() + std::chrono::milliseconds(120);
    // Each value type is written by its own rule: the uint64 maximum prints exactly, 2.0 prints as
    // 2, 1e-7 keeps exponent form and NaN becomes null.
    const std::vector<log::Attr> attrs = {
        {"requestId", "r-1"},
        {"status", 200},
        {"negative", int64_t{-3}},
        {"bytes", std::numeric_limits<uint64_t>::max()},
        {"ok", true},
        {"armed", false},
        {"ms", 1.5},
        {"whole", 2.0},
        {"tiny", 1e-7},
        {"nan", std::nan("")},
        {"text", std::string("plain")},
    };
    EXPECT_EQ(log::formatLine(at, log::Level::Warn, "request.completed", attrs),
              "{\"time\":\"2026-01-01T00:00:00.12Z\",\"level\":\"WARN\",\"msg\":\"request.completed\","
              "\"requestId\":\"r-1\",\"status\":200,\"negative\":-3,\"bytes\":18446744073709551615,"
              "\"ok\":true,\"armed\":false,\"ms\":1.5,\"whole\":2,\"tiny\":1e-7,\"nan\":null,\"text\":\"plain\"}\n");
}

TEST(LogLine, EscapesKeysAndValuesSoEachLineIsOneJSONObject) {
    // Quotes, backslashes, newlines, tabs and control bytes are escaped in keys, values and msg
    // alike, and an invalid byte is replaced with a fixed three-byte sequence, so the line stays
    // valid JSON.
    const std::vector<log::Attr> attrs = {
        {"error", "open \"/x\\y\": line1\nline2\ttab\x01"},
        {"k\"ey", "\xff"},
    };
    std::string line = log::formatLine(ManualClock::defaultStart(), log::Level::Error, "a\nb", attrs);
    EXPECT_EQ(line,
              "{\"time\":\"2026-01-01T00:00:00Z\",\"level\":\"ERROR\",\"msg\":\"a\\nb\","
              "\"error\":\"open \\\"/x\\\\y\\\": line1\\nline2\\ttab\\u0001\",\"k\\\"ey\":\"\xEF\xBF\xBD\"}\n");
    // The only newline allowed is the terminator.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto doc = json::parse(line);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().get("error").str(), "open \"/x\\y\": line1\nline2\ttab\x01");
}

// Lines written from several threads at once arrive whole, each from the
// logger's clock, with nothing interleaved.
TEST(Logger, WritesWholeLinesFromManyThreads) {
    // The logger sits in an inner block so it is destroyed, and its writes are done, before the
    // descriptor is closed; the clock is never advanced, so every line carries the start time.
    support::TempDir dir;
    const std::string path = dir.file("log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto clock = std::make_shared<ManualClock>();
    {
        log::Logger logger(fd, clock);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&logger, t] {
                // Each thread pads its lines with 300 copies of its own letter, making lines long
                // enough that an interleaved write would break the JSON or mix letters; 4 threads
                // times 250 lines gives 1000 lines.
                const std::string padding(300, static_cast<char>('a' + t));
                for (int i = 0; i < 250; ++i) logger.info("test.line", {{"thread", t}, {"i", i}, {"pad", padding}});
            });
        }
        for (auto& th : threads) th.join();
    }
    ::close(fd);

    // 1<<22 bytes (4 MiB) is ample for 1000 lines of roughly 400 bytes each.
    auto text = files::readFile(path, 1 << 22);
    ASSERT_TRUE(text.ok());
    std::set<std::pair<int64_t, int64_t>> seen;
    size_t start = 0, count = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        // Every line, the last included, must end in a newline.
        ASSERT_NE(end, std::string::npos);
        auto doc = json::parse(std::string_view(*text).substr(start, end - start));
        ASSERT_TRUE(doc.ok()) << "line " << count << " is not one JSON object";
        auto root = doc->root();
        EXPECT_EQ(root.get("time").str(), "2026-01-01T00:00:00Z");
        // The padding letter must match the thread field, which catches a line built from two
        // threads' writes.
        EXPECT_EQ(root.get("pad").str(), std::string(300, static_cast<char>('a' + *root.get("thread").asInt64())));
        seen.insert({*root.get("thread").asInt64(), *root.get("i").asInt64()});
        ++count;
        start = end + 1;
    }
    // 1000 lines with 1000 distinct (thread, i) pairs means none was lost or written twice.
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
