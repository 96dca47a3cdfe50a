// The camera settings' checks and normalisation, the private-request rule
// and the checks of the stream addresses the console hands out.
#include <gtest/gtest.h>

#include "camera/settings.hpp"
#include "support/http_recorder.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::camera;

// Sixty-four hex characters, the length of a SHA-256 fingerprint written in hex, used as a
// well-formed fingerprint value.
const std::string kPin(64, 'a');

// validate takes the settings by reference and rewrites them in place, so each case copies its
// input and then checks the normalised console and fingerprint; an expected error must match the
// message exactly.
TEST(CameraSettings, ValidateNormalisesOrRefusesWithFirstFailure) {
    struct Case {
        protectSettings in;
        std::string error;  // empty: accepted
        std::string console;
        std::string fingerprint;
    };
    const std::string colons = "AA:BB:" + std::string(60, 'C');
    // Accepted consoles are trimmed, lowercased and lose a trailing slash, while an explicit :443
    // is kept. The fingerprint "AA:BB:" plus 60 C's becomes "aabb" plus 60 c's: colons dropped, 64
    // lowercase hex digits. Only 10.x, 172.16–31.x, 192.168.x and host names pass the private
    // check, so 172.32, loopback and fd00::1 are refused. An empty fingerprint stays empty, while
    // a blank key, a key with a line break or a 4097-character key is refused.
    const Case cases[] = {
        {{" https://Console.LAN/ ", "", "k"}, "", "https://console.lan", ""},
        {{"https://192.168.1.2:443", colons, "k"}, "", "https://192.168.1.2:443", "aabb" + std::string(60, 'c')},
        {{"https://10.0.0.9", "", "k"}, "", "https://10.0.0.9", ""},
        {{"https://172.31.0.1", "", "k"}, "", "https://172.31.0.1", ""},
        {{"http://192.168.1.2", "", "k"}, "enter the console HTTPS address without a path"},
        {{"https://192.168.1.2/proxy", "", "k"}, "enter the console HTTPS address without a path"},
        {{"https://u@192.168.1.2", "", "k"}, "enter the console HTTPS address without a path"},
        {{"https://192.168.1.2?x=1", "", "k"}, "enter the console HTTPS address without a path"},
        {{"https://", "", "k"}, "enter the console HTTPS address without a path"},
        {{"https://c.lan/" + std::string(500, 'a'), "", "k"}, "enter the console HTTPS address without a path"},
        {{"https://192.168.1.2:8443", "", "k"}, "use the console HTTPS port 443"},
        {{"https://8.8.8.8", "", "k"}, "choose a private LAN console"},
        {{"https://172.32.0.1", "", "k"}, "choose a private LAN console"},
        {{"https://127.0.0.1", "", "k"}, "choose a private LAN console"},
        {{"https://[fd00::1]", "", "k"}, "choose a private LAN console"},
        {{"https://c.lan", "abc", "k"}, "enter the console certificate SHA-256 fingerprint"},
        {{"https://c.lan", std::string(64, 'g'), "k"}, "enter the console certificate SHA-256 fingerprint"},
        {{"https://c.lan", "", "  "}, "enter the read-only Protect integration key"},
        {{"https://c.lan", "", "a\nb"}, "enter the read-only Protect integration key"},
        {{"https://c.lan", "", std::string(4097, 'k')}, "enter the read-only Protect integration key"},
    };
    for (const auto& c : cases) {
        protectSettings s = c.in;
        Err e = validate(s);
        if (c.error.empty()) {
            ASSERT_FALSE(e) << c.in.console << ": " << e->message();
            EXPECT_EQ(s.console, c.console);
            EXPECT_EQ(s.fingerprint, c.fingerprint);
        } else {
            ASSERT_TRUE(e) << c.in.console;
            EXPECT_EQ(e->message(), c.error) << c.in.console;
        }
    }
}

