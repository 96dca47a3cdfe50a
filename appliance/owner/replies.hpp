// The owner gateway's answers and request bodies, shared by its own routes
// and the maintenance requests it passes on.
//
// A JSON answer is "Content-Type: application/json" and one JSON value
// followed by a line feed. An error is plain text ("text/plain;
// charset=utf-8"), the message followed by a line feed.
//
// A request body is read only when its "Content-Type" is exactly
// "application/json" (no parameters; otherwise 415 "JSON required"), at most
// kBodyCap bytes, exactly one JSON value with nothing after it but white
// space, decoded by the caller's decoder, which refuses unknown members and
// wrong types; any failure there is 400 "Invalid request". readJSON answers
// the refusal itself and returns false; true means the decoder accepted the
// body and nothing has been written.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace lumivar::owner {

inline constexpr size_t kBodyCap = 16384;

// Writes one encoded JSON value (without its line end) with status.
void jsonResponse(http::ResponseWriter& w, int status, std::string_view encoded);

// The plain-text error answer.
void textError(http::ResponseWriter& w, int status, std::string_view message);

// Decodes the root value of the body into the caller's record.
using bodyDecoder = std::function<Err(json::Value root)>;

[[nodiscard]] bool readJSON(http::ResponseWriter& w, http::Request& r, const bodyDecoder& decode);

}  // namespace lumivar::owner
