// An answer built completely before any byte of it is sent: status, header
// fields and body as one value. A handler that holds a lock builds one of
// these under the lock and sends it after releasing it, so a client that
// stops reading never keeps anyone else waiting for the lock; the functions
// that run under a lock take no ResponseWriter at all.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace lumivar::http {

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    // The plain-text error answer (the message and a line end, as
    // http::error writes it); header fields set before are kept.
    Response& error(std::string_view message, int code);
    // A JSON answer: Content-Type "application/json", the body as given.
    Response& json(int code, std::string text);
};

// Writes the answer: its header fields replace fields of the same name
// already set on w, then its status, then its body (if any).
Err send(ResponseWriter& w, const Response& answer);

}  // namespace lumivar::http
