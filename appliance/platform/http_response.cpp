/*
 * Builds complete answers as values and writes them through a ResponseWriter; send replaces
 * same-named fields on the writer, then sends the status and any non-empty body.
 */
#include "platform/http_response.hpp"

#include <set>

#include "platform/unicode.hpp"

namespace lumivar::http {

Response& Response::error(std::string_view message, int code) {
    // A length set earlier would contradict the new body.
    headers.erase("Content-Length");
    headers.set("Content-Type", "text/plain; charset=utf-8");
    headers.set("X-Content-Type-Options", "nosniff");
    status = code;
    body.assign(message);
    body.push_back('\n');
    return *this;
}

Response& Response::json(int code, std::string text) {
    headers.set("Content-Type", "application/json");
    status = code;
    body = std::move(text);
    return *this;
}

Err send(ResponseWriter& w, const Response& answer) {
    Headers& out = w.header();
    std::set<std::string> replaced;
    for (const auto& [name, value] : answer.headers.fields()) {
        // Only the first field of each name, compared in lower case, erases the writer's fields,
        // so two Set-Cookie fields in the answer both go out.
        if (replaced.insert(text::asciiLower(name)).second) out.erase(name);
        out.add(name, value);
    }
    w.writeHeader(answer.status);
    if (answer.body.empty()) return std::nullopt;
    return w.write(answer.body);
}

}  // namespace lumivar::http
