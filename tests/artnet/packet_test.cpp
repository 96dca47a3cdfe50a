/*
 * Checks the Art-Net encoders and decoders byte by byte: building and parsing ArtDmx, stepping the
 * sequence number, the ArtPoll packet, and parsing ArtPollReply packets built by hand at fixed
 * offsets. Encoder output is also checked at fixed offsets. The packet builder is checked to make
 * no heap allocation, using the counter that allocation_counter.cpp keeps by replacing the global
 * operator new.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "artnet/packet.hpp"

using namespace lumivar;
using namespace lumivar::artnet;

// Heap allocations of this test program so far (allocation_counter.cpp).
extern std::atomic<long> gAllocations;

namespace {

// Each slot gets (i * 7 + 3) mod 256 (slot 0 is 3, slot 1 is 10), so neighbouring slots differ and
// a shifted or truncated copy would show.
std::vector<uint8_t> frameOf(size_t n) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = uint8_t((i * 7 + 3) & 0xFF);
    return f;
}

TEST(DMXPacket, BuildsArtDmxByteForByte) {
    auto frame = frameOf(512);
    // Port address 0x1234 is sent with its low byte (SubUni 0x34) at offset 14 and its high byte
    // (Net 0x12) at offset 15.
    auto p = DMXPacket(frame, 0x1234, 200);
    ASSERT_TRUE(p.ok()) << p.error().message();
    const uint8_t header[18] = {'A',  'r',  't', '-', 'N', 'e', 't', 0x00,  // identifier
                                0x00, 0x50,                                 // OpDmx, low byte first
                                0x00, 0x0E,                                 // version 14, high byte first
                                200,                                        // sequence
                                0x00,                                       // physical
                                0x34, 0x12,                                 // SubUni, Net
                                0x02, 0x00};                                // length 512, high byte first
    ASSERT_EQ(p->size(), 530u);
    EXPECT_EQ(std::memcmp(p->data(), header, sizeof header), 0);
    EXPECT_EQ(std::memcmp(p->data() + 18, frame.data(), 512), 0);
}

TEST(DMXPacket, PortAddressBytes) {
    struct Case {
        int64_t portAddress;
        uint8_t subUni, net;
    };
    // 291 is 0x0123, giving SubUni 0x23 and Net 0x01; 32767 is 0x7FFF.
    for (Case c : {Case{0, 0x00, 0x00}, Case{1, 0x01, 0x00}, Case{291, 0x23, 0x01}, Case{256, 0x00, 0x01},
                   Case{32767, 0xFF, 0x7F}}) {
        auto p = DMXPacket(frameOf(512), c.portAddress, 1);
        ASSERT_TRUE(p.ok()) << c.portAddress;
        EXPECT_EQ((*p)[14], c.subUni) << c.portAddress;
        EXPECT_EQ((*p)[15], c.net) << c.portAddress;
    }
}

TEST(DMXPacket, RefusesBadFramesAndPortAddresses) {
    struct Case {
        size_t slots;
        int64_t portAddress;
        const char* message;
    };
    const char* slotsMsg = "DMX frame must contain exactly 512 slots";
    const char* portMsg = "Art-Net port address must be 0–32767";
    // The slot count is checked before the port address, so 511 slots with -1 reports the slot
    // error.
    for (Case c : {Case{511, 0, slotsMsg}, Case{513, 0, slotsMsg}, Case{0, 0, slotsMsg},
                   Case{511, -1, slotsMsg},  // the frame is checked first
                   Case{512, 32768, portMsg}, Case{512, -1, portMsg}, Case{512, INT64_MIN, portMsg}}) {
        auto p = DMXPacket(frameOf(c.slots), c.portAddress, 1);
        ASSERT_FALSE(p.ok()) << c.slots << " " << c.portAddress;
        EXPECT_EQ(p.error().message(), c.message);
    }
}

TEST(DMXPacket, BuildsWithoutAllocating) {
    auto frame = frameOf(512);
    uint8_t sequence = 0;
    long before = gAllocations.load();
    unsigned checksum = 0;
    // 64 builds, the most the output pump makes in a tick.
    for (int i = 0; i < 64; ++i) {
        sequence = nextSequence(sequence);
        auto p = DMXPacket(frame, i, sequence);
        // Byte 14 is the low byte of the port address i, so a successful loop adds 0 to 63 (2016),
        // and any failure adds 1000, which breaks the sum.
        checksum += p.ok() ? (*p)[14] : 1000u;
    }
    EXPECT_EQ(gAllocations.load() - before, 0);
    EXPECT_EQ(checksum, 63u * 64 / 2);
}

TEST(DMXPacket, CopiesTheFrame) {
    auto frame = frameOf(512);
    auto p = DMXPacket(frame, 0, 1);
    ASSERT_TRUE(p.ok());
    // Changing the source after the build leaves byte 18 of the packet at the old value.
    frame[0] = uint8_t(frame[0] + 1);
    EXPECT_NE((*p)[18], frame[0]);
}

TEST(Sequence, SkipsZeroAndWrapsToOne) {
    EXPECT_EQ(nextSequence(0), 1);  // first packet of a route
    EXPECT_EQ(nextSequence(1), 2);
    EXPECT_EQ(nextSequence(254), 255);
    EXPECT_EQ(nextSequence(255), 1);
    uint8_t s = 0;
    // Packet i should carry (i - 1) % 255 + 1: packet 255 carries 255 and packet 256 carries 1.
    for (int i = 1; i <= 600; ++i) {
        s = nextSequence(s);
        ASSERT_NE(s, 0) << "packet " << i;
        ASSERT_EQ(s, uint8_t((i - 1) % 255 + 1)) << "packet " << i;
    }
}

TEST(DMXPacket, ParsesWhatItBuilds) {
    auto frame = frameOf(512);
    auto p = DMXPacket(frame, 32767, 9);
    ASSERT_TRUE(p.ok());
    auto v = parseDMXPacket(*p);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->sequence, 9);
    EXPECT_EQ(v->physical, 0);
    EXPECT_EQ(v->portAddress, 32767);
    ASSERT_EQ(v->data.size(), 512u);
    EXPECT_EQ(std::memcmp(v->data.data(), frame.data(), 512), 0);

    std::vector<uint8_t> bytes(p->begin(), p->end());
    auto broken = [&](auto change) {
        auto b = bytes;
        change(b);
        return parseDMXPacket(b).has_value();
    };
    // Byte 9 is the high byte of the little-endian OpCode, so 0x20 there turns it into 0x2000.
    EXPECT_FALSE(broken([](auto& b) { b[9] = 0x20; }));                 // OpPoll
    EXPECT_FALSE(broken([](auto& b) { b[0] = 'a'; }));                  // identifier
    EXPECT_FALSE(broken([](auto& b) { b[11] = 13; }));                  // old protocol version
    EXPECT_FALSE(broken([](auto& b) { b.resize(529); }));               // shorter than its length
    // Length 0x0201 is 513.
    EXPECT_FALSE(broken([](auto& b) { b[16] = 0x02, b[17] = 0x01; }));  // length 513
    EXPECT_FALSE(broken([](auto& b) { b[16] = 0, b[17] = 0; }));        // length 0
    // 17 bytes is shorter than the 18-byte header.
    EXPECT_FALSE(parseDMXPacket(std::span<const uint8_t>(bytes.data(), 17)));
}

TEST(ArtPoll, FourteenBytes) {
    auto p = artPollPacket();
    // The identifier, OpPoll 0x2000 low byte first, version 14, then two zero bytes.
    const uint8_t expected[14] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0x00, 0x0E, 0x00, 0x00};
    ASSERT_EQ(p.size(), 14u);
    EXPECT_EQ(std::memcmp(p.data(), expected, 14), 0);
    EXPECT_TRUE(isArtPoll(p));
    std::vector<uint8_t> reply(p.begin(), p.end());
    // OpCode 0x2100 is a reply, not a poll.
    reply[9] = 0x21;
    EXPECT_FALSE(isArtPoll(reply));
}

// A hand-made ArtPollReply: every field written at its offset here, not
// through the encoder.
struct HandReply {
    // 239 bytes, the reply size the encoder builds by default.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(239, 0);
    HandReply() {
        const char id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
        std::memcpy(bytes.data(), id, 8);
        bytes[8] = 0x00;
        bytes[9] = 0x21;
    }
    // Offsets used: Net at 18, Sub at 19, short name at 26, NumPorts big-endian at 172–173, port
    // types at 174 + i, SwOut at 190 + i.
    HandReply& net(uint8_t v) { return bytes[18] = v, *this; }
    HandReply& sub(uint8_t v) { return bytes[19] = v, *this; }
    HandReply& shortName(const void* s, size_t n) { return std::memcpy(bytes.data() + 26, s, n), *this; }
    HandReply& numPorts(uint16_t n) { return bytes[172] = uint8_t(n >> 8), bytes[173] = uint8_t(n), *this; }
    HandReply& port(int i, uint8_t type, uint8_t swOut) {
        bytes[174 + i] = type;
        bytes[190 + i] = swOut;
        return *this;
    }
};

TEST(ArtPollReply, DecodesNameAndOutputPorts) {
    std::string name("  Stage left  \0jun", 18);
    HandReply r;
    // The port address is Net << 8 | Sub << 4 | SwOut: 256 + 32 + 3 = 291, and 292 for the second
    // port.
    r.net(1).sub(2).shortName(name.data(), name.size()).numPorts(2).port(0, 0x80, 3).port(1, 0xC0, 4);
    auto d = parseArtPollReply(r.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->shortName, "Stage left");
    EXPECT_EQ(d->outputs, (std::vector<uint16_t>{291, 292}));
}

TEST(ArtPollReply, PortRules) {
    struct Case {
        const char* what;
        uint8_t net, sub;
        uint16_t numPorts;
        std::array<uint8_t, 4> types, swOut;
        std::vector<uint16_t> outputs;
    };
    // Type bit 0x80 marks an output, so 0x40 is left out and 0x85 kept. The switches are masked to
    // 7, 4 and 4 bits, so all-0xFF gives 0x7F << 8 | 0xF << 4 | 0xF = 32767.
    std::vector<Case> cases = {
        {"NumPorts 6 examines four slots", 0, 0, 6, {0x80, 0x80, 0x80, 0x80}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"NumPorts limits the slots", 0, 0, 2, {0x80, 0x80, 0x80, 0x80}, {1, 2, 3, 4}, {1, 2}},
        {"NumPorts 0 has no outputs", 0, 0, 0, {0x80, 0x80, 0x80, 0x80}, {1, 2, 3, 4}, {}},
        {"input-only port left out", 0, 0, 3, {0x80, 0x40, 0x85}, {1, 2, 3}, {1, 3}},
        {"high bits of the switches are masked", 0xFF, 0xFF, 1, {0x80}, {0xFF}, {32767}},
        {"NetSwitch 0x80 alone is 0", 0x80, 0x10, 1, {0x80}, {0x10}, {0}},
    };
    for (const auto& c : cases) {
        HandReply r;
        r.net(c.net).sub(c.sub).numPorts(c.numPorts);
        for (int i = 0; i < 4; ++i) r.port(i, c.types[i], c.swOut[i]);
        auto d = parseArtPollReply(r.bytes);
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(d->outputs, c.outputs) << c.what;
    }
    // NumPorts is big-endian: 0x0100 is 256 ports, still at most four slots.
    HandReply r;
    r.numPorts(0x0100).port(0, 0x80, 5);
    EXPECT_EQ(parseArtPollReply(r.bytes)->outputs, std::vector<uint16_t>{5});
}

TEST(ArtPollReply, ShortNameRules) {
    struct Case {
        std::string raw;  // written at offset 26, at most 18 bytes
        std::string name;
    };
    std::vector<Case> cases = {
        {"Node", "Node"},
        {std::string("\t Node 1 \n\0tail", 15), "Node 1"},
        {std::string(18, 'X'), std::string(18, 'X')},  // no terminator: the whole field
        {"", ""},
        {"\xC2\xA0"
         "Bar\xE2\x80\x83",
         "Bar"},  // Unicode white space is trimmed
    };
    for (const auto& c : cases) {
        HandReply r;
        r.shortName(c.raw.data(), c.raw.size());
        // Offset 44 is 26 + 18, the first byte after the short name field.
        r.bytes[44] = 'L';  // long name right after must not leak into the short name
        auto d = parseArtPollReply(r.bytes);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->shortName, c.name);
    }
}

TEST(ArtPollReply, RefusesShortAndForeignPackets) {
    HandReply ok;
    ok.numPorts(1).port(0, 0x80, 1);
    // Replies of earlier protocol revisions end after the MAC address.
    EXPECT_TRUE(parseArtPollReply(std::span<const uint8_t>(ok.bytes.data(), 207)));
    EXPECT_FALSE(parseArtPollReply(std::span<const uint8_t>(ok.bytes.data(), 206)));
    EXPECT_FALSE(parseArtPollReply(std::span<const uint8_t>(ok.bytes.data(), 0)));

    auto broken = [&](size_t at, uint8_t v) {
        auto b = ok.bytes;
        b[at] = v;
        return parseArtPollReply(b).has_value();
    };
    EXPECT_FALSE(broken(9, 0x20));  // ArtPoll
    EXPECT_FALSE(broken(8, 0x01));  // other OpCode
    // Byte 7 is the identifier's terminating zero.
    EXPECT_FALSE(broken(7, '!'));   // identifier without its zero byte
    EXPECT_FALSE(broken(0, 'a'));

    auto dmx = DMXPacket(frameOf(512), 0, 1);
    // A valid ArtDmx packet is refused because its OpCode is not a reply.
    EXPECT_FALSE(parseArtPollReply(*dmx));
}

TEST(ArtPollReply, BindIndex) {
    struct Case {
        size_t size;
        uint8_t written;
        uint8_t read;
    };
    // The bind index at offset 211 is read only when the reply has at least 212 bytes; a missing
    // index or 0 reads as 1.
    const Case cases[] = {
        {239, 3, 3},     {212, 3, 3},  // the smallest reply that carries it
        {211, 3, 1},                   // cut before it: the root device
        {207, 0, 1},     {239, 0, 1},  // 0 also means the root device
        {239, 255, 255},
    };
    for (const auto& c : cases) {
        HandReply r;
        r.numPorts(1).port(0, 0x80, 1);
        r.bytes[211] = c.written;
        auto d = parseArtPollReply(std::span<const uint8_t>(r.bytes.data(), c.size));
        ASSERT_TRUE(d) << c.size;
        EXPECT_EQ(d->bindIndex, c.read) << c.size << " bytes, written " << int(c.written);
    }
}

TEST(ArtPollReply, EncoderPlacesFieldsAtTheirOffsets) {
    PollReplyFields f;
    f.ip = {192, 168, 77, 2};
    f.netSwitch = 1;
    f.subSwitch = 2;
    f.shortName = "Node";
    f.numPorts = 2;
    f.portTypes = {0x80, 0x80, 0, 0};
    f.swOut = {3, 4, 0, 0};
    auto b = encodeArtPollReply(f);
    ASSERT_EQ(b.size(), 239u);
    EXPECT_EQ(b[9], 0x21);
    EXPECT_EQ(b[10], 192);
    EXPECT_EQ(b[13], 2);
    // Port 6454 is 0x1936, written low byte first.
    EXPECT_EQ(b[14], 0x36);  // 6454 low byte first
    EXPECT_EQ(b[15], 0x19);
    EXPECT_EQ(b[18], 1);
    EXPECT_EQ(b[19], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 26), 5), std::string("Node\0", 5));
    EXPECT_EQ(b[173], 2);
    EXPECT_EQ(b[174], 0x80);
    EXPECT_EQ(b[191], 4);
    EXPECT_EQ(b[211], 0);
    f.bindIndex = 2;
    // A 207-byte reply keeps the port fields but ends before the bind index, which appears only in
    // the 239-byte reply.
    f.size = 207;
    b = encodeArtPollReply(f);
    ASSERT_EQ(b.size(), 207u);
    EXPECT_EQ(b[191], 4);
    f.size = 239;
    EXPECT_EQ(encodeArtPollReply(f)[211], 2);
}

}  // namespace
