/*
 * Turns JSON objects into maps from key to raw member text and writes them back as compact JSON,
 * so an edit changes only the members it sets. Decoding copies each member's raw text unchanged.
 * setMember, eraseMember and findMember treat keys that text::fieldKeyMatchesFast equates as one
 * field. The encoders compact each stored value as they write it, so white space inside values is
 * dropped only at encode time.
 */
#include "lighting/raw_members.hpp"

#include "platform/unicode.hpp"

namespace lumivar::lighting {

Err decodeRawMembers(json::Value object, rawMembers& out) {
    // Anything but an object fails before out is cleared, so out keeps its earlier contents on
    // this error.
    if (!object.isObject()) return Error("json: cannot unmarshal non-object into a record");
    out.clear();
    // insert_or_assign makes a repeated key keep its last value; the stored text still holds its
    // original white space.
    for (auto m : object.members()) out.insert_or_assign(m.key.str(), std::string(m.value.raw()));
    return std::nullopt;
}

Err decodeRawMemberList(json::Value list, std::vector<rawMembers>& out) {
    out.clear();
    // A missing or null list leaves out empty and succeeds.
    if (!list.exists() || list.isNull()) return std::nullopt;
    if (!list.isArray()) return Error("json: cannot unmarshal non-array into a record list");
    out.reserve(list.size());
    for (auto e : list.elements()) {
        rawMembers m;
        // A null element becomes an empty map, so list positions stay aligned with the input; a
        // non-object element stops the decode and leaves out holding the elements decoded so far.
        if (!e.isNull())
            if (auto err = decodeRawMembers(e, m)) return err;
        out.push_back(std::move(m));
    }
    return std::nullopt;
}

void eraseMember(rawMembers& m, std::string_view name) {
    // erase returns the next iterator, so only a key that does not match advances the loop itself.
    for (auto it = m.begin(); it != m.end();) {
        if (text::fieldKeyMatchesFast(it->first, name))
            it = m.erase(it);
        else
            ++it;
    }
}

void setMember(rawMembers& m, std::string_view key, std::string raw) {
    auto exact = m.find(std::string(key));
    if (exact != m.end()) {
        // The common case: only the exact key is there (validated documents
        // hold no case aliases).
        exact->second = std::move(raw);
        // Any other key that matches case-insensitively sends control on to erase every match, the
        // just-updated exact key included, and re-insert under key; e.g. setting "name" in
        // {"Name":1,"name":2} ends with only "name".
        bool alias = false;
        for (const auto& [k, v] : m)
            if (k != key && text::fieldKeyMatchesFast(k, key)) alias = true;
        if (!alias) return;
    }
    eraseMember(m, key);
    m.emplace(std::string(key), std::move(raw));
}

const std::string* findMember(const rawMembers& m, std::string_view name) {
    // The exact key wins over case aliases; otherwise the first alias in ascending byte order is
    // returned.
    if (auto exact = m.find(std::string(name)); exact != m.end()) return &exact->second;
    for (const auto& [k, v] : m)
        if (text::fieldKeyMatchesFast(k, name)) return &v;
    return nullptr;
}

void appendCompact(std::string& out, std::string_view json) {
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (inString) {
            out.push_back(c);
            // A backslash copies the next character unchecked, so an escaped quote does not end
            // the string.
            if (c == '\\' && i + 1 < json.size()) {
                out.push_back(json[++i]);
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        // Outside strings the four JSON white-space characters are dropped; e.g. { "a" : [1, 2] }
        // becomes {"a":[1,2]}.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out.push_back(c);
    }
}

std::string compactJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    appendCompact(out, json);
    return out;
}

void appendMembers(std::string& out, const rawMembers& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out.push_back(',');
        first = false;
        // Keys are escaped by json::appendString, but values go in as raw text, so each stored
        // value must already be valid JSON.
        json::appendString(out, k);
        out.push_back(':');
        appendCompact(out, v);
    }
    out.push_back('}');
}

std::string encodeMembers(const rawMembers& m) {
    std::string out;
    appendMembers(out, m);
    return out;
}

std::string encodeMemberList(const std::vector<rawMembers>& list) {
    std::string out;
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        appendMembers(out, list[i]);
    }
    out.push_back(']');
    return out;
}

std::string encodeIntegers(const std::vector<int64_t>& values) {
    std::string out;
    // The reserve allows about three digits and a comma per value; longer numbers just grow the
    // string.
    out.reserve(values.size() * 4 + 2);
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(values[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace lumivar::lighting
