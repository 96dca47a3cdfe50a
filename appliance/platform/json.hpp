// A strict JSON reader that keeps every value's raw bytes, and a writer.
//
// The reader parses a text once into a flat tree of nodes. Each node knows the
// byte span of its value in the text, so a member can be kept verbatim (the
// show document is stored exactly as it was accepted), numbers stay as their
// text until a typed read asks for an integer or a double, and keys can be
// checked for duplicates in the same pass. Text must be UTF-8.
//
// The writer produces compact JSON (or two-space indented JSON) with numbers
// written the way a browser's JSON.stringify writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace lumivar::json {

enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };

enum class ParseErrorKind : uint8_t {
    Syntax,        // malformed JSON (or invalid UTF-8)
    TooDeep,       // a value deeper than the depth limit
    DuplicateKey,  // a key repeated in one object (after lower-casing, when asked)
    Trailing,      // something other than white space after the value
};

struct ParseError {
    ParseErrorKind kind = ParseErrorKind::Syntax;
    std::string message;  // for Syntax: a reader's description, e.g. "unexpected end of JSON input"
    size_t offset = 0;
};

struct ParseOptions {
    // A value at a depth above this fails (the top-level value is at depth 0).
    int maxDepth = 64;
    // Refuse a key that repeats in one object. With foldKeys, keys are compared
    // after Unicode lower-casing, so "cues" and "Cues" count as the same key.
    bool refuseDuplicateKeys = false;
    bool foldKeys = false;
    // When false, text after the first value is not looked at.
    bool requireSingleValue = true;
};

class Document;

// A handle on one node of a parsed document; cheap to copy. Valid while its
// Document lives. A default handle is "absent": kind() is Null, exists() false.
class Value {
public:
    Value() = default;

    bool exists() const { return doc_ != nullptr; }
    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::True || kind() == Kind::False; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    // The value's bytes exactly as they stand in the text.
    std::string_view raw() const;
    // Byte offset of the value in the text.
    size_t offset() const;

    bool asBool() const { return kind() == Kind::True; }

    // Strings. strView() is the raw content between the quotes (escapes not
    // decoded); str() decodes escapes (a lone surrogate becomes U+FFFD).
    std::string str() const;
    std::string_view strView() const;
    bool hasEscapes() const;
    // True when the decoded string equals s.
    bool strEquals(std::string_view s) const;

    // Numbers: the literal's text; typed reads.
    std::string_view numberText() const { return raw(); }
    // An integer literal (no fraction, no exponent) within int64 range.
    std::optional<int64_t> asInt64() const;
    // An integer literal within uint64 range.
    std::optional<uint64_t> asUint64() const;
    // Any number literal that converts to a finite double.
    std::optional<double> asDouble() const;

    // Arrays and objects: number of elements or members.
    size_t size() const;
    // Array element i (absent when out of range).
    Value at(size_t i) const;

    // Object members in document order.
    struct Member;
    class MemberIterator;
    class Members;
    Members members() const;
    class ElementIterator;
    class Elements;
    Elements elements() const;

    // The last member whose key equals name exactly (absent when none).
    Value get(std::string_view name) const;
    // The last member whose key matches name the way typed decoding matches a
    // record field: equal ignoring letter case under Unicode simple folding.
    Value field(std::string_view name) const;
    bool hasKey(std::string_view name) const;

    const Document* document() const { return doc_; }
    uint32_t index() const { return idx_; }

private:
    friend class Document;
    friend class Parser;
    Value(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
    const Document* doc_ = nullptr;
    uint32_t idx_ = 0;
};

struct Value::Member {
    Value key;  // a String value
    Value value;
};

class Value::MemberIterator {
public:
    MemberIterator(const Document* d, uint32_t i, uint32_t left) : doc_(d), i_(i), left_(left) {}
    Member operator*() const;
    MemberIterator& operator++();
    bool operator!=(const MemberIterator& o) const { return left_ != o.left_; }

private:
    const Document* doc_;
    uint32_t i_;
    uint32_t left_;
};

class Value::Members {
public:
    Members(const Document* d, uint32_t first, uint32_t count) : doc_(d), first_(first), count_(count) {}
    MemberIterator begin() const { return MemberIterator(doc_, first_, count_); }
    MemberIterator end() const { return MemberIterator(doc_, 0, 0); }

private:
    const Document* doc_;
    uint32_t first_, count_;
};

class Value::ElementIterator {
public:
    ElementIterator(const Document* d, uint32_t i, uint32_t left) : doc_(d), i_(i), left_(left) {}
    Value operator*() const { return Value(doc_, i_); }
    ElementIterator& operator++();
    bool operator!=(const ElementIterator& o) const { return left_ != o.left_; }

private:
    const Document* doc_;
    uint32_t i_;
    uint32_t left_;
};

class Value::Elements {
public:
    Elements(const Document* d, uint32_t first, uint32_t count) : doc_(d), first_(first), count_(count) {}
    ElementIterator begin() const { return ElementIterator(doc_, first_, count_); }
    ElementIterator end() const { return ElementIterator(doc_, 0, 0); }
    size_t size() const { return count_; }

private:
    const Document* doc_;
    uint32_t first_, count_;
};

class Document {
public:
    // Parses text, which must outlive the document.
    static std::optional<ParseError> parse(std::string_view text, const ParseOptions& options, Document& out);
    // Parses and keeps its own copy of the text.
    static std::optional<ParseError> parseOwned(std::string text, const ParseOptions& options, Document& out);

    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;

