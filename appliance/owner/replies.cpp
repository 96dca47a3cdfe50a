/*
 * Writes the gateway's JSON and plain-text answers and reads request bodies, chaining the
 * content-type check, a capped body read, one-value JSON parsing and the caller's decoder.
 */
#include "owner/replies.hpp"

#include <string>

namespace lumivar::owner {

void jsonResponse(http::ResponseWriter& w, int status, std::string_view encoded) {
    std::string body(encoded);
    body.push_back('\n');
    http::writeJSON(w, status, body);
}

void textError(http::ResponseWriter& w, int status, std::string_view message) { http::error(w, message, status); }

bool readJSON(http::ResponseWriter& w, http::Request& r, const bodyDecoder& decode) {
    // The header must match exactly, so a value with a charset parameter is refused.
    if (r.headers.get("Content-Type") != "application/json") {
        textError(w, 415, "JSON required");
        return false;
    }
    Result<std::string> body = r.readBody(kBodyCap);
    if (!body) {
        textError(w, 400, "Invalid request");
        return false;
    }
    json::Document doc;
    json::ParseOptions options;
    options.requireSingleValue = true;
    // A parse error and a decoder refusal give the same answer, so the client is not told which
    // part failed.
    if (json::Document::parse(*body, options, doc) || decode(doc.root())) {
        textError(w, 400, "Invalid request");
        return false;
    }
    return true;
}

}  // namespace lumivar::owner
