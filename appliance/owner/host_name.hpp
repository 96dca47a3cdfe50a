// The device's host name rule: one DNS label of 2 to 63 characters, lower-case
// letters, digits and hyphens, starting with a letter and not ending with a
// hyphen ("^[a-z][a-z0-9-]{0,61}[a-z0-9]$").
#pragma once

#include <string_view>

namespace lumivar::owner {

inline bool matchesHostPattern(std::string_view name) {
    if (name.size() < 2 || name.size() > 63) return false;
    auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.front() < 'a' || name.front() > 'z' || !lowerOrDigit(name.back())) return false;
    for (char c : name)
        if (!lowerOrDigit(c) && c != '-') return false;
    return true;
}

}  // namespace lumivar::owner
