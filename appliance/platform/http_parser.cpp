/*
 * Parses HTTP/1.x heads and decodes bodies from bytes the caller already holds, keeping just
 * enough state to resume on the next call. HeadParser::parse finds the blank line that ends the
 * head within the header limit. parseLines then checks the start line and collects the fields, and
 * decideFraming turns Connection, Content-Length and Transfer-Encoding into keep-alive and a
 * BodyFraming. BodyDecoder is reset with that framing and steps through its phases (data,
 * sizeLine, dataEnd, trailer, done) in decode, or lets the caller move payload itself through
 * directBytes and directRead.
 */
#include "platform/http_parser.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumivar::http::detail {

namespace {

// Accepts tab and every byte from space upward except DEL, so bytes above 0x7F pass while CR, LF,
// NUL and the other controls fail.
bool isFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The elements of a comma-separated list, empty ones skipped.
std::vector<std::string_view> listItems(std::string_view list) {
    std::vector<std::string_view> out;
    while (true) {
        // The last piece has no comma, so find gives npos and substr takes the rest before the
        // loop breaks; "gzip, ,chunked" gives "gzip" and "chunked", and ",," gives nothing.
        size_t comma = list.find(',');
        std::string_view item = trimOWS(list.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// "HTTP/1.0" or "HTTP/1.1" (any 1.x counts as 1.1); 0 otherwise.
int parseVersion(std::string_view v) {
    // Needs exactly eight bytes with one digit on each side of the dot, so "HTTP/1.10" and
    // "HTTP/1" give 0.
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return 0;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return 0;
    // Other majors give major*10+minor: "HTTP/2.0" gives 20, which callers refuse because 20/10 is
    // not 1.
    if (v[5] != '1') return (v[5] - '0') * 10 + (v[7] - '0');
    // Every minor digit past 0 collapses: "HTTP/1.9" gives 11.
    return v[7] == '0' ? 10 : 11;
}

bool parseDecimal(std::string_view s, uint64_t& out) {
    // At most eighteen digits keep out below 10^18, so the multiply never overflows uint64_t;
    // empty input is refused.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One header field line: name ":" OWS value OWS.
bool parseField(std::string_view line, std::string_view& name, std::string_view& value) {
    // The first colon splits, so "Host: a:80" gives name "Host" and value "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = line.substr(0, colon);
    if (!isToken(name)) return false;  // also refuses white space before the colon
    // An empty value passes, since all_of over nothing is true.
    value = trimOWS(line.substr(colon + 1));
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return isFieldValueChar(static_cast<unsigned char>(c)); });
}

}  // namespace

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127) return false;
        if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

// Compares whole items ignoring case: "Keep-Alive, Upgrade" holds "upgrade", but "closed" does not
// hold "close".
bool hasToken(std::string_view list, std::string_view token) {
    for (std::string_view item : listItems(list)) {
        if (equalsIgnoreCase(item, token)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------

void HeadParser::reset(bool response, size_t headerLimit, bool requestWasHead) {
    response_ = response;
    requestWasHead_ = requestWasHead;
    limit_ = headerLimit;
    scanned_ = 0;
    consumed_ = 0;
    error_ = {};
}

HeadParser::State HeadParser::fail(int status, std::string text) {
    error_ = FramingError{status, std::move(text)};
    return State::failed;
}

bool HeadParser::refuse(int status, std::string text) {
    fail(status, std::move(text));
    return false;
}

HeadParser::State HeadParser::parse(std::string_view data, MessageHead& head) {
    // Empty lines before a request line are ignored; they count against the
    // limit like the head itself.
    size_t start = 0;
    while (!response_ && start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') start += 2;
    std::string_view window = data.substr(0, std::min(data.size(), limit_));
    // Each call resumes three bytes before where the last one stopped, because a terminator may
    // straddle two calls' data. It never starts before start, so skipped empty lines are not taken
    // for the terminator.
    size_t from = std::max(start, scanned_ >= 3 ? scanned_ - 3 : size_t{0});
    size_t end = window.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
        scanned_ = window.size();
        // Waiting turns into 431 only once the data fills the limit; with a limit of 8192, 8192
        // bytes lacking CRLFCRLF fail.
        if (data.size() >= limit_) return fail(431, "header too large");
        return State::needMore;
    }
    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n", end is 23 and 27 bytes are consumed, including any
    // empty lines skipped before the request line.
    consumed_ = end + 4;
    head = MessageHead{};
    head.headBytes = consumed_;
    // Passes every line with its CRLF but not the final empty line; in the example that is "GET /
    // HTTP/1.1\r\nHost: a\r\n".
    if (!parseLines(data.substr(start, end + 2 - start), head)) return State::failed;
    if (!decideFraming(head)) return State::failed;
    return State::done;
}

bool HeadParser::parseLines(std::string_view text, MessageHead& head) {
    // The text always ends in CRLF, so every find for CRLF here succeeds.
    size_t eol = text.find("\r\n");
    std::string_view first = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    // Catches a lone CR or LF left in the first line after splitting on CRLF, and any NUL.
    if (first.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return refuse(400, "malformed request line");
    }
    if (response_) {
        size_t sp = first.find(' ');
        head.version = parseVersion(first.substr(0, sp));
        // The code is the three bytes after the first space; with no space it stays empty and
        // parseDecimal refuses it before sp+4 is read.
        std::string_view code = sp == std::string_view::npos ? std::string_view{} : first.substr(sp + 1, 3);
        uint64_t status = 0;
        // "HTTP/1.1 200" and "HTTP/1.1 404 Not Found" pass; "HTTP/1.1 2000 X" fails because the
        // byte after the code is not a space; the reason phrase is never checked.
        if (head.version / 10 != 1 || !parseDecimal(code, status) || code.size() != 3 || status < 100 ||
            (first.size() > sp + 4 && first[sp + 4] != ' ')) {
            return refuse(400, "malformed status line");
        }
        head.status = static_cast<int>(status);
    } else {
        size_t sp1 = first.find(' ');
        size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
        // Requires exactly two spaces: a third is refused, and "GET  / HTTP/1.1" leaves an empty
        // target, which is refused below.
        if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
            return refuse(400, "malformed request line");
        }
        head.method = std::string(first.substr(0, sp1));
        head.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        head.version = parseVersion(first.substr(sp2 + 1));
        bool targetOk = !head.target.empty() && std::none_of(head.target.begin(), head.target.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 32 || c == 127;
        });
        // An unreadable version gives 400; a readable one outside 1.x, such as HTTP/2.0 or
        // HTTP/0.9, gives 505.
        if (!isToken(head.method) || !targetOk || head.version == 0) {
            return refuse(400, "malformed request line");
        }
        if (head.version / 10 != 1) return refuse(505, "HTTP version not supported");
    }
    while (!text.empty()) {
        eol = text.find("\r\n");
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 2);
        std::string_view name, value;
        // A folded continuation line that starts with white space fails here, because its name is
        // not a token.
        if (!parseField(line, name, value)) return refuse(400, "malformed header field");
        head.fields.add(std::string(name), std::string(value));
    }
    return true;
}

bool HeadParser::decideFraming(MessageHead& head) {
    const bool http11 = head.version >= 11;
    std::string connection;
    // Values of every Connection field are joined, so a token in any of them counts.
    for (const auto& v : head.fields.values("Connection")) connection += v + ",";
    // HTTP/1.1 stays open unless "close" is present; HTTP/1.0 stays open only with "keep-alive"
    // and no "close".
    head.keepAlive =
        http11 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive") && !hasToken(connection, "close");

    std::optional<uint64_t> length;
    for (const auto& v : head.fields.values("Content-Length")) {
        // Every number in every Content-Length field must agree: "5, 5" gives 5, and "5, 6" is
        // refused.
        for (std::string_view item : listItems(v)) {
            uint64_t n = 0;
            if (!parseDecimal(item, n) || (length && *length != n)) {
                return refuse(400, "invalid Content-Length");
            }
            length = n;
        }
        // A field with no items is refused only if no earlier field gave a length.
        if (!length) return refuse(400, "invalid Content-Length");
    }
    head.contentLength = length;

    // Presence alone counts, so an empty Transfer-Encoding value still takes the paths below with
    // no codings.
    const bool hasTE = head.fields.has("Transfer-Encoding");
    std::vector<std::string> codings;
    for (const auto& v : head.fields.values("Transfer-Encoding")) {
        for (std::string_view item : listItems(v)) codings.emplace_back(item);
    }
    const bool lastChunked = !codings.empty() && equalsIgnoreCase(codings.back(), "chunked");
    const auto chunkedCount = std::count_if(codings.begin(), codings.end(),
                                            [](const std::string& c) { return equalsIgnoreCase(c, "chunked"); });

    if (response_) {
        // These statuses, and any answer to HEAD, carry no body whatever the fields say.
        if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304 || requestWasHead_) {
            head.framing = BodyFraming::none;
        } else if (hasTE) {
            // A response whose last coding is not chunked runs until close.
            head.chunked = lastChunked;
            head.framing = lastChunked ? BodyFraming::chunked : BodyFraming::untilClose;
            // Transfer-Encoding overrides Content-Length; a response that carries both, or whose
            // codings do not end in chunked, ends the connection's reuse.
            if (!lastChunked || length) head.keepAlive = false;
            head.contentLength.reset();
        } else if (length) {
            // "Content-Length: 0" means no body.
            head.framing = *length > 0 ? BodyFraming::length : BodyFraming::none;
            head.length = *length;
        } else {
            // With no framing fields the body runs until the peer closes, so the connection cannot
            // carry another message.
            head.framing = BodyFraming::untilClose;
            head.keepAlive = false;
        }
        return true;
    }