// The reply reports "configured":true in place of the key, while the file form stores the key;
// both keep the field order console, fingerprint, then key or configured, and the file form
// decodes back to equal settings.
TEST(CameraSettings, ReplyNeverCarriesTheKeyAndFileKeepsOrder) {
    protectSettings s{"https://c.lan", kPin, "secret-key"};
    EXPECT_EQ(encodeSettingsReply(s),
              R"({"console":"https://c.lan","fingerprint":")" + kPin + R"(","configured":true})");
    EXPECT_EQ(encodeSettingsFile(s),
              R"({"console":"https://c.lan","fingerprint":")" + kPin + R"(","key":"secret-key"})");
    auto back = decodeSettings(encodeSettingsFile(s), false);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    // With false as the second argument, decoding refuses a non-string key, a non-object root and
    // trailing text; with true it accepts the key named in another case, ignores unknown fields
    // and stops after the first object.
    EXPECT_FALSE(decodeSettings(R"({"key":5})", false).ok());
    EXPECT_FALSE(decodeSettings("[]", false).ok());
    EXPECT_FALSE(decodeSettings(R"({"key":"a"} trailing)", false).ok());
    auto leading = decodeSettings(R"({"KEY":"a","other":1} trailing)", true);
    ASSERT_TRUE(leading.ok());
    EXPECT_EQ(leading->key, "a");
}

// TLS alone is enough whatever the peer and Host. Without TLS, both the peer address and the Host
// header must be loopback, with or without a port, and localhost matches in any case. An
// unparsable peer such as "@" is refused.
TEST(CameraSettings, LocalSecretRequestNeedsTLSOrLoopbackPeerAndHost) {
    struct Case {
        bool tls;
        std::string peer, host;
        bool want;
    };
    const Case cases[] = {
        {true, "192.168.1.9:5000", "desk.lan", true},
        {false, "127.0.0.1:5000", "localhost:8080", true},
        {false, "127.0.0.1:5000", "LocalHost", true},
        {false, "127.0.0.1:5000", "127.0.0.1:8080", true},
        {false, "[::1]:5000", "[::1]:8080", true},
        {false, "127.0.0.1:5000", "desk.lan:8080", false},
        {false, "192.168.1.9:5000", "localhost:8080", false},
        {false, "@", "localhost", false},
    };
    for (const auto& c : cases) {
        // The request is built first, and tls and remoteAddress are set afterwards so that only
        // the transport and the peer vary between cases.
        auto r = support::makeRequest("GET", "/api/protect/live", {{"Host", c.host}});
        r.tls = c.tls;
        r.remoteAddress = c.peer;
        EXPECT_EQ(localSecretRequest(r), c.want) << c.peer << " " << c.host;
    }
}

// Stream addresses must be rtsps on the console's own host, with port 7441 or none and a path.
// Credentials, spaces, a fragment or a bad percent escape are refused, and refusals carry
// kErrCameraVideo. The enableSrtp parameter is dropped in any case and with any value, and the
// rest of the query is sorted by name, so z=1&a=2 becomes a=2&z=1 and an emptied query leaves no
// '?'.
TEST(CameraSettings, StreamAndControlAddressesStayOnTheConsole) {
    const protectSettings s{"https://192.168.1.2", "", "k"};
    struct Case {
        std::string in;
        std::string want;  // empty: refused
    };
    const Case streams[] = {
        {"rtsps://192.168.1.2:7441/abc?enableSrtp", "rtsps://192.168.1.2:7441/abc"},
        {"rtsps://192.168.1.2/abc?z=1&ENABLESRTP=x&a=2", "rtsps://192.168.1.2/abc?a=2&z=1"},
        {"rtsps://192.168.1.3:7441/abc", ""},
        {"rtsp://192.168.1.2:7441/abc", ""},
        {"rtsps://192.168.1.2:554/abc", ""},
        {"rtsps://192.168.1.2:7441", ""},
        {"rtsps://u:p@192.168.1.2:7441/abc", ""},
        {"rtsps://192.168.1.2:7441/a b", ""},
        {"rtsps://192.168.1.2:7441/abc#f", ""},
        {"rtsps://192.168.1.2:7441/abc?a=%zz", ""},
    };
    for (const auto& c : streams) {
        auto u = protectStreamURL(c.in, s);
        EXPECT_EQ(u.ok() ? *u : "", c.want) << c.in;
        if (!u.ok()) {
            EXPECT_EQ(u.error().message(), kErrCameraVideo);
        }
    }
    // The base path ends in '/' and carries a query, so a relative control such as trackID=0 goes
    // after the path and before "?x=1".
    const std::string base = "rtsps://192.168.1.2:7441/abc/?x=1";
    // An empty control or "*" gives the base itself, and an absolute rtsps address on the console
    // is kept as written. Other hosts, absolute paths, embedded queries and spaces are refused.
    const Case controls[] = {
        {"", "rtsps://192.168.1.2:7441/abc/?x=1"},
        {"*", "rtsps://192.168.1.2:7441/abc/?x=1"},
        {"trackID=0", "rtsps://192.168.1.2:7441/abc/trackID=0?x=1"},
        {"rtsps://192.168.1.2:7441/other", "rtsps://192.168.1.2:7441/other"},
        {"rtsps://evil.lan:7441/other", ""},
        {"/abs", ""},
        {"a?b", ""},
        {"a b", ""},
    };
    for (const auto& c : controls) {
        auto u = protectControlURL(c.in, base, s);
        EXPECT_EQ(u.ok() ? *u : "", c.want) << c.in;
    }
}

}  // namespace
