// A small command-line flag parser.
//
// Flags take one or two dashes ("-web" and "--web" are the same flag). A value
// follows the flag after "=" or as the next argument; a boolean flag is set by
// naming it and takes a value only in the "--flag=value" form (1, 0, t, f, T,
// F, true, false, TRUE, FALSE, True, False). Integer flags accept a sign and
// decimal, "0x" hexadecimal, "0o" or leading-zero octal digits. Parsing stops
// at the first argument that is not a flag (a lone "-" counts as one) and after
// "--"; what follows are the positional arguments. A flag named twice keeps
// its last value. "-h", "-help" and "--help" ask for the usage listing unless
// a flag of that name is defined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumivar {

class FlagSet {
public:
    explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

    // Definitions; names are given without dashes. The listing shows the
    // flags in the order they are defined.
    void addBool(std::string name, bool defaultValue, std::string help);
    void addString(std::string name, std::string defaultValue, std::string help);
    void addInt(std::string name, int64_t defaultValue, std::string help);

    enum class Status { Ok, Help, Failed };
    struct Outcome {
        Status status = Status::Ok;
        std::string error;  // for Failed: one line, e.g. "flag provided but not defined: --x"
    };
    // Parses the arguments after the program name. May be called once.
    Outcome parse(const std::vector<std::string>& args);

    // Current values (the default until parse sets them). Asking for a name
    // that is not defined with that type is a programming error.
    bool boolValue(std::string_view name) const;
    const std::string& stringValue(std::string_view name) const;
    int64_t intValue(std::string_view name) const;

    // True when the flag was named on the command line (whatever its value).
    bool named(std::string_view name) const;
    // Distinct flags named on the command line, in order of first mention.
    const std::vector<std::string>& namedFlags() const { return named_; }
    const std::vector<std::string>& positional() const { return positional_; }

    // "Usage: <program> [flags]" and one entry per flag with its type, help
    // text and default.
    std::string usage() const;

private:
    using Value = std::variant<bool, std::string, int64_t>;
    struct Flag {
        std::string name;
        std::string help;
        Value defaultValue;
        Value value;
    };
    Flag* find(std::string_view name);
    const Flag* find(std::string_view name) const;
    const Flag& require(std::string_view name, size_t kind) const;
    void markNamed(const std::string& name);

    std::string program_;
    std::vector<Flag> flags_;
    std::vector<std::string> named_;
    std::vector<std::string> positional_;
};

// The boolean texts a "--flag=value" accepts.
bool parseBoolText(std::string_view text, bool& out);
// An integer with optional sign in decimal, 0x/0X hexadecimal, 0o/0O octal or
// leading-zero octal. Fails on anything else, including values outside int64.
enum class IntParse { Ok, Syntax, Range };
IntParse parseIntText(std::string_view text, int64_t& out);

}  // namespace lumivar
