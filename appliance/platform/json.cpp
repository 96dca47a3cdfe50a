/*
 * Parses JSON text into a flat, read-only node array and writes JSON back out. Parser is a
 * recursive-descent checker that appends, in one pass, one node per value (keys included) in
 * document order. Each node records its kind and byte span, for containers the count of elements
 * or members, and the index just past its whole subtree, so Value can step from a child to its
 * next sibling without copying text. Strings stay as spans of the source and are decoded by
 * Value::str only on demand, which is why the parser checks escapes and UTF-8 up front. Writer
 * builds output from calls made in document order, placing commas and optional indentation from a
 * stack of open containers, and indentText chains parsing and writing.
 */
#include "platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "platform/unicode.hpp"

namespace lumivar::json {

// ---------------------------------------------------------------------------
// Parser

class Parser {
public:
    // Parser holds references to the options and the document, so both must outlive run(). Any
    // nodes the document held before are discarded when run() starts.
    Parser(std::string_view text, const ParseOptions& options, Document& doc) : s_(text), opt_(options), doc_(doc) {}

    std::optional<ParseError> run() {
        doc_.nodes_.clear();
        // One node per eight bytes plus a few is only a guess to avoid most regrowth; it is not a
        // limit.
        doc_.nodes_.reserve(s_.size() / 8 + 4);
        skipSpace();
        // Empty input, or input of only white space, reports an unexpected end.
        if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
        if (auto e = value(0)) return e;
        // Without requireSingleValue, parsing stops after the first value and ignores what
        // follows, so "1 2" succeeds with one node.
        if (opt_.requireSingleValue) {
            skipSpace();
            if (pos_ < s_.size()) {
                ParseError e;
                e.kind = ParseErrorKind::Trailing;
                e.offset = pos_;
                e.message = "invalid character " + quoteChar(s_[pos_]) + " after top-level value";
                return e;
            }
        }
        return std::nullopt;
    }

private:
    using Node = Document::Node;

    static std::string quoteChar(char c) {
        auto u = static_cast<unsigned char>(c);
        // Quotes are escaped, and control bytes and bytes from 0x7F up are shown in hex (byte 0x01
        // as '\x01'), so error messages stay printable ASCII.
        if (u == '\'') return "'\\''";
        if (u == '"') return "'\"'";
        if (u < 0x20 || u >= 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
            return buf;
        }
        return std::string("'") + c + "'";
    }

    std::optional<ParseError> syntax(std::string message) const {
        ParseError e;
        e.kind = ParseErrorKind::Syntax;
        e.offset = pos_;
        e.message = std::move(message);
        return e;
    }
    std::optional<ParseError> unexpected(const char* context) const {
        // Past the end the message is the end-of-input one. Otherwise it names the offending
        // character plus context, e.g. invalid character 'x' looking for beginning of value.
        if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
        return syntax("invalid character " + quoteChar(s_[pos_]) + " " + context);
    }

