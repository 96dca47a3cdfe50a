/*
 * Builds and reads Art-Net packets as raw bytes: ArtDmx is built and parsed, ArtPoll is built and
 * recognised, and ArtPollReply is parsed and encoded for simulated nodes. Every packet starts with
 * the 8-byte identifier and a low-byte-first OpCode at bytes 8 and 9, written by putHeader and
 * checked by hasHeader. Other multi-byte fields, such as the protocol version and the DMX length,
 * are big-endian.
 */
#include "artnet/packet.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/unicode.hpp"

namespace lumivar::artnet {

namespace {

// The identifier includes its terminating zero byte, so all 8 bytes are compared.
constexpr uint8_t kID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr uint8_t kProtocolVersion = 14;

// Identifier and OpCode (low byte first).
void putHeader(uint8_t* p, uint16_t opcode) {
    std::memcpy(p, kID, sizeof kID);
    // For 0x5000, p[8] is 0x00 and p[9] is 0x50.
    p[8] = uint8_t(opcode & 0xFF);
    p[9] = uint8_t(opcode >> 8);
}

bool hasHeader(std::span<const uint8_t> p, uint16_t opcode) {
    return p.size() >= 10 && std::memcmp(p.data(), kID, sizeof kID) == 0 && p[8] == (opcode & 0xFF) &&
           p[9] == (opcode >> 8);
}

}  // namespace

// Port address 0x1234 goes out as SubUni 0x34 and Net 0x12. The length 512 is written high byte
// first, as 0x02 0x00.
Result<DMXPacketBytes> DMXPacket(std::span<const uint8_t> frame, int64_t portAddress, uint8_t sequence) {
    if (frame.size() != kSlotCount)
        return Error("DMX frame must contain exactly " + std::to_string(kSlotCount) + " slots");
    if (portAddress < 0 || portAddress > kMaxPortAddress) return Error("Art-Net port address must be 0–32767");
    DMXPacketBytes p;
    putHeader(p.data(), kOpDmx);
    p[10] = 0;
    p[11] = kProtocolVersion;
    p[kDMXSequenceOffset] = sequence;
    p[13] = 0;                                   // physical
    p[14] = uint8_t(portAddress & 0xFF);         // SubUni
    p[15] = uint8_t((portAddress >> 8) & 0x7F);  // Net
    p[16] = uint8_t(kSlotCount >> 8);
    p[17] = uint8_t(kSlotCount & 0xFF);
    std::memcpy(p.data() + 18, frame.data(), kSlotCount);
    return p;
}

std::optional<ArtDmxView> parseDMXPacket(std::span<const uint8_t> packet) {
    if (packet.size() < 18 || !hasHeader(packet, kOpDmx)) return std::nullopt;
    // Later protocol versions are accepted as well as 14.
    unsigned version = (unsigned(packet[10]) << 8) | packet[11];
    if (version < kProtocolVersion) return std::nullopt;
    size_t length = (size_t(packet[16]) << 8) | packet[17];
    // Bytes after the declared length are ignored; the view covers only the declared data.
    if (length == 0 || length > kSlotCount || packet.size() < 18 + length) return std::nullopt;
    ArtDmxView v;
    v.sequence = packet[12];
    v.physical = packet[13];
    // The Net byte is taken whole, not masked to 7 bits.
    v.portAddress = uint16_t(packet[14] | (uint16_t(packet[15]) << 8));
    v.data = packet.subspan(18, length);
    return v;
}

ArtPollBytes artPollPacket() {
    ArtPollBytes p{};
    putHeader(p.data(), kOpPoll);
    p[10] = 0;
    p[11] = kProtocolVersion;
    p[12] = 0;  // flags
    p[13] = 0;  // diagnostics priority
    return p;
}

bool isArtPoll(std::span<const uint8_t> packet) { return packet.size() >= 12 && hasHeader(packet, kOpPoll); }

std::optional<ArtPollReply> parseArtPollReply(std::span<const uint8_t> packet) {
    if (packet.size() < kMinPollReplySize || !hasHeader(packet, kOpPollReply)) return std::nullopt;
    const uint8_t netSwitch = packet[18];
    const uint8_t subSwitch = packet[19];

    // The short name field is 18 bytes at offset 26, cut at the first zero byte.
    std::string_view raw(reinterpret_cast<const char*>(packet.data() + 26), 18);
    raw = raw.substr(0, raw.find('\0'));
    ArtPollReply reply;
    reply.shortName = std::string(text::trimSpace(raw));

    unsigned numPorts = (unsigned(packet[172]) << 8) | packet[173];
    unsigned slots = std::min(numPorts, 4u);
    for (unsigned i = 0; i < slots; ++i) {
        if ((packet[174 + i] & 0x80) == 0) continue;  // not a DMX output
        // Net switch 1, sub switch 2 and a swOut low nibble of 3 give 0x0123, which is 291.
        uint16_t address = uint16_t(((netSwitch & 0x7F) << 8) | ((subSwitch & 0x0F) << 4) | (packet[190 + i] & 0x0F));
        reply.outputs.push_back(address);
    }
    // A bind index that is absent or 0 leaves the default of 1.
    if (packet.size() > kBindIndexOffset && packet[kBindIndexOffset] != 0) reply.bindIndex = packet[kBindIndexOffset];
    return reply;
}

std::vector<uint8_t> encodeArtPollReply(const PollReplyFields& f) {
    // The buffer starts zeroed at 239 bytes. The resize below may cut it short, or extend it with
    // zeros, to f.size.
    std::vector<uint8_t> p(239, 0);
    putHeader(p.data(), kOpPollReply);
    std::copy(f.ip.begin(), f.ip.end(), p.begin() + 10);
    p[14] = uint8_t(kPort & 0xFF);  // port, low byte first
    p[15] = uint8_t(kPort >> 8);
    p[18] = f.netSwitch;
    p[19] = f.subSwitch;
    // At most 17 and 63 bytes are copied, so the 18- and 64-byte name fields keep a terminating
    // zero.
    std::memcpy(p.data() + 26, f.shortName.data(), std::min<size_t>(f.shortName.size(), 17));
    std::memcpy(p.data() + 44, f.longName.data(), std::min<size_t>(f.longName.size(), 63));
    p[172] = uint8_t(f.numPorts >> 8);
    p[173] = uint8_t(f.numPorts & 0xFF);
    std::copy(f.portTypes.begin(), f.portTypes.end(), p.begin() + 174);
    std::copy(f.swOut.begin(), f.swOut.end(), p.begin() + 190);
    p[kBindIndexOffset] = f.bindIndex;
    p.resize(f.size);
    return p;
}

}  // namespace lumivar::artnet