    if (hasTE) {
        // Anything but exactly one final "chunked" leaves the body's end to
        // guesswork, and a guess that differs from a peer's is request
        // smuggling: refuse it and close.
        if (!http11) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
        if (length) return refuse(400, "both Transfer-Encoding and Content-Length");
        if (!lastChunked || chunkedCount != 1) return refuse(400, "unsupported Transfer-Encoding");
        // Reached only when the single chunked is last, so "gzip, chunked" gets 501 here, while
        // "chunked, gzip" and "chunked, chunked" got 400 above.
        if (codings.size() != 1) return refuse(501, "unsupported transfer coding");
        head.chunked = true;
        head.framing = BodyFraming::chunked;
    } else if (length && *length > 0) {
        head.framing = BodyFraming::length;
        head.length = *length;
    }
    return true;
}

// ---------------------------------------------------------------------------

void BodyDecoder::reset(BodyFraming framing, uint64_t length, size_t trailerLimit) {
    framing_ = framing;
    trailerLimit_ = trailerLimit;
    trailerBytes_ = 0;
    error_ = {};
    remaining_ = 0;
    switch (framing) {
        // Both none and a zero length start in done, so decode returns done at once.
        case BodyFraming::none: state_ = Phase::done; break;
        case BodyFraming::length:
            remaining_ = length;
            state_ = length > 0 ? Phase::data : Phase::done;
            break;
        case BodyFraming::chunked: state_ = Phase::sizeLine; break;
        case BodyFraming::untilClose: state_ = Phase::data; break;
    }
}

