// HTTP/1.1 message framing over bytes already received, with no I/O: the
// request or status line and header fields of a head, then the body as its
// framing gives it (Content-Length, chunked with size lines and trailer, or
// until the connection closes). Every element that arrives before its end is
// bounded: the head and the trailer by the header limit, a chunk-size line
// with its extensions by kMaxChunkLine. So a connection never needs to keep
// more than the header limit of unparsed bytes, whatever a peer sends.
// Failures carry the status a server answers with (400, 431, 501); the
// connection must close after any of them. Internal to appliance/platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace lumivar::http::detail {

// A chunk-size line with its extensions, without its CRLF. Extensions carry
// nothing this system uses.
inline constexpr size_t kMaxChunkLine = 256;

struct FramingError {
    int status = 400;  // what a server answers: 400, 431 or 501
    std::string text;  // "chunk size line too long"
};

enum class BodyFraming { none, length, chunked, untilClose };

// The head of a message.
struct MessageHead {
    std::string method;  // requests
    std::string target;  // requests
    int status = 0;      // responses
    int version = 11;    // 10 or 11
    Headers fields;
    bool keepAlive = true;
    std::optional<uint64_t> contentLength;
    bool chunked = false;
    BodyFraming framing = BodyFraming::none;
    uint64_t length = 0;   // body length for BodyFraming::length
    size_t headBytes = 0;  // bytes the head took, its final empty line included
};

// Finds and parses one head at the start of the unparsed bytes. Keeps the
// scan position between calls, so feeding a head a byte at a time costs
// linear time. reset() before each new message.
class HeadParser {
public:
    enum class State { needMore, done, failed };
    // response: parse a status line; requestWasHead: the answer to a HEAD
    // request has no body whatever its fields say.
    void reset(bool response, size_t headerLimit, bool requestWasHead = false);
    // data: every unparsed byte so far (a prefix of it was given before).
    // On done, consumed() bytes of data are the head.
    State parse(std::string_view data, MessageHead& head);
    size_t consumed() const { return consumed_; }
    const FramingError& error() const { return error_; }

private:
    State fail(int status, std::string text);
    bool refuse(int status, std::string text);
    bool parseLines(std::string_view text, MessageHead& head);
    bool decideFraming(MessageHead& head);

    bool response_ = false;
    bool requestWasHead_ = false;
    size_t limit_ = 8192;
    size_t scanned_ = 0;
    size_t consumed_ = 0;
    FramingError error_;
};

// Decodes a body from the unparsed bytes after its head.
class BodyDecoder {
public:
    enum class State { progress, needMore, done, failed };
    // trailerLimit: bytes the trailer of a chunked body may take (the header
    // limit less what the head took).
    void reset(BodyFraming framing, uint64_t length, size_t trailerLimit);
    // Moves body bytes from in to out: consumed bytes of in were used,
    // produced bytes of out were written. progress when anything moved (or
    // out has no room), needMore when nothing can move without more input,
    // done at the end of the body (consumed may be > 0 then).
    State decode(std::string_view in, char* out, size_t outSize, size_t& consumed, size_t& produced);
    // Body bytes that may be read from the socket straight into the caller's
    // buffer now (inside a chunk's data or a fixed-length body), 0 when the
    // next bytes are framing.
    uint64_t directBytes() const;
    // Accounts n bytes read that way.
    void directRead(size_t n);
    // The peer closed: done for a body that runs until close, else failed.
    State endOfInput();
    bool done() const { return state_ == Phase::done; }
    const FramingError& error() const { return error_; }

private:
    enum class Phase { data, sizeLine, dataEnd, trailer, done };
    State fail(int status, std::string text);
    State sizeLine(std::string_view in, size_t& used);
    State trailerLine(std::string_view in, size_t& used);

    BodyFraming framing_ = BodyFraming::none;
    Phase state_ = Phase::done;
    uint64_t remaining_ = 0;
    size_t trailerLimit_ = 0;
    size_t trailerBytes_ = 0;
    FramingError error_;
};

// An HTTP token, as a method or a header field name must be: visible ASCII
// without separators, at least one character.
bool isToken(std::string_view s);

// Whether a comma-separated field value holds the token (ignoring case).
bool hasToken(std::string_view list, std::string_view token);

}  // namespace lumivar::http::detail
