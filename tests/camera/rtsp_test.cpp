// Reading RTSP messages off the connection's bytes, composing requests and
// the SETUP answer's checks.
#include <gtest/gtest.h>

#include "camera/rtsp.hpp"
#include "camera/settings.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::camera;

// Builds a byte string from integer values, each narrowed to char, so cases can carry zero bytes
// that a string literal passed as const char* would end at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

// Each case lands in one of three outcomes: a complete message with the count of bytes it used, an
// ok result without a message when more input is needed, or an error carrying kErrCameraVideo.
TEST(RTSPRead, MessagesPartialInputAndRefusals) {
    enum Outcome { whole, more, refused };
    struct Case {
        std::string name;
        std::string input;
        Outcome outcome;
        size_t consumed = 0;
    };
    // Content-Length 3 covers exactly "v=0", so text appended after it is left unread, and
    // dropping the last byte makes the reader ask for more.
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nv=0";
    // An interleaved frame is '$', a channel byte and a two-byte length: 0,2 gives two payload
    // bytes, so 4 + 2 = 6 bytes are consumed and the trailing 9 is left. A zero length is refused,
    // "CSeq" and "cseq" count as a repeated header, and over-long heads are refused before any
    // blank line arrives.
    const Case cases[] = {
        {"interleaved", bytes({'$', 0, 0, 2, 7, 8, 9}), whole, 6},
        {"interleaved header cut", bytes({'$', 0, 0}), more},
        {"interleaved payload cut", bytes({'$', 1, 0, 4, 1, 2}), more},
        {"interleaved empty", bytes({'$', 0, 0, 0}), refused},
        {"answer with body", ok + "extra", whole, ok.size()},
        {"answer body cut", ok.substr(0, ok.size() - 1), more},
        {"answer head cut", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n", more},
        {"bare line feed", "RTSP/1.0 200 OK\nCSeq: 2\r\n\r\n", refused},
        {"other protocol", "HTTP/1.1 200 OK\r\n\r\n", refused},
        {"status not a number", "RTSP/1.0 OK\r\n\r\n", refused},
        {"single field", "RTSP/1.0\r\n\r\n", refused},
        {"header without colon", "RTSP/1.0 200 OK\r\nCSeq 2\r\n\r\n", refused},
        {"repeated header", "RTSP/1.0 200 OK\r\nCSeq: 2\r\ncseq: 3\r\n\r\n", refused},
        {"body too long", "RTSP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n", refused},
        {"negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", refused},
        {"head too long", "RTSP/1.0 200 OK\r\nX: " + std::string(32768, 'a'), refused},
        {"head too long unfinished line", "RTSP/1.0 200 OK\r\n" + std::string(40000, 'a'), refused},
    };
    for (const auto& c : cases) {
        auto r = readProtectRTSP(c.input);
        switch (c.outcome) {
            case whole:
                ASSERT_TRUE(r.ok() && r->has_value()) << c.name;
                EXPECT_EQ((*r)->consumed, c.consumed) << c.name;
                break;
            case more:
                ASSERT_TRUE(r.ok()) << c.name;
                EXPECT_FALSE(r->has_value()) << c.name;
                break;
            case refused:
                ASSERT_FALSE(r.ok()) << c.name;
                EXPECT_EQ(r.error().message(), kErrCameraVideo) << c.name;
                break;
        }
    }
    // Looking up "cseq" finds the field written "CSeq", so header names match without regard to
    // case.
    auto answer = readProtectRTSP(ok);
    ASSERT_TRUE(answer.ok() && answer->has_value());
    const rtspMessage& m = (*answer)->message;
    EXPECT_FALSE(m.interleaved);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("cseq"), "2");
    EXPECT_EQ(m.body, "v=0");
    // Channel 1 with length 2 yields the payload bytes 7 and 8.
    auto packet = readProtectRTSP(bytes({'$', 1, 0, 2, 7, 8}));
    ASSERT_TRUE(packet.ok() && packet->has_value());
    EXPECT_TRUE((*packet)->message.interleaved);
    EXPECT_EQ((*packet)->message.channel, 1);
    EXPECT_EQ((*packet)->message.payload, bytes({7, 8}));
}

// Expected layout: request line, CSeq, a fixed User-Agent, Session only when an id is given, then
// the caller's headers in order, and a blank line.
TEST(RTSPRequest, ComposedWithSequenceAgentSessionAndHeaders) {
    EXPECT_EQ(composeRTSPRequest("DESCRIBE", "rtsps://c:7441/a", 1, "", {{"Accept", "application/sdp"}}),
              "DESCRIBE rtsps://c:7441/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Lumivar\r\n"
              "Accept: application/sdp\r\n\r\n");
    EXPECT_EQ(composeRTSPRequest("OPTIONS", "rtsps://c:7441/a", 7, "s1", {}),
              "OPTIONS rtsps://c:7441/a RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: Lumivar\r\nSession: s1\r\n\r\n");
}

// Keep-alive is half the timeout, capped at 20, and 20 when there is no timeout: 60 gives 30,
// capped to 20; 39 gives 19; 4 gives 2. A timeout of 3 or a non-number is refused. The timeout
// name matches in any case and may follow a space.
TEST(RTSPRequest, SessionHeaderGivesIDAndKeepAlive) {
    struct Case {
        std::string header;
        std::string id;  // empty: refused
        int keepAlive = 0;
    };
    const Case cases[] = {
        {"abc123", "abc123", 20},
        {"abc;timeout=60", "abc", 20},
        {"abc; Timeout=10", "abc", 5},
        {"abc;timeout=39", "abc", 19},
        {"abc;timeout=4", "abc", 2},
        {"abc;timeout=3", ""},
        {"abc;timeout=x", ""},
        {"a b", ""},
        {"", ""},
        {std::string(257, 'a'), ""},
    };
    for (const auto& c : cases) {
        auto h = parseSessionHeader(c.header);
        if (c.id.empty()) {
            EXPECT_FALSE(h.ok()) << c.header;
            continue;
        }
        ASSERT_TRUE(h.ok()) << c.header;
        EXPECT_EQ(h->id, c.id);
        EXPECT_EQ(h->keepAliveSeconds, c.keepAlive) << c.header;
    }
    // Only TCP interleaved on channels 0-1 passes; letter case, spaces and extra parameters do not
    // matter, while UDP client ports or other channel pairs are refused.
    EXPECT_TRUE(transportAccepted("RTP/AVP/TCP; unicast; interleaved=0-1"));
    EXPECT_TRUE(transportAccepted("rtp/avp/tcp;interleaved=0-1;ssrc=1"));
    EXPECT_FALSE(transportAccepted("RTP/AVP;unicast;client_port=0-1"));
    EXPECT_FALSE(transportAccepted("RTP/AVP/TCP;unicast;interleaved=2-3"));
    EXPECT_FALSE(transportAccepted("RTP/AVP/TCP;unicast;interleaved=0-10"));
}

}  // namespace
