// The request framing parser on exact bytes: how each kind of head frames
// its body, which framings are refused with which status, and the bounds on
// chunk-size lines and trailers.
#include <gtest/gtest.h>

#include <string>

#include "platform/http_parser.hpp"

namespace lumivar::http::detail {
namespace {

// Holds the outcome of parsing one request. The head and body are filled in only as far as parsing
// got; at most one of a nonzero status and needMore is set, and neither is set when the body
// decoder reported done.
struct Parsed {
    int status = 0;  // of a failure; 0 when the head and body parsed
    bool needMore = false;
    MessageHead head;
    std::string body;
};

// Parses one request from text, feeding the body decoder the rest.
Parsed parse(const std::string& text, size_t headerLimit = 8192) {
    Parsed p;
    HeadParser hp;
    // The first argument is false for requests: the response test passes true, and that call then
    // parses status lines.
    hp.reset(false, headerLimit);
    auto s = hp.parse(text, p.head);
    // A head that fails or runs out of input returns before any body decoding, so the body stays
    // empty in those cases.
    if (s == HeadParser::State::failed) {
        p.status = hp.error().status;
        return p;
    }
    if (s == HeadParser::State::needMore) {
        p.needMore = true;
        return p;
    }
    BodyDecoder d;
    // The body decoder gets the header budget left after the head, so trailers share the header
    // limit. With the default 8192 and a 60-byte head, a trailer may use 8132 bytes.
    d.reset(p.head.framing, p.head.length, headerLimit - p.head.headBytes);
    // Only the bytes after the head go to the decoder; bytes after the body (pipelined data) stay
    // in rest.
    std::string rest = text.substr(hp.consumed());
    // Output goes through a 64-byte buffer, so a longer body needs several decode calls, each
    // appended in turn.
    char out[64];
    for (;;) {
        size_t consumed = 0, produced = 0;
        auto b = d.decode(rest, out, sizeof out, consumed, produced);
        // Consumed input is erased so the next decode call starts at the first unread byte.
        rest.erase(0, consumed);
        p.body.append(out, produced);
        if (b == BodyDecoder::State::failed) {
            p.status = d.error().status;
            return p;
        }
        // Done ends the parse even if rest still holds bytes. For "Content-Length: 3" followed by
        // "abcdef", the body is "abc" and "def" is left over.
        if (b == BodyDecoder::State::done) return p;
        // Any state other than failed, done or needMore goes round the loop for another decode
        // call.
        if (b == BodyDecoder::State::needMore) {
            p.needMore = true;
            return p;
        }
    }
}

// The head has no blank line, so each case adds its own framing fields and the closing CRLF CRLF.
const std::string kPost = "POST /x HTTP/1.1\r\nHost: h\r\n";

// Only a coding list that ends in one chunked frames a body; "Chunked" shows the name is matched
// without case. A list ending in chunked after an unsupported coding gets 501, not 400.
TEST(RequestFraming, TransferEncodingMustEndInOneChunked) {
    struct Case {
        const char* encoding;
        int status;
    } cases[] = {
        {"chunked", 0}, {"Chunked", 0}, {"chunked, identity", 400}, {"identity", 400},
        {"gzip", 400},  {"", 400},      {"chunked, chunked", 400},  {"gzip, chunked", 501},
    };
    // Every case carries the same chunked body; only accepted codings check that it decodes to
    // "hello".
    for (const auto& c : cases) {
        Parsed p = parse(kPost + "Transfer-Encoding: " + c.encoding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(p.status, c.status) << c.encoding;
        if (c.status == 0) {
            EXPECT_EQ(p.body, "hello") << c.encoding;
        }
    }
    // Two fields make one list, so the last coding is the second field's.
    EXPECT_EQ(parse(kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n").status, 400);
    // Transfer-Encoding together with Content-Length is refused outright, as is chunked on an
    // HTTP/1.0 request.
    EXPECT_EQ(parse(kPost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n").status, 400);
    EXPECT_EQ(parse("POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n").status, 400);
}

// A Content-Length list of equal values ("3, 3") counts as 3. Two fields with different values are
// refused, as are a name with a space, a space before the colon, a folded line and a control byte
// in a value. Blank lines before the request line are skipped.
TEST(RequestFraming, ContentLengthAndHeadSyntax) {
    struct Case {
        std::string request;
        int status;
        const char* body;
    } cases[] = {
        {kPost + "Content-Length: 3\r\n\r\nabcdef", 0, "abc"},
        {kPost + "Content-Length: 3, 3\r\n\r\nabc", 0, "abc"},
        {kPost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, ""},
        {kPost + "Content-Length: -1\r\n\r\n", 400, ""},
        {kPost + "Content-Length: 1e3\r\n\r\n", 400, ""},
        {kPost + "Content-Length:\r\n\r\n", 400, ""},
        {kPost + "Bad Name: x\r\n\r\n", 400, ""},
        {kPost + "Name : x\r\n\r\n", 400, ""},
        {kPost + " folded\r\n\r\n", 400, ""},
        {kPost + "X: a\x01"
                 "b\r\n\r\n",
         400, ""},
        {"GET /x HTTP/2.0\r\nHost: h\r\n\r\n", 505, ""},
        {"GET  /x HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
        {"G(T /x HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
        {"\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n", 0, ""},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.request);
        EXPECT_EQ(p.status, c.status) << c.request;
        EXPECT_EQ(p.body, c.body) << c.request;
    }
}

// "A" is the hex size 10 for "0123456789". Chunk extensions and the trailer field do not reach the
// body, and "NEXT" after the trailer is left unread.
TEST(RequestFraming, ChunkedBodyWithExtensionsAndTrailer) {
    Parsed p = parse(kPost +
                     "Transfer-Encoding: chunked\r\n\r\n3;a=b;c=\"d\"\r\nabc\r\nA\r\n0123456789\r\n"
                     "0\r\nX-T: 1\r\n\r\nNEXT");
    EXPECT_EQ(p.status, 0);
    EXPECT_FALSE(p.needMore);
    EXPECT_EQ(p.body, "abc0123456789");
    // A chunk whose data is not followed by CRLF, and a size that is not hex.
    EXPECT_EQ(parse(kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n").status, 400);
    EXPECT_EQ(parse(kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n").status, 400);
    EXPECT_EQ(parse(kPost + "Transfer-Encoding: chunked\r\n\r\n" + std::string(20, 'f') + "\r\n").status, 400);
}

// Each within case is exactly at its limit. For the trailer, the head plus "0\r\n" and "X: " add 6
// bytes, so the within text is 8192 - 10 + 6 = 8188 bytes and the over text is 8198 bytes, past
// the 8192 limit.
TEST(RequestFraming, UnendedElementsFailAtTheirLimitNotLater) {
    const std::string chunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
    // Each element just within its limit still waits for more; one byte more
    // fails, so nothing needs buffering beyond the limit.
    struct Case {
        const char* what;
        std::string within;
        std::string over;
        int status;
    } cases[] = {
        {"extension", chunked + "1;" + std::string(kMaxChunkLine - 2, 'a'),
         chunked + "1;" + std::string(kMaxChunkLine + 1, 'a'), 400},
        {"size digits", chunked + std::string(kMaxChunkLine, '0'), chunked + std::string(kMaxChunkLine + 2, '0'), 400},
        {"trailer", chunked + "0\r\nX: " + std::string(8192 - chunked.size() - 10, 'a'),
         chunked + "0\r\nX: " + std::string(8192 - chunked.size(), 'a'), 431},
        {"header", kPost + "X: " + std::string(8000, 'a'), kPost + "X: " + std::string(8200, 'a'), 431},
    };
    for (const auto& c : cases) {
        Parsed in = parse(c.within);
        EXPECT_TRUE(in.needMore) << c.what;
        EXPECT_EQ(in.status, 0) << c.what;
        EXPECT_EQ(parse(c.over).status, c.status) << c.what;
    }
}

// The third reset argument marks a response to HEAD, which has no body whatever its
// Content-Length.
TEST(ResponseFraming, BodyEndsByStatusLengthChunkedOrClose) {
    auto frame = [](const std::string& text, bool head = false) {
        HeadParser hp;
        hp.reset(true, 1 << 20, head);
        MessageHead h;
        EXPECT_EQ(hp.parse(text, h), HeadParser::State::done) << text;
        return h;
    };
    // A 204 response has no body even when it declares a length.
    EXPECT_EQ(frame("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n").framing, BodyFraming::none);
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true).framing, BodyFraming::none);
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n").framing, BodyFraming::length);
    // Unlike a request, a response may carry gzip before chunked and is still framed by chunks.
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n").framing, BodyFraming::chunked);
    // A response whose codings do not end in chunked runs until the connection closes, so that
    // connection cannot be kept alive.
    MessageHead untilClose = frame("HTTP/1.1 200\r\nTransfer-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(untilClose.framing, BodyFraming::untilClose);
    EXPECT_FALSE(untilClose.keepAlive);
    // HTTP/1.0 closes by default and is kept alive only with an explicit Connection: keep-alive.
    EXPECT_FALSE(frame("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n").keepAlive);
    EXPECT_TRUE(frame("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n").keepAlive);
}

}  // namespace
}  // namespace lumivar::http::detail