    void skipSpace() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
                ++pos_;
            else
                break;
        }
    }

    // Nodes start with end, next and size at zero. finish fills end and next once the value and
    // all its descendants are pushed, so a container's next is the first index after its subtree.
    // For [1,[2]] the nodes are 0 array, 1 number, 2 array and 3 number; node 1 gets next 2, while
    // nodes 2 and 0 both get next 4.
    uint32_t push(Kind k, size_t begin) {
        doc_.nodes_.push_back(Node{k, false, static_cast<uint32_t>(begin), 0, 0, 0});
        return static_cast<uint32_t>(doc_.nodes_.size() - 1);
    }
    void finish(uint32_t idx) {
        Node& n = doc_.nodes_[idx];
        n.end = static_cast<uint32_t>(pos_);
        n.next = static_cast<uint32_t>(doc_.nodes_.size());
    }

    std::optional<ParseError> value(int depth) {
        // The top-level value has depth 0 and each element or member value one more. With maxDepth
        // 0, a scalar or an empty container still parses, because openEmpty returns before any
        // element is read.
        if (depth > opt_.maxDepth) {
            ParseError e;
            e.kind = ParseErrorKind::TooDeep;
            e.offset = pos_;
            e.message = "exceeded max depth";
            return e;
        }
        if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
        char c = s_[pos_];
        switch (c) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                uint32_t idx = push(Kind::String, pos_);
                bool escaped = false, nonAscii = false;
                if (auto e = string(escaped, nonAscii)) return e;
                doc_.nodes_[idx].escaped = escaped;
                finish(idx);
                return std::nullopt;
            }
            case 't': return literal("true", Kind::True);
            case 'f': return literal("false", Kind::False);
            case 'n': return literal("null", Kind::Null);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                return unexpected("looking for beginning of value");
        }
    }

    std::optional<ParseError> literal(const char* word, Kind k) {
        size_t n = std::strlen(word);
        uint32_t idx = push(k, pos_);
        // The node is pushed before the word is checked. On a mismatch it is left unfinished,
        // which is harmless because Document::parse clears all nodes on error. "nul" reports an
        // unexpected end, and "nulL" reports expecting 'l'.
        for (size_t i = 0; i < n; ++i, ++pos_) {
            if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
            if (s_[pos_] != word[i]) {
                std::string ctx = std::string("in literal ") + word + " (expecting " + quoteChar(word[i]) + ")";
                return unexpected(ctx.c_str());
            }
        }
        finish(idx);
        return std::nullopt;
    }

    std::optional<ParseError> number() {
        uint32_t idx = push(Kind::Number, pos_);
        // The grammar is an optional minus, then a single 0 or a run of digits, an optional
        // fraction, and an optional exponent. After a leading 0 no further digit is taken, so in
        // "012" the 1 is reported by the caller, as trailing text or as a character after an array
        // element.
        if (s_[pos_] == '-') {
            ++pos_;
            if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
            if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return unexpected("in numeric literal");
        }
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
            if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return unexpected("after decimal point in numeric literal");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
            if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return unexpected("in exponent of numeric literal");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        finish(idx);
        return std::nullopt;
    }

    // Scans a string literal starting at the opening quote; checks escapes
    // and UTF-8.
    std::optional<ParseError> string(bool& escaped, bool& nonAscii) {
        ++pos_;  // opening quote
        const size_t n = s_.size();
        while (true) {
            // Fast path over plain ASCII.
            while (pos_ < n) {
                auto c = static_cast<unsigned char>(s_[pos_]);
                // The fast loop stops at a quote, a backslash, a control byte or any non-ASCII
                // byte; each case is handled below.
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
            if (pos_ >= n) return syntax("unexpected end of JSON input");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return std::nullopt;
            }
            if (c < 0x20) return unexpected("in string literal");
            if (c == '\\') {
                escaped = true;
                ++pos_;
                if (pos_ >= n) return syntax("unexpected end of JSON input");
                char e = s_[pos_];
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't': ++pos_; break;
                    case 'u':
                        ++pos_;
                        for (int i = 0; i < 4; ++i, ++pos_) {
                            if (pos_ >= n) return syntax("unexpected end of JSON input");
                            if (!text::isHexDigit(s_[pos_])) return unexpected("in \\u hexadecimal character escape");
                        }
                        break;
                    default: return unexpected("in string escape code");
                }
                continue;
            }
            // Multi-byte UTF-8 sequence.
            nonAscii = true;
            // A U+FFFD result after only one byte is taken as invalid UTF-8. A U+FFFD spanning
            // more bytes passes, so the replacement character written literally is accepted.
            size_t i = pos_;
            char32_t r = text::decodeRune(s_, i);
            if (r == 0xFFFD && i == pos_ + 1) return syntax("invalid UTF-8 in string literal");
            pos_ = i;
        }
    }

    // Steps over the opening bracket of the container node idx and the white
    // space after it; true when the container is empty, which then is
    // complete.
    bool openEmpty(uint32_t idx, char close) {
        ++pos_;
        skipSpace();
        // For example, "[ ]" ends here with size left at zero.
        if (pos_ < s_.size() && s_[pos_] == close) {
            ++pos_;
            finish(idx);
            return true;
        }
        return false;
    }

    // After an element or member: a comma and the white space after it
    // (more stays true), or the closing bracket (more becomes false).
    std::optional<ParseError> nextItem(char close, const char* after, bool& more) {
        skipSpace();
        if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
        // After a comma, the caller's loop demands another item. "[1,]" therefore fails at ']'
        // while looking for the beginning of a value, and {"a":1,} fails while looking for a key
        // string.
        if (s_[pos_] == ',') {
            ++pos_;
            skipSpace();
            return std::nullopt;
        }
        if (s_[pos_] == close) {
            ++pos_;
            more = false;
            return std::nullopt;
        }
        return unexpected(after);
    }

    std::optional<ParseError> array(int depth) {
        uint32_t idx = push(Kind::Array, pos_);
        if (openEmpty(idx, ']')) return std::nullopt;
        // count is the number of elements, stored in size only once the closing bracket is seen.
        uint32_t count = 0;
        for (bool more = true; more;) {
            if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
            if (auto e = value(depth + 1)) return e;
            ++count;
            if (auto e = nextItem(']', "after array element", more)) return e;
        }
        doc_.nodes_[idx].size = count;
        finish(idx);
        return std::nullopt;
    }

    std::optional<ParseError> object(int depth) {
        uint32_t idx = push(Kind::Object, pos_);
        if (openEmpty(idx, '}')) return std::nullopt;
        uint32_t count = 0;
        // Keys of this object for the duplicate check sit on keys_ from base;
        // a nested object pushes and pops its own above them.
        const size_t base = keys_.size();
        // lowered_ holds this object's decoded keys on the same stack discipline, cut back to
        // loweredBase when the object closes. large is created for this object only once it passes
        // 16 keys, and it dies with the object.
        const size_t loweredBase = lowered_.size();
        std::unique_ptr<std::unordered_set<std::string>> large;
        for (bool more = true; more;) {
            if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
            if (s_[pos_] != '"') return unexpected("looking for beginning of object key string");
            size_t keyStart = pos_;
            uint32_t kidx = push(Kind::String, pos_);
            bool escaped = false, nonAscii = false;
            if (auto e = string(escaped, nonAscii)) return e;
            doc_.nodes_[kidx].escaped = escaped;
            finish(kidx);
            // The check runs right after the key is scanned and before its value, so the error
            // offset is the key's opening quote.
            if (opt_.refuseDuplicateKeys && duplicateKey(kidx, keyStart, escaped, nonAscii, base, large)) {
                ParseError e;
                e.kind = ParseErrorKind::DuplicateKey;
                e.offset = keyStart;
                e.message = "duplicate key";
                return e;
            }
            skipSpace();
            if (pos_ >= s_.size()) return syntax("unexpected end of JSON input");
            if (s_[pos_] != ':') return unexpected("after object key");
            ++pos_;
            skipSpace();
            if (auto e = value(depth + 1)) return e;
            ++count;
            if (auto e = nextItem('}', "after object key:value pair", more)) return e;
        }
        // Truncating both stacks restores the enclosing object's keys. Error returns leave them as
        // they are, since the parse ends then.
        keys_.resize(base);
        lowered_.resize(loweredBase);
        doc_.nodes_[idx].size = count;
        finish(idx);
        return std::nullopt;
    }

    // A key of an open object: plain ASCII keys without escapes refer to the
    // text; others to their decoded (and, when folding, lower-cased) form in
    // lowered_.
    struct KeyRef {
        uint32_t off;
        uint32_t len;
        bool owned;
    };

    std::string_view keyText(const KeyRef& k) const {
        // Owned keys point into lowered_ by offset rather than by pointer, because lowered_ can
        // reallocate as later keys are appended.
        return k.owned ? std::string_view(lowered_).substr(k.off, k.len) : s_.substr(k.off, k.len);
    }

    // Equal after folding: an ASCII key is compared ignoring ASCII case with
    // the already lower-cased form of any other key.
    bool sameKey(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        // With folding, only A to Z are mapped, so "ID" and "id" match. Other bytes must match
        // exactly, which is why non-ASCII keys are lower-cased before they get here.
        if (!opt_.foldKeys) return a == b;
        for (size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x == y) continue;
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
            if (x != y) return false;
        }
        return true;
    }

    std::string normalized(std::string_view k) const { return opt_.foldKeys ? text::asciiLower(k) : std::string(k); }

    // Records the key of node kidx for the object whose keys start at base;
    // true when it repeats an earlier key of that object.
    bool duplicateKey(uint32_t kidx, size_t keyStart, bool escaped, bool nonAscii, size_t base,
                      std::unique_ptr<std::unordered_set<std::string>>& large) {
        KeyRef ref;
        if (!escaped && !nonAscii) {
            // A plain key is referred to where it lies between its quotes: off skips the opening
            // quote, and len drops both quotes given that pos_ sits just past the closing one. A
            // key "ab" starting at offset 10 gives off 11 and len 14 − 10 − 2 = 2.
            ref = KeyRef{static_cast<uint32_t>(keyStart + 1), static_cast<uint32_t>(pos_ - keyStart - 2), false};
        } else {
            std::string k = Value(&doc_, kidx).str();
            if (opt_.foldKeys) k = text::toLower(k);
            ref = KeyRef{static_cast<uint32_t>(lowered_.size()), static_cast<uint32_t>(k.size()), true};
            lowered_ += k;
        }
        std::string_view key = keyText(ref);
        const size_t count = keys_.size() - base;
        if (large) {
            if (!large->insert(normalized(key)).second) return true;
        } else {
            // For the first 16 keys, each new key is compared with every earlier one. When the
            // 17th passes that scan, all keys move into the hash set, and each later key then
            // costs one lookup.
            for (size_t i = base; i < keys_.size(); ++i)
                if (sameKey(keyText(keys_[i]), key)) return true;
            if (count + 1 > 16) {
                // Large objects switch to hashing.
                large = std::make_unique<std::unordered_set<std::string>>();
                for (size_t i = base; i < keys_.size(); ++i) large->insert(normalized(keyText(keys_[i])));
                large->insert(normalized(key));
            }
        }
        // keys_ keeps growing even after the switch to hashing, since object() truncates it back
        // to base.
        keys_.push_back(ref);
        return false;
    }

    std::string_view s_;
    const ParseOptions& opt_;
    Document& doc_;
    size_t pos_ = 0;
    std::vector<KeyRef> keys_;
    std::string lowered_;
};

