// The video track from SDP, RTP depacketising into access units, codec
// strings, frame times and the browser stream's records.
#include <gtest/gtest.h>

#include <vector>

#include "camera/media.hpp"
#include "camera/settings.hpp"
#include "platform/base64.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::camera;

// Packs small integers into a byte string, each reduced to one byte through char.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

// The 4-byte Annex B start code expected in front of every unit.
const std::string kSC = bytes({0, 0, 0, 1});
// H.264: SPS (baseline 3.0), PPS, IDR slice, non-IDR slice.
const std::string kSPS = bytes({0x67, 0x42, 0xc0, 0x1e, 0xd9});
// The first byte of each is the NAL header: 0x67 is type 7 (SPS), 0x68 type 8 (PPS), 0x65 type 5
// (IDR) and 0x41 type 1.
const std::string kPPS = bytes({0x68, 0xce, 0x3c, 0x80});
const std::string kIDR = bytes({0x65, 0x88, 0x84, 0x00, 0x33});
const std::string kSlice = bytes({0x41, 0x9a, 0x22, 0x11});
// H.265 SPS (Main, level 93, constraint bytes 90 00 00 00 00 00) with an
// emulation-prevention byte inside the compatibility flags.
const std::string kSPS265 =
    bytes({0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5d, 0xa0});
// H.265 keeps the type in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS)
// and 0x44 gives 34 (PPS).
const std::string kVPS265 = bytes({0x40, 0x01, 0x0c, 0x01});
const std::string kPPS265 = bytes({0x44, 0x01, 0xc1, 0x72});
const std::string kIDR265 = bytes({0x26, 0x01, 0xaf, 0x05, 0x10});  // type 19
const std::string kTrail265 = bytes({0x02, 0x01, 0xd0, 0x09});      // type 1

// Strips the base64 '=' padding: 5 bytes encode to 8 characters ending in one '=', which is
// removed.
std::string unpadded(const std::string& s) {
    std::string b = base64Encode(s);
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
}

// The defaults give a plain packet with payload type 96, matching h264Track.
struct rtpOptions {
    bool marker = false;
    uint32_t ssrc = 0x11223344;
    int payloadType = 96;
    int csrcs = 0;
    std::string extension;  // header extension, 4 bytes + words, raw
    std::string padding;    // appended, last byte its length
};

// Builds an RTP packet: version 2 in the top bits of the first byte, the extension (0x10) and
// padding (0x20) bits set only for non-empty strings, and the CSRC count in the low four bits.
// Marker and payload type share the second byte, and sequence, timestamp and SSRC are big-endian.
// Each CSRC adds 4 bytes of 0x01, so csrcs = 2 puts 8 bytes after the 12-byte header.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, const std::string& payload, rtpOptions o = {}) {
    std::string p;
    p += char(0x80 | (o.extension.empty() ? 0 : 0x10) | (o.padding.empty() ? 0 : 0x20) | o.csrcs);
    p += char((o.marker ? 0x80 : 0) | o.payloadType);
    p += char(seq >> 8);
    p += char(seq);
    for (int s = 24; s >= 0; s -= 8) p += char(ts >> s);
    for (int s = 24; s >= 0; s -= 8) p += char(o.ssrc >> s);
    p += std::string(size_t(4 * o.csrcs), '\x01');
    p += o.extension + payload + o.padding;
    return {p.begin(), p.end()};
}

// STAP-A: the aggregate header 0x18 (type 24), then each unit behind its 16-bit big-endian size.
std::string stapA(const std::vector<std::string>& units) {
    std::string s = bytes({0x18});
    for (const auto& u : units) s += char(u.size() >> 8) + std::string(1, char(u.size())) + u;
    return s;
}

// FU-A fragments of one H.264 NAL unit, n bytes of it per fragment.
std::vector<std::string> fuA(const std::string& nal, size_t n) {
    std::vector<std::string> out;
    const std::string body = nal.substr(1);
    for (size_t i = 0; i < body.size(); i += n) {
        uint8_t fu = uint8_t(nal[0] & 0x1f);
        if (i == 0) fu |= 0x80;
        if (i + n >= body.size()) fu |= 0x40;
        out.push_back(std::string(1, char((nal[0] & 0xe0) | 28)) + char(fu) + body.substr(i, n));
    }
    return out;
}