    Value root() const { return nodes_.empty() ? Value() : Value(this, 0); }
    // The value of node i (nodes are numbered in document order; a value's
    // subtree runs from its index to node(index).next).
    Value value(uint32_t i) const { return i < nodes_.size() ? Value(this, i) : Value(); }
    std::string_view text() const { return text_; }
    size_t nodeCount() const { return nodes_.size(); }

    struct Node {
        Kind kind;
        bool escaped;    // strings: holds a backslash escape
        uint32_t begin;  // span of the raw value in the text
        uint32_t end;
        uint32_t next;  // index of the node after this value's subtree
        uint32_t size;  // containers: number of elements or members
    };
    const Node& node(uint32_t i) const { return nodes_[i]; }

private:
    friend class Parser;
    std::unique_ptr<std::string> owned_;
    std::string_view text_;
    std::vector<Node> nodes_;
};

// Accessors used on every step of a walk, kept inline.
inline Kind Value::kind() const { return doc_ ? doc_->node(idx_).kind : Kind::Null; }

inline std::string_view Value::raw() const {
    if (!doc_) return {};
    const auto& n = doc_->node(idx_);
    return doc_->text().substr(n.begin, n.end - n.begin);
}

inline size_t Value::offset() const { return doc_ ? doc_->node(idx_).begin : 0; }

inline bool Value::hasEscapes() const { return doc_ && doc_->node(idx_).escaped; }

inline std::string_view Value::strView() const {
    if (!isString()) return {};
    auto r = raw();
    return r.substr(1, r.size() - 2);
}

inline size_t Value::size() const {
    if (!doc_) return 0;
    const auto& n = doc_->node(idx_);
    return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.size : 0;
}

inline Value::Member Value::MemberIterator::operator*() const { return Member{Value(doc_, i_), Value(doc_, i_ + 1)}; }

inline Value::MemberIterator& Value::MemberIterator::operator++() {
    i_ = doc_->node(i_ + 1).next;
    --left_;
    return *this;
}

inline Value::ElementIterator& Value::ElementIterator::operator++() {
    i_ = doc_->node(i_).next;
    --left_;
    return *this;
}

// Parses a whole text as exactly one JSON value (white space around it is
// allowed). The error message is the reader's description.
Result<Document> parse(std::string_view text, int maxDepth = 64);

// Appends the JSON string literal for s (quotes included). Invalid UTF-8 is
// written as U+FFFD.
void appendString(std::string& out, std::string_view s);

// Appends a number the way JavaScript's JSON.stringify writes it: the shortest
// text that reads back exactly, no ".0", an exponent only below 1e-6 or from
// 1e21 up ("1e-7", "1e+21"). Not-a-number and infinities are written as null.
void appendNumber(std::string& out, double v);
std::string formatNumber(double v);

// A streaming writer of compact JSON, or two-space indented JSON.
class Writer {
public:
    explicit Writer(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& number(double v);
    Writer& integer(int64_t v);
    Writer& unsignedInteger(uint64_t v);
    Writer& boolean(bool b);
    Writer& null();
    // A value that is already JSON text, inserted verbatim.
    Writer& raw(std::string_view json);

private:
    void beforeValue();
    void newline();
    std::string& out_;
    bool indent_;
    struct Level {
        bool object;
        bool empty;
    };
    std::vector<Level> stack_;
    bool afterKey_ = false;
};

// Re-writes a JSON text with two-space indentation (members keep their order,
// numbers keep their text). The text must be valid JSON.
Result<std::string> indentText(std::string_view text);

}  // namespace lumivar::json