BodyDecoder::State BodyDecoder::fail(int status, std::string text) {
    error_ = FramingError{status, std::move(text)};
    // Clearing the framing and ending the phase makes every later decode return failed, and keeps
    // endOfInput from treating the body as complete.
    framing_ = BodyFraming::none;
    state_ = Phase::done;
    return State::failed;
}

uint64_t BodyDecoder::directBytes() const {
    if (state_ != Phase::data) return 0;
    // untilClose has no known end, so the whole rest of the stream counts.
    return framing_ == BodyFraming::untilClose ? UINT64_MAX : remaining_;
}

void BodyDecoder::directRead(size_t n) {
    if (framing_ == BodyFraming::untilClose) return;
    // The subtraction is clamped, so reporting more bytes than remain cannot wrap.
    remaining_ -= std::min<uint64_t>(n, remaining_);
    // Chunk data must be followed by the CRLF that dataEnd checks; a fixed-length body is simply
    // complete.
    if (remaining_ == 0) state_ = framing_ == BodyFraming::chunked ? Phase::dataEnd : Phase::done;
}

BodyDecoder::State BodyDecoder::endOfInput() {
    // A decoder that failed earlier also reaches the final fail, which replaces its error.
    if (state_ == Phase::done && error_.text.empty()) return State::done;
    if (framing_ == BodyFraming::untilClose) {
        state_ = Phase::done;
        return State::done;
    }
    return fail(400, "connection closed in the middle of a message");
}

