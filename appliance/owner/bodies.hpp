// The request bodies of the gateway's own routes, decoded strictly: an
// object whose members are exactly the known ones (key letter case aside),
// each of its type; anything else is an error (the route answers 400).
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::owner {

// Claim and login: {username, password, code}, every member a string.
struct CredentialBody {
    std::string username;
    std::string password;
    std::string code;
};
[[nodiscard]] Err decodeCredentials(json::Value root, CredentialBody& out);

// Session settings: {days}, an integer literal.
[[nodiscard]] Err decodeDays(json::Value root, int64_t& days);

}  // namespace lumivar::owner
