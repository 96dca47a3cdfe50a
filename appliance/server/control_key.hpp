// The lighting control-key check: "Authorization: Bearer <key>" compared in
// constant time, and a same-origin Origin when the request sends one.
#pragma once

#include <string_view>

#include "platform/http.hpp"

namespace lumivar::server {

// On refusal it has answered: 401 "Control key required" or 403 "Same-origin
// control only".
bool authorizeControlKey(http::ResponseWriter& w, const http::Request& r, std::string_view key);

// Whether an Origin value names the request's own origin: scheme "https"
// over TLS and "http" otherwise, host (with port) equal to the Host header,
// no user information and no path.
bool sameOrigin(std::string_view origin, const http::Request& r);

}  // namespace lumivar::server
