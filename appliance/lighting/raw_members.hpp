// Show documents edited as JSON objects of raw members: each member's value
// is kept as its JSON text, so that the parts a change does not touch pass
// through unchanged (apart from white space, which the encoding drops).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::lighting {

// Key -> raw JSON value. Encoded with the keys in ascending byte order.
using rawMembers = std::map<std::string, std::string>;

// The members of a JSON object (a repeated key keeps its last value).
// Fails when the value is not an object.
Err decodeRawMembers(json::Value object, rawMembers& out);
// Each element of a list of objects; null counts as an empty list.
Err decodeRawMemberList(json::Value list, std::vector<rawMembers>& out);

// Sets a member, replacing every key that typed decoding would read as the
// same field (equal ignoring letter case), so no case alias is left behind.
void setMember(rawMembers& m, std::string_view key, std::string raw);
// Removes every key that matches name ignoring letter case.
void eraseMember(rawMembers& m, std::string_view name);
// The value of the key name, else of a key that matches it ignoring letter
// case, or null.
const std::string* findMember(const rawMembers& m, std::string_view name);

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
