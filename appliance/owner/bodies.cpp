/*
 * Decodes the two owner request bodies by walking the object's members. fieldOf maps each key to
 * an index into the known names, and that index selects a typed read into the output. Any other
 * key stops decoding with unknownField. Presence is not checked, so an absent member leaves its
 * output value as the caller set it.
 */
#include "owner/bodies.hpp"

#include <array>

#include "platform/json_decode.hpp"

namespace lumivar::owner {

Err decodeCredentials(json::Value root, CredentialBody& out) {
    if (!root.isObject()) return Error("not an object");
    static constexpr std::array<std::string_view, 3> names{"username", "password", "code"};
    for (auto m : root.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, "username", out.username); break;
            case 1: e = json::getString(m.value, "password", out.password); break;
            case 2: e = json::getString(m.value, "code", out.code); break;
            default: return json::unknownField(m.key);
        }
        if (e) return e;
    }
    return {};
}

Err decodeDays(json::Value root, int64_t& days) {
    if (!root.isObject()) return Error("not an object");
    static constexpr std::array<std::string_view, 1> names{"days"};
    for (auto m : root.members()) {
        // Any key other than "days" fails, and a non-integer value fails through getInt64.
        if (json::fieldOf(m.key, names) != 0) return json::unknownField(m.key);
        if (Err e = json::getInt64(m.value, "days", days)) return e;
    }
    return {};
}

}  // namespace lumivar::owner