// Payload type 96 matches rtp()'s default.
protectVideoTrack h264Track() {
    protectVideoTrack t;
    t.payloadType = 96;
    return t;
}

TEST(CameraSDP, FirstUsableVideoTrack) {
    const std::string head = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=cam\r\n";
    // kPPS's 4 bytes encode with "==", so appending it gives one unpadded and one padded set in
    // the same attribute.
    const std::string sprop = "sprop-parameter-sets=" + unpadded(kSPS) + "," + unpadded(kPPS) + "==";
    struct Case {
        std::string name, body;
        bool usable;
        int payloadType = 0;
        std::string control, codec;
    };
    // In the second case VP8 on 95 is passed over for 99, whose lower-case codec name is accepted,
    // and the last a=control line wins. The codec strings come from the parameter sets: kSPS bytes
    // 42 c0 1e give avc1.42c01e.
    const Case cases[] = {
        {"h264 with parameter sets",
         head +
             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
             "a=fmtp:96 packetization-mode=1; " +
             sprop + "\r\na=control:trackID=0\r\n",
         true, 96, "trackID=0", "avc1.42c01e"},
        {"second payload type usable",
         head +
             "m=video 0 RTP/AVP/TCP 95 99\r\na=rtpmap:95 VP8/90000\r\na=rtpmap:99 hevc/90000\r\n"
             "a=fmtp:99 sprop-vps=" +
             unpadded(kVPS265) + ";sprop-sps=" + unpadded(kSPS265) + ";sprop-pps=" + unpadded(kPPS265) +
             "\r\na=control:a\r\na=control:b\r\n",
         true, 99, "b", "hev1.1.6.L93.90"},
        {"secure profile", head + "m=video 0 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n", false},
        {"crypto attribute", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=crypto:1 AES\r\n", false},
        {"packetization mode 2",
         head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=2\r\n", false},
        {"interleaving depth",
         head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-max-don-diff=2\r\n", false},
        {"bad base64", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-sps=@@\r\n", false},
        {"payload type out of range", head + "m=video 0 RTP/AVP 128\r\na=rtpmap:128 H264/90000\r\n", false},
        {"no video", head + "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", false},
        {"short media line", head + "m=video 0 RTP/AVP\r\n", false},
    };
    for (const auto& c : cases) {
        auto t = parseProtectSDP(c.body);
        // Every unusable description fails with the same kErrCameraVideo message.
        if (!c.usable) {
            ASSERT_FALSE(t.ok()) << c.name;
            EXPECT_EQ(t.error().message(), kErrCameraVideo);
            continue;
        }
        ASSERT_TRUE(t.ok()) << c.name;
        EXPECT_EQ(t->payloadType, c.payloadType) << c.name;
        EXPECT_EQ(t->control, c.control) << c.name;
        auto codec = t->browserCodec();
        ASSERT_TRUE(codec.ok()) << c.name;
        EXPECT_EQ(*codec, c.codec) << c.name;
    }
}

TEST(CameraCodec, NeedsEveryParameterSet) {
    protectVideoTrack t = h264Track();
    EXPECT_FALSE(t.browserCodec().ok());
    // The H.264 codec string needs both SPS and PPS; the SPS alone still fails.
    t.remember(kSPS);
    EXPECT_FALSE(t.browserCodec().ok());
    t.remember(kPPS);
    EXPECT_EQ(t.parameterSetsAnnexB(), kSC + kSPS + kSC + kPPS);
    t.remember(bytes({0x67, 0x64, 0x00, 0x1f}));  // a later SPS replaces the first
    EXPECT_EQ(*t.browserCodec(), "avc1.64001f");
    // A 3-byte SPS lacks the level byte at offset 3, so the codec string is unavailable again.
    t.remember(bytes({0x67, 0x64, 0x00}));
    EXPECT_FALSE(t.browserCodec().ok());

    protectVideoTrack h;
    h.codec = videoCodec::h265;
    h.remember(kVPS265);
    h.remember(kSPS265);
    EXPECT_FALSE(h.browserCodec().ok());
    h.remember(kPPS265);
    // From kSPS265: profile 1; compatibility flags 60 00 00 00 after removing the 03, reversed bit
    // by bit, give 6; level 0x5d is 93; the constraint bytes print as 90 with their trailing zeros
    // left off.
    EXPECT_EQ(*h.browserCodec(), "hev1.1.6.L93.90");
    EXPECT_EQ(h.parameterSetsAnnexB(), kSC + kVPS265 + kSC + kSPS265 + kSC + kPPS265);
    // High tier, profile space 1, no constraint flags.
    h.remember(bytes({0x42, 0x01, 0x01, 0x62, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 120}));
    // 0x62 gives profile space 1 (the A), the tier flag (H) and profile 2; flags 40 00 00 00
    // reverse to 2; the level is 120; zero constraint bytes add no suffix.
    EXPECT_EQ(*h.browserCodec(), "hev1.A2.2.H120");
}

TEST(CameraDepacketizer, H264UnitsAggregatesAndFragments) {
    protectVideoTrack t = h264Track();
    protectDepacketizer d(t);
    // A non-key picture before any key frame is dropped.
    auto early = d.push(rtp(10, 1000, kSlice, {.marker = true}));
    ASSERT_TRUE(early.ok());
    EXPECT_FALSE(early->has_value());

    // The STAP-A's SPS and PPS are stored, not emitted as a picture.
    ASSERT_TRUE(d.push(rtp(11, 4000, stapA({kSPS, kPPS}))).ok());
    const std::string bigIDR = kIDR + std::string(3000, '\x5a');
    auto parts = fuA(bigIDR, 1000);
    ASSERT_EQ(parts.size(), 4u);
    uint16_t seq = 12;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Only the marker packet completes the access unit, which carries the stored parameter
        // sets ahead of the reassembled IDR, each behind a start code.
        auto r = d.push(rtp(seq++, 4000, parts[i], {.marker = i + 1 == parts.size()}));
        ASSERT_TRUE(r.ok()) << i;
        ASSERT_EQ(r->has_value(), i + 1 == parts.size()) << i;
        if (r->has_value()) {
            EXPECT_TRUE((*r)->key);
            EXPECT_EQ((*r)->timestamp, 4000u);
            EXPECT_EQ((*r)->data, kSC + kSPS + kSC + kPPS + kSC + bigIDR);
        }
    }
    // The depacketizer stored the parameter sets in t itself, so t's codec string is now known.
    EXPECT_EQ(*t.browserCodec(), "avc1.42c01e");
    // Padding and a header extension are stepped over.
    auto next = d.push(rtp(
        seq++, 7000, kSlice,
        {.marker = true, .csrcs = 2, .extension = bytes({0xbe, 0xde, 0, 1, 9, 9, 9, 9}), .padding = bytes({0, 0, 3})}));
    ASSERT_TRUE(next.ok() && next->has_value());
    EXPECT_FALSE((*next)->key);
    EXPECT_EQ((*next)->data, kSC + kSlice);
    // Another payload type is ignored, sequence numbers and all.
    auto other = d.push(rtp(999, 8000, kSlice, {.marker = true, .payloadType = 97}));
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->has_value());
    // Sequence 17 follows the 16 used above, so no loss is seen despite the 999 in between.
    EXPECT_TRUE(d.push(rtp(seq++, 10000, kSlice, {.marker = true}))->has_value());
}

TEST(CameraDepacketizer, LossDropsPicturesUntilTheNextKeyFrame) {
    protectVideoTrack t = h264Track();
    protectDepacketizer d(t);
    ASSERT_TRUE(d.push(rtp(1, 0, kIDR, {.marker = true}))->has_value());
    // kSlice plus 100 bytes is 103 body bytes, in fragments of 40, 40 and 23.
    auto parts = fuA(kSlice + std::string(100, 'x'), 40);
    ASSERT_TRUE(d.push(rtp(2, 3000, parts[0])).ok());
    // Sequence 3 is lost: the picture and the next non-key one are dropped.
    auto damaged = d.push(rtp(4, 3000, parts[2], {.marker = true}));
    ASSERT_TRUE(damaged.ok());
    EXPECT_FALSE(damaged->has_value());
    EXPECT_FALSE(d.push(rtp(5, 6000, kSlice, {.marker = true}))->has_value());
    auto key = d.push(rtp(6, 9000, kIDR, {.marker = true}));
    ASSERT_TRUE(key.ok() && key->has_value());
    EXPECT_TRUE((*key)->key);
    EXPECT_TRUE(d.push(rtp(7, 12000, kSlice, {.marker = true}))->has_value());
    // A middle fragment without its start damages the picture only.
    EXPECT_FALSE(d.push(rtp(8, 15000, parts[1], {.marker = true}))->has_value());
    EXPECT_TRUE(d.push(rtp(9, 18000, kIDR, {.marker = true}))->has_value());
}

TEST(CameraDepacketizer, MalformedPacketsEndTheStream) {
    // 0x7c is an FU-A indicator (NRI 3, type 28) and 0x85 an FU header with S set for type 5.
    const std::string fuStart = bytes({0x7c, 0x85, 1, 2});
    struct Case {
        std::string name;
        std::vector<std::vector<uint8_t>> packets;  // the last one must fail
    };
    auto raw = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // In two-packet cases the first packet must be accepted, so the failure comes from the second.
    // 0xc5 sets both S and E, 0xa5 sets the reserved bit, 0xe5 the forbidden bit, and 0x1e is type
    // 30.
    const Case cases[] = {
        {"short", {raw(bytes({0x80, 96, 0, 1}))}},
        {"version 1", {raw(bytes({0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}))}},
        {"csrc count past the end", {rtp(1, 0, "", {.csrcs = 15})}},
        {"extension header past the end", {raw(bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe}))}},
        {"extension length past the end", {rtp(1, 0, kIDR, {.extension = bytes({0xbe, 0xde, 0xff, 0xff})})}},
        {"padding longer than payload", {rtp(1, 0, kIDR, {.padding = bytes({40})})}},
        {"zero padding", {rtp(1, 0, kIDR, {.padding = bytes({0})})}},
        {"empty payload", {rtp(1, 0, "")}},
        {"other ssrc", {rtp(1, 0, kIDR, {.marker = true}), rtp(2, 3000, kSlice, {.ssrc = 7})}},
        {"start while pending", {rtp(1, 0, fuStart), rtp(2, 0, fuStart)}},
        {"start and end bits", {rtp(1, 0, bytes({0x7c, 0xc5, 1}))}},
        {"reserved bit", {rtp(1, 0, bytes({0x7c, 0xa5, 1}))}},
        {"fragment without data", {rtp(1, 0, bytes({0x7c, 0x85}))}},
        {"header changes mid unit", {rtp(1, 0, fuStart), rtp(2, 0, bytes({0x7c, 0x01, 1}))}},
        {"single unit while pending", {rtp(1, 0, fuStart), rtp(2, 0, kIDR)}},
        {"aggregate zero size", {rtp(1, 0, bytes({0x18, 0, 0}))}},
        {"aggregate size past end", {rtp(1, 0, bytes({0x18, 0, 9, 0x65}))}},
        {"aggregate trailing byte", {rtp(1, 0, bytes({0x18, 0, 1, 0x65, 0}))}},
        {"forbidden bit", {rtp(1, 0, bytes({0xe5, 1}))}},
        {"reserved type", {rtp(1, 0, bytes({0x1e, 1}))}},
    };
    for (const auto& c : cases) {
        protectVideoTrack t = h264Track();
        protectDepacketizer d(t);
        // Every packet but the last must be accepted.
        for (size_t i = 0; i + 1 < c.packets.size(); ++i) ASSERT_TRUE(d.push(c.packets[i]).ok()) << c.name;
        auto r = d.push(c.packets.back());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), kErrCameraVideo);
    }
}