std::optional<ParseError> Document::parse(std::string_view text, const ParseOptions& options, Document& out) {
    out.owned_.reset();
    out.text_ = text;
    // Node offsets are 32-bit, so text of 2^32 − 1 bytes or more is refused before parsing. This
    // error carries only a message.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) {
        ParseError e;
        e.message = "JSON text too large";
        return e;
    }
    Parser p(text, options, out);
    auto err = p.run();
    // On any error the node array is cleared, so a failed Document never exposes a partial tree.
    if (err) out.nodes_.clear();
    return err;
}

std::optional<ParseError> Document::parseOwned(std::string text, const ParseOptions& options, Document& out) {
    // The text lives on the heap, so the view taken before parse still points at it after the
    // unique_ptr moves into out. parse resets owned_ at its start, which is why the pointer is
    // stored only afterwards.
    auto owned = std::make_unique<std::string>(std::move(text));
    std::string_view view = *owned;
    auto err = parse(view, options, out);
    out.owned_ = std::move(owned);
    out.text_ = *out.owned_;
    return err;
}

Result<Document> parse(std::string_view text, int maxDepth) {
    ParseOptions o;
    o.maxDepth = maxDepth;
    Document d;
    // Only the message carries over into Error; the kind and offset are dropped.
    if (auto e = Document::parse(text, o, d)) return Error(e->message);
    return d;
}

