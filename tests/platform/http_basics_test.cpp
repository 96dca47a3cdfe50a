// Plain HTTP helpers (no sockets), random identifiers and digests.
#include <gtest/gtest.h>

#include <set>

#include "platform/http.hpp"
#include "platform/random.hpp"

namespace lumivar::http {
namespace {

// Records what a handler answers.
class RecordingWriter : public ResponseWriter {
public:
    Headers& header() override { return headers; }
    void writeHeader(int s) override {
        // Only the first status is kept; later calls change nothing.
        if (status == 0) status = s;
    }
    Err write(std::string_view d) override {
        // A body write without an earlier writeHeader implies 200, so status holds what a client
        // would see.
        if (status == 0) status = 200;
        body += d;
        return {};
    }
    Err flush() override { return {}; }
    Headers headers;
    int status = 0;
    std::string body;
};

// Hands out s_ in pieces of at most size bytes, advancing pos_. Once every byte has been handed
// out, read returns 0.
class StringBody : public BodySource {
public:
    explicit StringBody(std::string s) : s_(std::move(s)) {}
    Result<size_t> read(char* buf, size_t size) override {
        size_t n = std::min(size, s_.size() - pos_);
        std::copy_n(s_.data() + pos_, n, buf);
        pos_ += n;
        return n;
    }

private:
    std::string s_;
    size_t pos_ = 0;
};

// Names match without regard to case and keep insertion order. get returns the first value, values
// returns all of them, and an absent name gives an empty string. set replaces every field with
// that name by one field at the first one's position, leaving 2 fields here.
TEST(Headers, CaseInsensitiveOrderedAndSetReplacesAll) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("X-Other", "x");
    h.add("set-cookie", "b=2");
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_TRUE(h.has("x-other"));
    EXPECT_EQ(h.get("Missing"), "");

    h.set("SET-cookie", "c=3");
    ASSERT_EQ(h.fields().size(), 2u);
    EXPECT_EQ(h.fields()[0].second, "c=3");  // the first one's place is kept
    EXPECT_EQ(h.fields()[1].first, "X-Other");

    h.erase("x-OTHER");
    EXPECT_FALSE(h.has("X-Other"));
    EXPECT_EQ(h.fields().size(), 1u);
}

// Escapes decode in either hex case, "+" stays literal, and %2F becomes a real slash. A truncated
// or non-hex escape returns false; out is only compared on success.
TEST(Paths, UnescapePath) {
    struct Case {
        const char* raw;
        bool ok;
        const char* decoded;
    } cases[] = {
        {"/api/lighting", true, "/api/lighting"},
        {"/a%20b", true, "/a b"},
        {"/a+b", true, "/a+b"},  // '+' is literal in a path
        {"/%2Fslash", true, "//slash"},
        {"/%e2%82%AC", true, "/\xe2\x82\xac"},
        {"/bad%", false, ""},
        {"/bad%4", false, ""},
        {"/bad%zz", false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(unescapePath(c.raw, out), c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.raw;
        }
    }
}

// In a query, unlike a path, "+" decodes to a space, and keys are decoded too. A key without "="
// has an empty value. A pair containing ";" or a bad escape is skipped, so "a" is not found in
// "a=1;b=2&c=3" while "c" still is.
TEST(Paths, QueryValue) {
    struct Case {
        const char* query;
        const char* key;
        const char* value;
    } cases[] = {
        {"a=1&b=2", "b", "2"},
        {"a=1&a=2", "a", "1"},  // the first value
        {"name=hello+world%21", "name", "hello world!"},
        {"x%20y=z", "x y", "z"},
        {"flag&b=1", "flag", ""},
        {"a=%zz&a=ok", "a", "ok"},  // a malformed pair is skipped
        {"a=1;b=2&c=3", "c", "3"},
        {"a=1;b=2&c=3", "a", ""},
        {"", "a", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryValue(c.query, c.key), c.value) << c.query << " / " << c.key;
    }
}

// error() sets text/plain with nosniff, removes a Content-Length set earlier, and adds a newline
// to the message. writeJSON sets application/json and writes the body unchanged. statusText gives
// an empty string for an unknown code such as 799.
TEST(Answers, ErrorAndJSONReplies) {
    RecordingWriter w;
    w.header().set("Content-Length", "99");  // stale length must not survive
    error(w, "Pi lighting state is unavailable", 503);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "Pi lighting state is unavailable\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.headers.has("Content-Length"));

    RecordingWriter j;
    writeJSON(j, 201, "{\"ok\":true}\n");
    EXPECT_EQ(j.status, 201);
    EXPECT_EQ(j.body, "{\"ok\":true}\n");
    EXPECT_EQ(j.headers.get("Content-Type"), "application/json");

    EXPECT_EQ(statusText(404), "Not Found");
    EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
    EXPECT_EQ(statusText(799), "");
}

TEST(Requests, ReadBodyThroughCap) {
    // 40000 bytes needs more than one internal read, so chunks must be joined in order; the a-to-z
    // pattern makes a misplaced chunk show up as a mismatch.
    const size_t cap = 40000;  // more than one internal read
    for (size_t size : {size_t{0}, size_t{1}, cap, cap + 1}) {
        Request r;
        std::string payload(size, 'x');
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
        r.body = std::make_shared<StringBody>(payload);
        Result<std::string> got = r.readBody(cap);
        // Both edges of the cap: exactly cap bytes is accepted, and cap + 1 fails with
        // kBodyTooLarge.
        if (size <= cap) {
            ASSERT_TRUE(got.ok()) << size;
            EXPECT_EQ(*got, payload);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().sysErrno(), kBodyTooLarge);
        }
    }
    // A Request with no body source reads as an empty string.
    Request none;
    auto empty = none.readBody(10);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
}

// 16 random bytes give 32 lower-case hex characters. 20 distinct results from 20 draws rule out a
// fixed output, and randomHex(0) gives an empty string.
TEST(Random, RandomHexIsLowerHexOfTheRightLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto id = randomHex(16);
        ASSERT_TRUE(id.ok());
        ASSERT_EQ(id->size(), 32u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(*randomHex(0), "");
    EXPECT_EQ(randomHex(32)->size(), 64u);
}

TEST(Random, Sha256Hex) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Inputs with an embedded zero byte hash the same each time and differ from "a", so the input
    // is hashed by its length and not up to the first zero.
    EXPECT_EQ(sha256Hex(std::string("a\0b", 3)), sha256Hex(std::string("a\0b", 3)));
    EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));
}

TEST(Request, AuthorityOfAnAbsoluteTargetTakesPrecedenceOverHost) {
    struct Case {
        const char* target;
        const char* host;
        const char* authority;
    } cases[] = {
        {"/api/status", "localhost:8080", "localhost:8080"},
        {"http://evil.example/api/status", "localhost", "evil.example"},
        {"http://localhost:8080/api/status?x=1", "evil.example", "localhost:8080"},
        {"http://[fe80::1%25eth0]:8080/", "evil.example", "[fe80::1%25eth0]:8080"},
        {"http://user@evil.example/", "localhost", "evil.example"},
        {"http://localhost?x", "evil.example", "localhost"},
        {"http:///path", "localhost", ""},
        {"*", "localhost", "localhost"},
    };
    for (const auto& c : cases) {
        Request r;
        r.target = c.target;
        r.headers.set("Host", c.host);
        EXPECT_EQ(r.authority(), c.authority) << c.target;
    }
}

}  // namespace
}  // namespace lumivar::http
