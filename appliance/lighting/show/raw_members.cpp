/*
 * Keeps a JSON object as a map from key to the raw JSON text of each value, so a show document can
 * be edited member by member and written back. Values either borrow from a parsed document or
 * point into strings held in owned_, a deque, whose push_back leaves earlier elements in place so
 * views handed out before stay valid. set, put, erase and find's fallback all compare keys with
 * text::fieldKeyMatchesFast. The encoders pass every value through appendCompact, which drops
 * white space between tokens but copies string literals byte for byte.
 */
#include "lighting/show/raw_members.hpp"

#include <cstring>

#include "platform/unicode.hpp"

namespace lumivar::lighting {

void rawMembers::put(std::string_view key, std::string raw) {
    // The view is taken from the deque's last element after the push, so it points at the stored
    // copy. A replaced value's string stays in owned_ until the object is destroyed.
    owned_.push_back(std::move(raw));
    std::string_view v = owned_.back();
    // Only this exact key is replaced; a key that differs in spelling but matches the same field
    // would stay, which is why set removes such aliases first.
    if (auto it = m_.find(key); it != m_.end())
        it->second = v;
    else
        m_.emplace(std::string(key), v);
}

void rawMembers::erase(std::string_view name) {
    // map::erase returns the following iterator, so the loop advances by hand only when nothing
    // was removed.
    for (auto it = m_.begin(); it != m_.end();) {
        if (text::fieldKeyMatchesFast(it->first, name))
            it = m_.erase(it);
        else
            ++it;
    }
}

void rawMembers::set(std::string_view key, std::string raw) {
    bool alias = false;
    // An alias is a different key that fieldKeyMatchesFast still accepts for key; with keys
    // {"Name"} and set("name", v), "Name" counts as one and is erased before "name" is put.
    for (const auto& [k, v] : m_)
        if (k != key && text::fieldKeyMatchesFast(k, key)) alias = true;
    // Validated documents hold no case aliases, so this is rare.
    if (alias) erase(key);
    // After an erase no matching key is left, so put inserts; without an alias put replaces or
    // adds the exact key.
    put(key, std::move(raw));
}

const std::string_view* rawMembers::find(std::string_view name) const {
    // An exact key wins over any alias; the fallback returns the first match in ascending byte
    // order, so with "NAME" and "name" both present, find("Name") returns the value of "NAME".
    if (auto exact = m_.find(name); exact != m_.end()) return &exact->second;
    for (const auto& [k, v] : m_)
        if (text::fieldKeyMatchesFast(k, name)) return &v;
    return nullptr;
}

Err decodeRawMembers(json::Value object, rawMembers& out) {
    if (!object.isObject()) return Error("json: cannot unmarshal non-object into a record");
    // out is reset only after the object check, so the error above leaves out as it was, while
    // success never mixes in earlier members.
    out = rawMembers{};
    // Keys and values are borrowed from the document's text, so the document must outlive out; a
    // repeated key keeps its last value through borrow's insert_or_assign.
    for (auto m : object.members()) out.borrow(m.key.str(), m.value.raw());
    return std::nullopt;
}

Err decodeRawMemberList(json::Value list, std::vector<rawMembers>& out) {
    out.clear();
    if (!list.exists() || list.isNull()) return std::nullopt;
    if (!list.isArray()) return Error("json: cannot unmarshal non-array into a record list");
    // Sized up front so element i decodes into out[i]; a null element stays an empty rawMembers
    // rather than being skipped. When an element fails, out keeps its full size and the entries
    // decoded so far.
    out.resize(list.size());
    size_t i = 0;
    for (auto e : list.elements()) {
        if (!e.isNull())
            if (auto err = decodeRawMembers(e, out[i])) return err;
        ++i;
    }
    return std::nullopt;
}

void appendCompact(std::string& out, std::string_view json) {
    // Copies runs of text in one go; only white space between tokens is
    // dropped.
    const char* p = json.data();
    const char* end = p + json.size();
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '"' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        out.append(run, static_cast<size_t>(p - run));
        if (p == end) break;
        if (*p != '"') {
            ++p;  // white space between tokens
            continue;
        }
        // A string, copied whole: up to the quote that is not escaped.
        run = p++;
        while (p < end) {
            // With no further quote the rest of the text is copied as part of the string.
            const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
            if (!q) {
                p = end;
                break;
            }
            size_t backslashes = 0;
            // Counts the backslashes right before the quote, never reaching back past p: an odd
            // count, as in \", means the quote is escaped and the search goes on; an even count,
            // as in \\", means the backslashes escape each other and the string ends here.
            for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
            p = q + 1;
            if (backslashes % 2 == 0) break;
        }
        out.append(run, static_cast<size_t>(p - run));
    }
}

std::string compactJSON(std::string_view json) {
    std::string out;
    // Compacting never makes the text longer, so reserving the input size is enough.
    out.reserve(json.size());
    appendCompact(out, json);
    return out;
}

void appendMembers(std::string& out, const rawMembers& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m.members()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys are re-encoded with json::appendString while values are compacted; iterating the
        // map gives ascending key order.
        json::appendString(out, k);
        out.push_back(':');
        appendCompact(out, v);
    }
    out.push_back('}');
}

std::string encodeMembers(const rawMembers& m) {
    // Two for the braces plus, per member, the key and value lengths and four for two quotes, a
    // colon and a comma; {"a":1} gives 2 + 1 + 1 + 4 = 8 for the 7 bytes written.
    size_t size = 2;
    for (const auto& [k, v] : m.members()) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    appendMembers(out, m);
    return out;
}

std::string encodeMemberList(const std::vector<rawMembers>& list) {
    size_t size = 2;
    for (const auto& r : list)
        for (const auto& [k, v] : r.members()) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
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
    // Four bytes per value plus the brackets as an estimate; longer numbers only make the string
    // grow.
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
