/*
 * Implements a small command-line flag parser: bool, string and int flags are registered with
 * defaults, parse walks the arguments, updating values and recording which flags were named, and
 * typed getters read them back. Flags take one or two dashes and a value after "=" or, for
 * non-bool flags, as the next argument. Parsing stops at the first non-flag argument or at "--",
 * and the rest become positional. All flags must be registered before parse, since an unknown name
 * fails. usage renders help in registration order.
 */
#include "flags.hpp"

#include <cassert>
#include <cstdlib>

namespace lumivar {

namespace {

// Only double quotes and backslashes are escaped; control characters pass through unchanged.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// 99 marks a non-digit; it exceeds every base, so the d >= base check rejects it.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

// Any other spelling, including "yes" or an empty value, fails and leaves out unchanged.
bool parseBoolText(std::string_view t, bool& out) {
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
        out = true;
        return true;
    }
    if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
        out = false;
        return true;
    }
    return false;
}

// Accepts an optional sign, then 0x for hex, 0o or a leading 0 for octal: "010" is 8, "-0x10" is
// -16, "0x" alone is a syntax error; out is written only on Ok.
IntParse parseIntText(std::string_view t, int64_t& out) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    unsigned base = 10;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
        base = 8;
        t.remove_prefix(2);
    } else if (t.size() >= 2 && t[0] == '0') {
        base = 8;
        t.remove_prefix(1);
    }
    if (t.empty()) return IntParse::Syntax;
    // The magnitude may reach 2^63 for the most negative value.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : t) {
        unsigned d = static_cast<unsigned>(digitValue(c));
        if (d >= base) return IntParse::Syntax;
        if (overflow) continue;  // keep checking the syntax of the rest
        // Tests magnitude*base+d > limit without overflowing uint64. With decimal
        // 922337203685477580 and d=8, (9223372036854775807-8)/10 is 922337203685477579, so a
        // positive value overflows, while with a minus sign the limit ends in 808 and it fits.
        if (magnitude > (limit - d) / base) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * base + d;
    }
    if (overflow) return IntParse::Range;
    // 0 - magnitude wraps in unsigned arithmetic, and converting it to int64_t gives the negative
    // value, so 2^63 becomes the most negative int64_t.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return IntParse::Ok;
}

void FlagSet::addBool(std::string name, bool defaultValue, std::string help) {
    assert(!find(name));
    flags_.push_back(Flag{std::move(name), std::move(help), defaultValue, defaultValue});
}

void FlagSet::addString(std::string name, std::string defaultValue, std::string help) {
    assert(!find(name));
    flags_.push_back(Flag{std::move(name), std::move(help), defaultValue, defaultValue});
}

void FlagSet::addInt(std::string name, int64_t defaultValue, std::string help) {
    assert(!find(name));
    flags_.push_back(Flag{std::move(name), std::move(help), defaultValue, defaultValue});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
    for (auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
    for (auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

// kind is the variant index (0 bool, 1 string, 2 int, as the getters pass it); a missing or
// mistyped flag aborts even when asserts are compiled out.
const FlagSet::Flag& FlagSet::require(std::string_view name, size_t kind) const {
    const Flag* f = find(name);
    if (!f || f->value.index() != kind) {
        assert(false && "flag not defined with this type");
        std::abort();
    }
    return *f;
}

bool FlagSet::boolValue(std::string_view name) const { return std::get<bool>(require(name, 0).value); }

const std::string& FlagSet::stringValue(std::string_view name) const {
    return std::get<std::string>(require(name, 1).value);
}

int64_t FlagSet::intValue(std::string_view name) const { return std::get<int64_t>(require(name, 2).value); }

bool FlagSet::named(std::string_view name) const {
    for (auto& n : named_)
        if (n == name) return true;
    return false;
}

// named_ keeps the order in which flags were first named, each once.
void FlagSet::markNamed(const std::string& name) {
    if (!named(name)) named_.push_back(name);
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
    auto failed = [](std::string message) { return Outcome{Status::Failed, std::move(message)}; };
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" stops parsing and stays positional.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag, or a lone "-"
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags and is dropped
                ++i;
                break;
            }
        }
        std::string_view body = std::string_view(arg).substr(dashes);
        // Rejects forms such as "---x" and "-=v".
        if (body.empty() || body[0] == '-' || body[0] == '=') return failed("bad flag syntax: " + arg);
        ++i;

        std::string_view name = body;
        std::string_view value;
        bool hasValue = false;
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        // Messages show the flag with two dashes whatever form was typed.
        std::string shown = "--" + std::string(name);

        Flag* flag = find(name);
        if (!flag) {
            // "help" and "h" ask for help only when no flag of that name is registered; the Help
            // outcome carries no message.
            if (name == "help" || name == "h") return Outcome{Status::Help, {}};
            return failed("flag provided but not defined: " + shown);
        }
        // A bool flag never takes the next argument, so in "-v false" v becomes true and "false",
        // not starting with a dash, ends parsing as the first positional.
        if (std::holds_alternative<bool>(flag->value)) {
            bool b = true;
            if (hasValue && !parseBoolText(value, b))
                return failed("invalid boolean value " + quoted(value) + " for " + shown + ": parse error");
            flag->value = b;
        } else {
            if (!hasValue) {
                // A non-bool flag takes the next argument verbatim, even when it starts with a
                // dash.
                if (i >= args.size()) return failed("flag needs an argument: " + shown);
                value = args[i++];
            }
            if (std::holds_alternative<std::string>(flag->value)) {
                flag->value = std::string(value);
            } else {
                int64_t n = 0;
                switch (parseIntText(value, n)) {
                    case IntParse::Ok: break;
                    case IntParse::Syntax:
                        return failed("invalid value " + quoted(value) + " for " + shown + ": parse error");
                    case IntParse::Range:
                        return failed("invalid value " + quoted(value) + " for " + shown + ": value out of range");
                }
                flag->value = n;
            }
        }
        // The registered name is recorded, so "-x" and "--x" count as one named flag.
        markNamed(flag->name);
    }
    positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome{};
}

// Bool flags show no type word after the name, and string defaults appear quoted.
std::string FlagSet::usage() const {
    std::string out = "Usage: " + program_ + " [flags]\n";
    out += "Flags take one or two dashes; a value follows after \"=\" or as the next argument.\n";
    for (auto& f : flags_) {
        out += "  --" + f.name;
        std::string def;
        if (auto* b = std::get_if<bool>(&f.defaultValue)) {
            def = *b ? "true" : "false";
        } else if (auto* s = std::get_if<std::string>(&f.defaultValue)) {
            out += " string";
            def = quoted(*s);
        } else {
            out += " int";
            def = std::to_string(std::get<int64_t>(f.defaultValue));
        }
        out += "\n        " + f.help + " (default " + def + ")\n";
    }
    return out;
}

}  // namespace lumivar
