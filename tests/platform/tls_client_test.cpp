/*
 * Runs parseResponse over whole byte strings with an 8-byte body cap. Each case either gives a
 * status and body or must be refused, marked by status 0.
 */
#include "platform/tls_client.hpp"

#include <gtest/gtest.h>

namespace {

using lumivar::tls::parseResponse;

TEST(TlsClientFraming, AnswersReadToTheEnd) {
    struct Case {
        std::string bytes;
        int status;  // 0: refused
        std::string body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}trailing", 200, "{}"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\nno", 401, "no"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1;x=y\r\n \r\n0\r\n\r\n", 200, "{} "},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}", 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789", 0, ""},  // over the 8-byte cap
        {"HTTP/1.1 200 OK\r\n\r\n12345678", 200, "12345678"},
        {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
        {"SSH-2.0-x\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 0, ""},
    };
    for (const auto& c : cases) {
        // With the cap at 8, a declared length of 9 is refused, but 8 bytes without framing are
        // accepted. Bytes beyond Content-Length are ignored, and a chunk extension such as ";x=y"
        // is skipped.
        auto r = parseResponse(c.bytes, 8);
        if (c.status == 0) {
            EXPECT_FALSE(r.ok()) << c.bytes;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
}

}  // namespace