BodyDecoder::State BodyDecoder::sizeLine(std::string_view in, size_t& used) {
    // The CRLF must fall within kMaxChunkLine+2 bytes; 258 bytes without one fail instead of
    // waiting for more.
    size_t eol = in.substr(0, kMaxChunkLine + 2).find("\r\n");
    if (eol == std::string_view::npos) {
        if (in.size() >= kMaxChunkLine + 2) return fail(400, "chunk size line too long");
        return State::needMore;
    }
    std::string_view line = in.substr(0, eol);
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size() && hexDigit(line[i]) >= 0; ++i) {
        // Refusing once size reaches 2^59 keeps size*16+15 below 2^64; leading zeros cost nothing
        // beyond line length.
        if (size >> 59) return fail(400, "chunk size too large");
        size = size * 16 + static_cast<uint64_t>(hexDigit(line[i]));
    }
    std::string_view rest = trimOWS(line.substr(i));
    // Extensions after a leading ';' are only checked for legal bytes, never parsed: "1a;name=x"
    // gives size 26.
    bool restOk = rest.empty() || (rest.front() == ';' && std::all_of(rest.begin(), rest.end(), [](char c) {
                                       return isFieldValueChar(static_cast<unsigned char>(c));
                                   }));
    // i == 0 means no hex digit came first, as in ";x" or an empty line.
    if (i == 0 || !restOk) return fail(400, "malformed chunk size line");
    used = eol + 2;
    remaining_ = size;
    state_ = size > 0 ? Phase::data : Phase::trailer;
    return State::progress;
}

BodyDecoder::State BodyDecoder::trailerLine(std::string_view in, size_t& used) {
    // room is what the trailer budget still allows, counting each line with its CRLF; a limit of
    // 100 with 90 used leaves 10 bytes for the next line.
    size_t room = trailerLimit_ > trailerBytes_ ? trailerLimit_ - trailerBytes_ : 0;
    size_t eol = in.substr(0, room).find("\r\n");
    if (eol == std::string_view::npos) {
        // Once room is 0 this fails at once, whatever in holds.
        if (in.size() >= room) return fail(431, "request trailer too large");
        return State::needMore;
    }
    trailerBytes_ += eol + 2;
    used = eol + 2;
    if (eol == 0) {
        state_ = Phase::done;
        return State::done;
    }
    std::string_view name, value;
    // Trailer fields are validated and then dropped.
    if (!parseField(in.substr(0, eol), name, value)) return fail(400, "malformed trailer field");
    return State::progress;
}

BodyDecoder::State BodyDecoder::decode(std::string_view in, char* out, size_t outSize, size_t& consumed,
                                       size_t& produced) {
    consumed = 0;
    produced = 0;
    for (;;) {
        std::string_view rest = in.substr(consumed);
        size_t used = 0;
        State s = State::progress;
        switch (state_) {
            // A decoder ended by fail sits in done with its error text set, so it reports failed.
            case Phase::done: return error_.text.empty() ? State::done : State::failed;
            case Phase::data: {
                uint64_t want = framing_ == BodyFraming::untilClose ? UINT64_MAX : remaining_;
                // n is bounded by what the body or chunk still wants, the input left and the room
                // in out.
                size_t n = static_cast<size_t>(std::min<uint64_t>({want, rest.size(), outSize - produced}));
                if (n == 0)
                    return consumed > 0 || produced > 0 || outSize == produced ? State::progress : State::needMore;
                std::memcpy(out + produced, rest.data(), n);
                produced += n;
                used = n;
                // directRead updates remaining_ and moves to dataEnd or done, exactly as when the
                // caller reads the bytes itself.
                directRead(n);
                break;
            }
            case Phase::sizeLine: s = sizeLine(rest, used); break;
            case Phase::dataEnd:
                if (rest.size() < 2) {
                    s = State::needMore;
                } else if (rest.substr(0, 2) != "\r\n") {
                    s = fail(400, "malformed chunk");
                } else {
                    used = 2;
                    state_ = Phase::sizeLine;
                }
                break;
            case Phase::trailer: s = trailerLine(rest, used); break;
        }
        // used stays 0 on failure, so consumed covers only accepted bytes; on done it includes the
        // final framing bytes.
        consumed += used;
        if (s == State::failed) return s;
        if (s == State::done) return s;
        // needMore becomes progress when this call already moved bytes, so the caller uses those
        // before waiting.
        if (s == State::needMore) return consumed > 0 || produced > 0 ? State::progress : State::needMore;
    }
}

}  // namespace lumivar::http::detail
