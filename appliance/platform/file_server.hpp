// A static file server over an embedded, read-only file tree: content types by
// extension, entity tags and modification times with conditional requests,
// single byte ranges, and HEAD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/embedded.hpp"
#include "platform/http.hpp"

namespace lumivar::http {

// Serves the request path of r from the tree: "/" and any path ending in "/"
// serve "index.html" of that folder; a missing file answers 404 "404 page not
// found". Only GET and HEAD are served (405 with "Allow: GET, HEAD" otherwise).
void serveTree(ResponseWriter& w, const Request& r, const embedded::Tree& tree, std::string_view path);

// Serves one file:
// - "Content-Type" from the name, "ETag", "Last-Modified" (when known) and
//   "Accept-Ranges: bytes";
// - If-Match / If-Unmodified-Since that fail answer 412; If-None-Match
//   (weak comparison) or, without it, If-Modified-Since that match answer 304
//   without a body;
// - one satisfiable byte range answers 206 with "Content-Range" (unless an
//   If-Range names another version); a range that no byte satisfies answers
//   416 with "Content-Range: bytes */<size>"; a malformed Range header or a
//   list of several ranges is ignored and the whole file is sent;
// - HEAD answers the same header fields without the body.
void serveFile(ResponseWriter& w, const Request& r, const embedded::File& file);

// "text/html; charset=utf-8" for "index.html" and so on;
// "application/octet-stream" for unknown extensions.
std::string_view contentTypeFor(std::string_view name);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(int64_t unixSeconds);
// IMF-fixdate, the obsolete RFC 850 form or the asctime form.
std::optional<int64_t> parseHTTPDate(std::string_view text);

}  // namespace lumivar::http