// ---------------------------------------------------------------------------
// Value

namespace {
// Any character other than 0-9 and a-f is treated as A to F; it is only called on digits the
// parser already checked.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

void decodeEscapes(std::string_view in, std::string& out) {
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        char e = in[i + 1];
        i += 2;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto read4 = [&](size_t at) {
                    return static_cast<char32_t>((hexValue(in[at]) << 12) | (hexValue(in[at + 1]) << 8) |
                                                 (hexValue(in[at + 2]) << 4) | hexValue(in[at + 3]));
                };
                char32_t r = read4(i);
                i += 4;
                if (r >= 0xD800 && r <= 0xDBFF) {
                    if (i + 6 <= in.size() && in[i] == '\\' && in[i + 1] == 'u') {
                        char32_t lo = read4(i + 2);
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                        } else {
                            r = 0xFFFD;
                        }
                    } else {
                        r = 0xFFFD;
                    }
                } else if (r >= 0xDC00 && r <= 0xDFFF) {
                    r = 0xFFFD;
                }
                text::appendRune(out, r);
                break;
            }
            default: out.push_back(e); break;  // " \ /
        }
    }
}
}  // namespace

std::string Value::str() const {
    if (!isString()) return {};
    auto v = strView();
    // Without escapes the span is copied as is.
    if (!hasEscapes()) return std::string(v);
    std::string out;
    decodeEscapes(v, out);
    return out;
}

bool Value::strEquals(std::string_view s) const {
    if (!isString()) return false;
    // Without escapes the comparison runs in place with no allocation.
    if (!hasEscapes()) return strView() == s;
    return str() == s;
}