TEST(CameraDepacketizer, AccessUnitsAreCappedAt4MiB) {
    protectVideoTrack t = h264Track();
    protectDepacketizer d(t);
    const std::string chunk(60000, 'z');
    // A 60000-byte start fragment, then continuation fragments (0x05: neither S nor E) until the
    // unit passes kMaxAccessUnit; the loop bound stops it if no push fails.
    ASSERT_TRUE(d.push(rtp(0, 0, bytes({0x7c, 0x85}) + chunk)).ok());
    uint16_t seq = 1;
    // r starts as an ok, empty result so that r.ok() holds on entry to the loop.
    Result<std::optional<protectAccessUnit>> r = std::optional<protectAccessUnit>();
    for (size_t total = chunk.size(); r.ok() && total <= kMaxAccessUnit + chunk.size(); total += chunk.size())
        r = d.push(rtp(seq++, 0, bytes({0x7c, 0x05}) + chunk));
    EXPECT_FALSE(r.ok());
}

TEST(CameraDepacketizer, H265FragmentsAndTemporalID) {
    protectVideoTrack t;
    t.codec = videoCodec::h265;
    t.payloadType = 97;
    protectDepacketizer d(t);
    // 0x60 0x01 is type 48 with TemporalId plus one equal to 1; units follow with 16-bit sizes, as
    // in STAP-A.
    auto ap = bytes({0x60, 0x01});  // type 48
    for (const auto& u : {kVPS265, kSPS265, kPPS265}) ap += char(u.size() >> 8) + std::string(1, char(u.size())) + u;
    ASSERT_TRUE(d.push(rtp(1, 0, ap, {.payloadType = 97})).ok());
    const std::string body = kIDR265.substr(2) + std::string(50, 'q');
    const std::string fuHeader = bytes({0x62, 0x01});  // type 49, layer 0, tid 1
    // The byte after the 2-byte payload header holds S (0x80) or E (0x40) and type 19. The unit
    // header is rebuilt from the payload header with the type swapped: (0x62 & 0x81) | 19 << 1
    // gives 0x26, then 0x01.
    ASSERT_TRUE(d.push(rtp(2, 0, fuHeader + char(0x80 | 19) + body.substr(0, 20), {.payloadType = 97})).ok());
    auto r = d.push(rtp(3, 0, fuHeader + char(0x40 | 19) + body.substr(20), {.marker = true, .payloadType = 97}));
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_TRUE((*r)->key);
    EXPECT_EQ((*r)->data, kSC + kVPS265 + kSC + kSPS265 + kSC + kPPS265 + kSC + kIDR265.substr(0, 2) + body);
    EXPECT_EQ(*t.browserCodec(), "hev1.1.6.L93.90");
    EXPECT_TRUE(d.push(rtp(4, 3000, kTrail265, {.marker = true, .payloadType = 97}))->has_value());
    // A second header byte of 0x00 gives TemporalId plus one of zero, which the test expects to
    // end the stream.
    EXPECT_FALSE(d.push(rtp(5, 6000, bytes({0x02, 0x00, 0xd0}), {.marker = true, .payloadType = 97})).ok());
}

