// Typed decoding of JSON values into plain records, shared by the decoders of
// the show, the output routes and the OSC configuration.
//
// A member key names a record field when it equals the field's key ignoring
// letter case (Unicode simple folding). The readers leave their target as it
// is for null, so optional members may be absent or null alike, and report a
// value of the wrong type with the error texts the browser and the logs show:
// `cannot decode string into field "universe" of type int64`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace lumivar::json {

// The name of a value's kind in decoding errors: "null", "bool", "number",
// "string", "array" or "object".
const char* kindName(Kind k);

// `cannot decode <kind> into field "<field>" of type <type>`; a number also
// shows its literal (at most 40 bytes, then "...").
Error typeError(std::string_view field, Value v, std::string_view type);

// `unknown field "<key>"`, the key quoted as JSON.
Error unknownField(Value key);

// The position in names of the field that a member key names, or -1.
template <size_t N>
int fieldOf(Value key, const std::array<std::string_view, N>& names) {
    std::string decoded;
    std::string_view k = key.strView();
    if (key.hasEscapes()) {
        decoded = key.str();
        k = decoded;
    }
    for (size_t i = 0; i < N; ++i)
        if (text::fieldKeyMatchesFast(k, names[i])) return static_cast<int>(i);
    return -1;
}

// Scalars; f is the field's key for the error text.
inline Err getString(Value v, std::string_view f, std::string& out) {
    if (v.isNull()) return {};
    if (!v.isString()) return typeError(f, v, "string");
    out = v.str();
    return {};
}

// An integer literal (no fraction or exponent) within int64 range.
inline Err getInt64(Value v, std::string_view f, int64_t& out) {
    if (v.isNull()) return {};
    if (!v.isNumber()) return typeError(f, v, "int64");
    auto i = v.asInt64();
    if (!i) return typeError(f, v, "int64");
    out = *i;
    return {};
}

// Any number literal that converts to a finite double.
inline Err getDouble(Value v, std::string_view f, double& out) {
    if (v.isNull()) return {};
    if (!v.isNumber()) return typeError(f, v, "float64");
    auto d = v.asDouble();
    if (!d) return typeError(f, v, "float64");
    out = *d;
    return {};
}

inline Err getBool(Value v, std::string_view f, bool& out) {
    if (v.isNull()) return {};
    if (!v.isBool()) return typeError(f, v, "bool");
    out = v.asBool();
    return {};
}

// A list: null clears it (and its presence flag, when given); each element
// decodes with elem, a null element staying at its zero value.
template <class T, class F>
Err getList(Value v, std::string_view f, std::vector<T>& out, bool* present, F&& elem) {
    if (v.isNull()) {
        out.clear();
        if (present) *present = false;
        return {};
    }
    if (!v.isArray()) return typeError(f, v, "array");
    out.clear();
    out.resize(v.size());
    size_t i = 0;
    for (auto e : v.elements()) {
        if (!e.isNull())
            if (auto err = elem(e, out[i])) return err;
        ++i;
    }
    if (present) *present = true;
    return {};
}

inline Err getStringList(Value v, std::string_view f, std::vector<std::string>& out, bool* present = nullptr) {
    return getList(v, f, out, present, [f](Value e, std::string& s) { return getString(e, f, s); });
}

}  // namespace lumivar::json