std::optional<int64_t> Value::asInt64() const {
    if (!isNumber()) return std::nullopt;
    auto t = raw();
    // A fraction or exponent makes the literal non-integer even when its value is whole, so "1.0"
    // and "1e3" give none. Values outside int64 make from_chars fail as out of range, which also
    // gives none.
    for (char c : t)
        if (c == '.' || c == 'e' || c == 'E') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> Value::asUint64() const {
    if (!isNumber()) return std::nullopt;
    auto t = raw();
    // The minus sign is refused up front, so even "-0" gives none.
    if (!t.empty() && t[0] == '-') return std::nullopt;
    for (char c : t)
        if (c == '.' || c == 'e' || c == 'E') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

namespace {
// The power of ten of the first significant digit of a JSON number literal
// (saturating), or a large negative value for zero. Only its sign matters.
int64_t decimalMagnitude(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    int64_t pos = -1;  // exponent of the digit before the point, minus one
    // This sentinel lies far enough from the limit that adding an exponent capped at 1e9 cannot
    // overflow.
    int64_t first = INT64_MIN / 4;
    bool found = false;
    // Integer part.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        ++pos;
        if (!found && t[i] != '0') {
            found = true;
            first = pos;  // counted from the left; fixed up below
        }
    }
    int64_t intDigits = pos + 1;
    int64_t mag = INT64_MIN / 4;
    // For example, "120.5" has three integer digits with the first nonzero at position 0, so mag =
    // 3 − 1 − 0 = 2. In "0.0042" the integer part holds no nonzero digit; the fraction finds 4 at
    // k = 3, giving −3.
    if (found) mag = intDigits - 1 - first;
    // Fraction.
    if (i < t.size() && t[i] == '.') {
        ++i;
        int64_t k = 0;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            ++k;
            if (!found && t[i] != '0') {
                found = true;
                mag = -k;
            }
        }
    }
    if (!found) return INT64_MIN / 4;
    // Exponent, saturating.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        int64_t e = 0;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            e = e * 10 + (t[i] - '0');
            // The cap keeps the accumulator from overflowing on a huge exponent literal.
            if (e > 1000000000) e = 1000000000;
        }
        mag += neg ? -e : e;
    }
    return mag;
}
}  // namespace

std::optional<double> Value::asDouble() const {
    if (!isNumber()) return std::nullopt;
    auto t = raw();
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero (as a browser would); overflow is refused.
        // Which one it is follows from the decimal exponent of the first
        // significant digit: "1" followed by 400 zeros and "e-10" overflows
        // although its exponent is negative.
        if (decimalMagnitude(t) < 0) return t[0] == '-' ? -0.0 : 0.0;
        return std::nullopt;
    }
    // A non-finite result is refused too, so only finite values are returned.
    if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// at follows sibling links from the first child, so element i costs i steps; loop over elements()
// rather than calling at for every index. A non-array or an index out of range gives a default
// Value.
Value Value::at(size_t i) const {
    if (!isArray() || i >= size()) return {};
    uint32_t j = idx_ + 1;
    for (size_t k = 0; k < i; ++k) j = doc_->node(j).next;
    return Value(doc_, j);
}

Value::Members Value::members() const {
    // A non-object yields an empty range.
    if (!isObject()) return Members(doc_, 0, 0);
    return Members(doc_, idx_ + 1, doc_->node(idx_).size);
}

Value::Elements Value::elements() const {
    if (!isArray()) return Elements(doc_, 0, 0);
    return Elements(doc_, idx_ + 1, doc_->node(idx_).size);
}

Value Value::get(std::string_view name) const {
    Value found;
    // Every member is visited and the last match wins, so with repeated keys (when they are not
    // refused) get returns the final one, as field does. hasKey stops at the first match.
    for (auto m : members())
        if (m.key.strEquals(name)) found = m.value;
    return found;
}

Value Value::field(std::string_view name) const {
    Value found;
    for (auto m : members()) {
        // When the key has no escapes, fieldKeyMatches gets the span itself, avoiding a decoded
        // copy.
        if (!m.key.hasEscapes()) {
            if (text::fieldKeyMatches(m.key.strView(), name)) found = m.value;
        } else if (text::fieldKeyMatches(m.key.str(), name)) {
            found = m.value;
        }
    }
    return found;
}

