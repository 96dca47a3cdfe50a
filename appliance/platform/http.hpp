// Plain HTTP types that every package's handlers see. The server, client and
// reverse proxy behind them live in the platform's own sources; nothing here
// includes a networking header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    // The first value of the field, or "" when absent.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    // Replaces every field of that name by one field.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void erase(std::string_view name);
    void clear() { fields_.clear(); }
    bool empty() const { return fields_.empty(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Where a handler reads a request body from. read returns 0 at the end.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

// errno value carried by the error of readBody when the cap is exceeded.
inline constexpr int kBodyTooLarge = 27;  // EFBIG

struct Request {
    std::string method;                // "GET", "PUT", ...
    std::string target;                // the request target as it arrived ("/api/x?y=1")
    std::string path;                  // the percent-decoded path of the target
    std::string rawQuery;              // the query without "?", still encoded
    Headers headers;                   // every field, "Host" included
    int versionMinor = 1;              // HTTP/1.x
    bool tls = false;                  // arrived over TLS
    std::string localAddress;          // "ip:port" for TCP, the socket path for Unix sockets
    std::string remoteAddress;         // "ip:port" for TCP, "@" for Unix sockets
    int64_t contentLength = -1;        // 0 without a body, -1 when chunked
    std::shared_ptr<BodySource> body;  // empty for requests without a body

    std::string host() const { return headers.get("Host"); }
    // The authority the request is addressed to: the target's own when the
    // target is in absolute form ("http://host:port/path"), which takes
    // precedence over the Host header; else the Host header.
    std::string authority() const;

    // Reads the whole body through a byte cap. A body longer than cap fails
    // with an error whose sysErrno() is kBodyTooLarge; other read failures
    // (time-outs, a closed connection) fail with their own error. A request
    // without a body yields "". The body can be read once.
    Result<std::string> readBody(size_t cap);
};

// What a handler answers through. Header fields set after writeHeader (or
// the first write) are not sent. Without an explicit status the first write
// sends 200. A handler that writes nothing sends its status (200 if none)
// with an empty body.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    virtual void writeHeader(int status) = 0;
    virtual Err write(std::string_view data) = 0;
    // Sends what has been written so far (switches to a streamed answer).
    virtual Err flush() = 0;
    // Deadline for the writes that follow, from now; zero removes it. False
    // when no writer in the chain can do it (wrappers forward through
    // unwrap by default).
    virtual bool setWriteTimeout(Duration d) {
        ResponseWriter* inner = unwrap();
        return inner ? inner->setWriteTimeout(d) : false;
    }
    // The writer this one wraps, if any.
    virtual ResponseWriter* unwrap() { return nullptr; }
    // Abandons the answer: the connection is closed without completing it,
    // so the client sees a broken answer rather than a short one that looks
    // whole (a relay whose source failed half-way uses this). Wrappers that
    // implement unwrap get this for free.
    virtual void abort() {
        if (ResponseWriter* inner = unwrap()) inner->abort();
    }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: the message and a line end, Content-Type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", status.
void error(ResponseWriter& w, std::string_view message, int status);

// Writes the body of an answer that is complete once written. The write fails
// only when the connection is gone (or the answer was abandoned); the server
// has then closed it and there is nobody left to tell, so the error ends
// here. Handlers that stream check each write themselves.
void writeBody(ResponseWriter& w, std::string_view body);

// Writes a JSON answer: Content-Type "application/json", status, body as given.
void writeJSON(ResponseWriter& w, int status, std::string_view body);

// Percent-decoding of a path; false when an escape is malformed.
bool unescapePath(std::string_view raw, std::string& out);

// The value of one key of an encoded query ("a=1&b=2"), decoded; "" if absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Standard reason phrase for a status ("Not Found").
std::string_view statusText(int status);

}  // namespace lumivar::http