TEST(CameraFrames, TimesSumStepsAndRefuseJumps) {
    frameClock c;
    // Timestamps run on a 90 kHz clock: 3000 ticks give 33333 µs. From 4294964296 to 3000 is 6000
    // ticks across the 32-bit wrap, 9000 ticks in all, or 100000 µs. Then 900000 ticks add ten
    // seconds.
    const std::pair<uint32_t, uint64_t> steps[] = {
        {4294961296u, 0},  // first frame: time 0
        {4294964296u, 33333},
        {3000, 100000},  // wraps around
        {903000, 10100000},
    };
    for (auto [ts, want] : steps) {
        auto t = c.next(ts);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(*t, want) << ts;
    }
    // A step one tick beyond 900000 is refused.
    EXPECT_FALSE(c.next(903000 + 900001).ok());

    // Sums whose product with 1000000 leaves 64 bits still convert exactly.
    for (uint64_t ticks : {uint64_t(0), uint64_t(1), uint64_t(89999), uint64_t(1) << 45, (uint64_t(1) << 52) + 12345}) {
        // The reference is computed in 128 bits; (1 << 52) + 12345 times 1000000 needs more than
        // 64.
        const unsigned __int128 exact = (unsigned __int128)ticks * 1000000u / 90000u;
        EXPECT_EQ(ticksToMicros(ticks), uint64_t(exact)) << ticks;
    }
}

TEST(CameraFrames, RecordsAreLengthPrefixed) {
    // 24 counts the type byte and the 23 JSON characters.
    EXPECT_EQ(codecRecord("avc1.42c01e"), bytes({0, 0, 0, 24, 1}) + R"({"codec":"avc1.42c01e"})");
    // 19 = type + key flag + 8-byte big-endian time + 4-byte start code + 5-byte IDR; 0x0102030405
    // fills the last five time bytes.
    EXPECT_EQ(frameRecord(true, 0x0102030405ull, kSC + kIDR),
              bytes({0, 0, 0, 19, 2, 1, 0, 0, 0, 1, 2, 3, 4, 5}) + kSC + kIDR);
    // An empty frame still has its type, flag and time, so its length is 10.
    EXPECT_EQ(frameRecord(false, 0, ""), bytes({0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
