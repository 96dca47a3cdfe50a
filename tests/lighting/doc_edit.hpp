// Edits of a JSON text by path, for building test documents from a valid one.
// Paths are dotted: "fixtures.0.profile.channels.1.id"; a segment of digits is
// an array index. Values are given as raw JSON text, so tests control exactly
// how a number or key is written.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace lumivar::testing {

// One edit of a document. For Remove, raw is left empty and never read.
struct Edit {
    enum Op { Set, Remove, Rename } op;
    std::string path;
    std::string raw;  // Set: the new value; Rename: the new key (JSON string content)
};

// set writes a value. When the last path segment is one past an array's end, the value is
// appended; when it names a missing object key, a new member is added.
inline Edit set(std::string path, std::string raw) { return {Edit::Set, std::move(path), std::move(raw)}; }
inline Edit del(std::string path) { return {Edit::Remove, std::move(path), {}}; }
inline Edit ren(std::string path, std::string key) { return {Edit::Rename, std::move(path), std::move(key)}; }

namespace detail {

// Splits on every dot with no escaping, so "a..b" or a trailing dot yields an empty segment and an
// empty path yields one empty segment. Example: "fixtures.0.id" gives {"fixtures","0","id"}.
inline std::vector<std::string> splitPath(std::string_view p) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        auto dot = p.find('.', start);
        out.emplace_back(p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Only plain ASCII digits count, with no sign, so an empty segment is looked up as an object key.
inline bool isIndex(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace detail

// Applies one edit; fails the running test when the path does not fit.
inline std::string edited(const std::string& doc, const Edit& e) {
    json::ParseOptions o;
    // The high depth limit lets tests edit deliberately deep documents.
    o.maxDepth = 1000;
    json::Document d;
    if (auto err = json::Document::parse(doc, o, d)) {
        ADD_FAILURE() << "edit of invalid JSON: " << err->message;
        return doc;
    }
    auto segs = detail::splitPath(e.path);
    json::Value parent = d.root();
    // Walks every segment but the last; the last one is handled below, so that the edit happens in
    // its container.
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
        parent = detail::isIndex(segs[i]) ? parent.at(std::stoul(segs[i])) : parent.get(segs[i]);
        if (!parent.exists()) {
            ADD_FAILURE() << "no " << segs[i] << " in path " << e.path;
            return doc;
        }
    }
    const std::string& last = segs.back();
    // Edits splice the original text at the offsets of the parsed values, so all other spacing and
    // key spelling stays exactly as written.
    std::string out = doc;
    if (parent.isArray()) {
        size_t idx = std::stoul(last);
        std::vector<json::Value> elems;
        for (auto v : parent.elements()) elems.push_back(v);
        if (e.op == Edit::Set && idx == elems.size()) {
            // close is the position of the closing bracket. Example: "[1,2]" at offset 0 has raw
            // size 5, so close is 4 and inserting ",3" gives "[1,2,3]".
            size_t close = parent.offset() + parent.raw().size() - 1;
            out.insert(close, (elems.empty() ? "" : ",") + e.raw);
            return out;
        }
        if (idx >= elems.size()) {
            ADD_FAILURE() << "index out of range in " << e.path;
            return doc;
        }
        auto v = elems[idx];
        if (e.op == Edit::Set) return out.replace(v.offset(), v.raw().size(), e.raw);
        size_t from, to;
        // An element with a successor is cut up to the next element's start, which takes the
        // following comma; the last one is cut from the end of the one before it, which takes the
        // preceding comma. Example: removing index 0 of "[1, 2, 3]" cuts offsets 1 to 4 and gives
        // "[2, 3]".
        if (idx + 1 < elems.size()) {
            from = v.offset();
            to = elems[idx + 1].offset();
        } else if (idx > 0) {
            from = elems[idx - 1].offset() + elems[idx - 1].raw().size();
            to = v.offset() + v.raw().size();
        } else {
            from = v.offset();
            to = v.offset() + v.raw().size();
        }
        return out.erase(from, to - from);
    }
    if (!parent.isObject()) {
        ADD_FAILURE() << "not a container at " << e.path;
        return doc;
    }
    std::vector<json::Value::Member> members;
    for (auto m : parent.members()) members.push_back(m);
    int found = -1;
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i].key.strEquals(last)) found = static_cast<int>(i);
    if (found < 0) {
        if (e.op != Edit::Set) {
            ADD_FAILURE() << "no member " << last << " in " << e.path;
            return doc;
        }
        size_t close = parent.offset() + parent.raw().size() - 1;
        // The key is inserted as given, without escaping, just before the closing brace.
        std::string member = (members.empty() ? "\"" : ",\"") + last + "\":" + e.raw;
        out.insert(close, member);
        return out;
    }
    auto m = members[static_cast<size_t>(found)];
    switch (e.op) {
        case Edit::Set: return out.replace(m.value.offset(), m.value.raw().size(), e.raw);
        // Only the key token is replaced; the new key is wrapped in quotes without escaping.
        case Edit::Rename: return out.replace(m.key.offset(), m.key.raw().size(), "\"" + e.raw + "\"");
        case Edit::Remove: {
            size_t from, to;
            size_t i = static_cast<size_t>(found);
            // Same comma handling as for arrays: the cut runs up to the next key, or back from the
            // end of the previous value.
            if (i + 1 < members.size()) {
                from = m.key.offset();
                to = members[i + 1].key.offset();
            } else if (i > 0) {
                from = members[i - 1].value.offset() + members[i - 1].value.raw().size();
                to = m.value.offset() + m.value.raw().size();
            } else {
                from = m.key.offset();
                to = m.value.offset() + m.value.raw().size();
            }
            return out.erase(from, to - from);
        }
    }
    return out;
}

inline std::string edited(std::string doc, const std::vector<Edit>& edits) {
    // Each edit re-parses the result of the one before, so later paths see earlier changes, such
    // as indexes shifted by a removal.
    for (const auto& e : edits) doc = edited(doc, e);
    return doc;
}

}  // namespace lumivar::testing
