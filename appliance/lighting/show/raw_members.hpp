// Show documents edited as JSON objects of raw members: each member's value
// is kept as its JSON text, so that the parts a change does not touch pass
// through unchanged (apart from white space, which the encoding drops).
//
// Values read from a parsed text are borrowed from that text, which must
// outlive the object; values set later are owned by it.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {

class rawMembers {
public:
    // Key -> raw JSON value, keys in ascending byte order.
    using map = std::map<std::string, std::string_view, std::less<>>;

    rawMembers() = default;
    // Owned values are referred to by address, so the object moves but is
    // never copied.
    rawMembers(const rawMembers&) = delete;
    rawMembers& operator=(const rawMembers&) = delete;
    rawMembers(rawMembers&&) = default;
    rawMembers& operator=(rawMembers&&) = default;

    // A borrowed value (a repeated key keeps its last value).
    void borrow(std::string key, std::string_view raw) { m_.insert_or_assign(std::move(key), raw); }
    // Sets a member, replacing every key that typed decoding would read as
    // the same field (equal ignoring letter case), so no case alias is left
    // behind.
    void set(std::string_view key, std::string raw);
    // Replaces the value of exactly this key, or adds it.
    void put(std::string_view key, std::string raw);
    // Removes every key that matches name ignoring letter case.
    void erase(std::string_view name);
    // The value of the key name, else of a key that matches it ignoring
    // letter case; null when there is none.
    const std::string_view* find(std::string_view name) const;

    const map& members() const { return m_; }
    size_t size() const { return m_.size(); }

private:
    map m_;
    std::deque<std::string> owned_;
};

// The members of a JSON object, borrowed from its document. Fails when the
// value is not an object.
Err decodeRawMembers(json::Value object, rawMembers& out);
// Each element of a list of objects; null or absent counts as an empty list.
Err decodeRawMemberList(json::Value list, std::vector<rawMembers>& out);

// Compact JSON: one object, keys ascending, values without white space.
void appendMembers(std::string& out, const rawMembers& m);
std::string encodeMembers(const rawMembers& m);
std::string encodeMemberList(const std::vector<rawMembers>& list);

// A valid JSON text without its insignificant white space.
void appendCompact(std::string& out, std::string_view json);
std::string compactJSON(std::string_view json);

// A JSON list of integers: "[1,2,3]".
std::string encodeIntegers(const std::vector<int64_t>& values);

}  // namespace lumivar::lighting
