/*
 * Checks the JSON reader, the JSON writer and the text helpers it relies on for case folding.
 * Documents are read two ways: Document::parse fills a Document and returns an error that is empty
 * on success, while json::parse returns a Result holding the document. Reader cases cover raw
 * source spans, member order, integer and double reads, error kinds, the nesting limit,
 * case-folded field lookup and escapes. Writer cases cover number text, chained Writer calls and
 * reindenting with indentText.
 */
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/unicode.hpp"

using namespace lumivar;

namespace {

// Turns on duplicate-key refusal and key folding together, so keys that differ only in case count
// as duplicates in the Errors cases.
json::ParseOptions strict() {
    json::ParseOptions o;
    o.refuseDuplicateKeys = true;
    o.foldKeys = true;
    return o;
}

TEST(JsonReader, KeepsRawSpansAndOrder) {
    json::Document d;
    // raw() returns the exact source text of a value, spacing included, so "2.50" keeps its
    // trailing zero; members keep source order rather than being sorted.
    std::string text = R"( {"b": [1, 2.50, {"x": "y\n"}], "a": -0, "c": true} )";
    ASSERT_FALSE(json::Document::parse(text, strict(), d));
    auto root = d.root();
    ASSERT_TRUE(root.isObject());
    EXPECT_EQ(root.size(), 3u);
    std::vector<std::string> keys;
    for (auto m : root.members()) keys.push_back(m.key.str());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(root.get("b").raw(), R"([1, 2.50, {"x": "y\n"}])");
    EXPECT_EQ(root.get("b").at(1).raw(), "2.50");
    EXPECT_EQ(root.get("b").at(2).get("x").str(), "y\n");
    // "-0" still reads as the integer 0.
    EXPECT_EQ(root.get("a").asInt64(), 0);
    EXPECT_TRUE(root.get("c").asBool());
    EXPECT_FALSE(root.get("missing").exists());
}

TEST(JsonReader, IntegerAndDoubleReads) {
    // i is the expected asInt64 result and d the expected asDouble result; nullopt means the read
    // is refused. "1.0" and "1e3" have no integer reading even though their values are whole,
    // 9223372036854775808 is one past the int64 maximum, and 9007199254740991 is 2^53-1, exact in
    // a double. 1e400 overflows and is refused, while 1e-400 underflows to 0.0.
    struct Case {
        const char* text;
        std::optional<int64_t> i;
        std::optional<double> d;
    } cases[] = {
        {"1", 1, 1.0},
        {"1.0", std::nullopt, 1.0},
        {"1e3", std::nullopt, 1000.0},
        {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0},
        {"9007199254740991", 9007199254740991, 9007199254740991.0},
        {"1e400", std::nullopt, std::nullopt},
        {"1e-400", std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        auto d = json::parse(c.text);
        ASSERT_TRUE(d.ok()) << c.text;
        EXPECT_EQ(d->root().asInt64(), c.i) << c.text;
        EXPECT_EQ(d->root().asDouble(), c.d) << c.text;
    }
}

TEST(JsonReader, OverflowIsToldFromUnderflowByMagnitude) {
    // A negative exponent does not make a number small: the position of the
    // first significant digit counts too.
    struct Case {
        std::string text;
        std::optional<double> d;
    } cases[] = {
        {"1" + std::string(400, '0') + "e-10", std::nullopt},
        {"1" + std::string(400, '0') + "e-395", 1e5},
        {"0." + std::string(400, '0') + "1e300", 1e-101},
        {"0." + std::string(400, '0') + "1e500", 1e99},
        {"-0.00001e-400", -0.0},
        {"123e-400", 0.0},
        {"1e99999999999999999999", std::nullopt},
        {"1e-99999999999999999999", 0.0},
        {"0e99999", 0.0},
    };
    for (const auto& c : cases) {
        auto d = json::parse(c.text);
        ASSERT_TRUE(d.ok()) << c.text;
        EXPECT_EQ(d->root().asDouble(), c.d) << c.text;
    }
}

TEST(JsonReader, Errors) {
    struct Case {
        const char* text;
        json::ParseErrorKind kind;
    } cases[] = {
        {"", json::ParseErrorKind::Syntax},
        {"{", json::ParseErrorKind::Syntax},
        {"[1,]", json::ParseErrorKind::Syntax},
        {"01", json::ParseErrorKind::Trailing},
        {"{} {}", json::ParseErrorKind::Trailing},
        {"{\"a\":1,\"A\":2}", json::ParseErrorKind::DuplicateKey},
        {"{\"a\":1,\"a\":2}", json::ParseErrorKind::DuplicateKey},
        {"{\"k\":1,\"\\u212a\":2}", json::ParseErrorKind::DuplicateKey},  // Kelvin sign lower-cases to k
        {"\"\xff\"", json::ParseErrorKind::Syntax},
        {"\"a\tb\"", json::ParseErrorKind::Syntax},
        {"[\"\\x\"]", json::ParseErrorKind::Syntax},
        {"tru", json::ParseErrorKind::Syntax},
        {"-", json::ParseErrorKind::Syntax},
        {"1.", json::ParseErrorKind::Syntax},
    };
    for (const auto& c : cases) {
        json::Document d;
        auto e = json::Document::parse(c.text, strict(), d);
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->kind, c.kind) << c.text << ": " << e->message;
    }
}

TEST(JsonReader, DepthLimitCountsFromTopLevelZero) {
    // nested(n) is n opening brackets then n closing ones, so nested(2) is "[[]]".
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    json::Document d;
    // 65 arrays: the innermost sits at depth 64, which is allowed.
    EXPECT_FALSE(json::Document::parse(nested(65), strict(), d));
    auto e = json::Document::parse(nested(66), strict(), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, json::ParseErrorKind::TooDeep);
    // A scalar at depth 65 is too deep as well.
    e = json::Document::parse(std::string(65, '[') + "1" + std::string(65, ']'), strict(), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, json::ParseErrorKind::TooDeep);
}

TEST(JsonReader, FieldLookupFoldsCaseAndLastWins) {
    // field() folds case and keeps the last matching member, so "fadeMs" and "FADEMS" both match
    // and 2 wins; get() compares exactly, so "FadeMs" finds nothing.
    auto d = json::parse(R"({"fadeMs": 1, "FADEMS": 2, "\u017Ftop": 3, "other": 4})");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->root().field("fadeMs").asInt64(), 2);
    EXPECT_EQ(d->root().field("stop").asInt64(), 3);  // long s folds with s
    EXPECT_EQ(d->root().get("FadeMs").exists(), false);
}

