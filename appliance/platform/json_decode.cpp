/*
 * Builds the errors that the typed readers return: the display name of a value's kind, a
 * wrong-type message and an unknown-field message.
 */
#include "platform/json_decode.hpp"

namespace lumivar::json {

// True and False share the name "bool"; "value" is reached only by a Kind outside the enumerators.
const char* kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::False:
        case Kind::True: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

Error typeError(std::string_view field, Value v, std::string_view type) {
    std::string m = "cannot decode ";
    m += kindName(v.kind());
    // Only numbers show their literal, so 1.5 read as int64 gives "cannot decode number 1.5 into
    // field…".
    if (v.isNumber()) {
        auto t = v.raw();
        m += ' ';
        if (t.size() > 40) {
            m.append(t.substr(0, 40));
            m += "...";
        } else {
            m.append(t);
        }
    }
    m += " into field \"";
    m.append(field);
    m += "\" of type ";
    m.append(type);
    return Error(std::move(m));
}

Error unknownField(Value key) {
    std::string m = "unknown field ";
    appendString(m, key.str());
    return Error(std::move(m));
}

}  // namespace lumivar::json