bool Value::hasKey(std::string_view name) const {
    for (auto m : members())
        if (m.key.strEquals(name)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Writing

void appendString(std::string& out, std::string_view s) {
    // Runs of ASCII are copied in one append. Quotes, backslashes and control bytes are escaped,
    // while '/' and DEL pass through. Valid non-ASCII sequences are copied unchanged.
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            size_t j = i + 1;
            while (j < s.size()) {
                auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
            }
            ++i;
            continue;
        }
        size_t start = i;
        char32_t r = text::decodeRune(s, i);
        // A one-byte U+FFFD result replaces just that byte, and scanning resumes at the next one.
        if (r == 0xFFFD && i == start + 1) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.data() + start, i - start);
        }
    }
    out.push_back('"');
}

void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Zero of either sign is written as "0".
    if (v == 0) {
        out.push_back('0');
        return;
    }
    // Shortest round-trip digits and decimal exponent.
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back to the same double,
    // e.g. 123.45 as "1.2345e+02", which yields digits "12345" and exp10 2.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(p - buf));
    bool neg = false;
    if (sci[0] == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp10 = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    // JavaScript's Number::toString: k digits, n = exp10 + 1.
    int k = static_cast<int>(digits.size());
    int n = exp10 + 1;
    if (neg) out.push_back('-');
    // With k digits and n = exp10 + 1: 100 is "1e+02" with k 1 and n 3, written "100"; 123.45 has
    // k 5 and n 3, written "123.45"; 0.000001 is "1e-06" with n −5, written "0.000001". 1e-7 (n
    // −6) and 1e21 (n 22) fall to the exponent form, written "1e-7" and "1e+21".
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(n), std::string::npos);
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        int e = n - 1;
        out.push_back(e < 0 ? '-' : '+');
        out += std::to_string(e < 0 ? -e : e);
    }
}

std::string formatNumber(double v) {
    std::string s;
    appendNumber(s, v);
    return s;
}

void Writer::newline() {
    out_.push_back('\n');
    // Indentation is two spaces per open container.
    out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
    // The value right after a key takes no comma or newline, since key() already placed them.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& l = stack_.back();
    // The first item of a container gets no comma; each later one does.
    if (!l.empty) out_.push_back(',');
    l.empty = false;
    if (indent_) newline();
}

Writer& Writer::beginObject() {
    beforeValue();
    out_.push_back('{');
    // The level's second field starts true (no items yet). endObject reads it so that an empty
    // container closes as "{}" without a newline.
    stack_.push_back({true, true});
    return *this;
}

Writer& Writer::endObject() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    // The level is popped before the newline, so the closing bracket lines up with its opener.
    if (indent_ && !empty) newline();
    out_.push_back('}');
    return *this;
}

Writer& Writer::beginArray() {
    beforeValue();
    out_.push_back('[');
    stack_.push_back({false, true});
    return *this;
}

Writer& Writer::endArray() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (indent_ && !empty) newline();
    out_.push_back(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    beforeValue();
    appendString(out_, k);
    out_.push_back(':');
    // The indented form puts a space after the colon.
    if (indent_) out_.push_back(' ');
    afterKey_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    beforeValue();
    appendString(out_, s);
    return *this;
}

Writer& Writer::number(double v) {
    beforeValue();
    appendNumber(out_, v);
    return *this;
}

Writer& Writer::integer(int64_t v) {
    beforeValue();
    // Integers are written exactly from their digits, so 64-bit values above 2^53 keep every
    // digit, which number(double) cannot guarantee.
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::unsignedInteger(uint64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    beforeValue();
    // The text is inserted unchecked; it only receives a value's comma and indentation placement.
    out_ += json;
    return *this;
}

namespace {
void indentValue(Writer& w, Value v) {
    switch (v.kind()) {
        case Kind::Object:
            w.beginObject();
            for (auto m : v.members()) {
                // Keys are decoded and re-escaped by key(), so their escapes may change spelling.
                // Scalars go through raw() and keep their exact source text, numbers included.
                w.key(m.key.str());
                indentValue(w, m.value);
            }
            w.endObject();
            break;
        case Kind::Array:
            w.beginArray();
            for (auto e : v.elements()) indentValue(w, e);
            w.endArray();
            break;
        default: w.raw(v.raw());
    }
}
}  // namespace

Result<std::string> indentText(std::string_view text) {
    // The depth limit of 1000 also bounds the recursion of indentValue.
    auto d = parse(text, 1000);
    if (!d.ok()) return d.error();
    std::string out;
    Writer w(out, true);
    indentValue(w, d->root());
    return out;
}

}  // namespace lumivar::json