TEST(JsonReader, EscapesAndSurrogates) {
    // The surrogate pair joins into one four-byte sequence, and a lone high surrogate becomes a
    // three-byte replacement followed by x instead of failing the parse.
    auto d = json::parse(R"(["\u00e9\ud83d\ude00", "\ud800x", "\/\"\\"])");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->root().at(0).str(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(d->root().at(1).str(), "\xEF\xBF\xBDx");
    EXPECT_EQ(d->root().at(2).str(), "/\"\\");
}

// Exponent form is used from 1e21 upward and below 1e-6, plain digits in between, and each value
// gets the fewest digits that read back to the same double, as 0.30000000000000004 shows.
TEST(JsonWriter, NumbersAsJavaScriptWritesThem) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {1e-7, "1e-7"},
        {1e-6, "0.000001"},
        {123.456, "123.456"},
        {9007199254740991.0, "9007199254740991"},
        {0.30000000000000004, "0.30000000000000004"},
        {1.5e300, "1.5e+300"},
        {-2.5e-8, "-2.5e-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::formatNumber(c.v), c.text);
}

TEST(JsonWriter, CompactAndIndented) {
    std::string out;
    // Each call appends to out with no whitespace and returns the writer, so calls chain;
    // indentText then reparses the text, indents by two spaces and leaves an empty object as "{}".
    json::Writer w(out);
    w.beginObject()
        .key("a")
        .integer(1)
        .key("b")
        .beginArray()
        .string("x\"")
        .boolean(false)
        .endArray()
        .key("c")
        .beginObject()
        .endObject()
        .endObject();
    EXPECT_EQ(out, R"({"a":1,"b":["x\"",false],"c":{}})");
    auto ind = json::indentText(out);
    ASSERT_TRUE(ind.ok());
    EXPECT_EQ(*ind, "{\n  \"a\": 1,\n  \"b\": [\n    \"x\\\"\",\n    false\n  ],\n  \"c\": {}\n}");
}

TEST(Text, TrimLowerAndFold) {
    // Trimming and blank checks treat non-ASCII space characters as space at both ends, and
    // toLower maps multi-byte capitals, one of them to a plain ASCII letter.
    EXPECT_EQ(text::trimSpace("\xC2\xA0 a b\u3000"), "a b");
    EXPECT_TRUE(text::isBlank(" \t\xE2\x80\x83"));
    EXPECT_EQ(text::toLower("ÀB\xE2\x84\xAA"), "àbk");
    EXPECT_EQ(text::toLower("\xC4\xB0"), "i");  // capital I with dot above
    EXPECT_TRUE(text::equalFold("ABCDEF01-aaaa", "abcdef01-AAAA"));
    EXPECT_FALSE(text::equalFold("a", "b"));
    // fieldKeyMatches is folded equality, not a prefix match, so "value" does not match "values".
    EXPECT_TRUE(text::fieldKeyMatches("Values", "values"));
    EXPECT_FALSE(text::fieldKeyMatches("value", "values"));
}

}  // namespace
