// Art-Net packets: ArtDmx (the one builder of DMX packets in the appliance),
// ArtPoll and ArtPollReply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace lumivar::artnet {

inline constexpr uint16_t kPort = 6454;
inline constexpr size_t kSlotCount = 512;
inline constexpr size_t kDMXPacketSize = 18 + kSlotCount;  // 530
inline constexpr size_t kArtPollSize = 14;
inline constexpr int64_t kMaxPortAddress = 32767;

inline constexpr uint16_t kOpPoll = 0x2000;
inline constexpr uint16_t kOpPollReply = 0x2100;
inline constexpr uint16_t kOpDmx = 0x5000;

using DMXPacketBytes = std::array<uint8_t, kDMXPacketSize>;
using ArtPollBytes = std::array<uint8_t, kArtPollSize>;

// The sequence number after previous: 1 after 255, else previous + 1. A route
// starts at 0, so its first packet carries 1 and 0 (sequencing off) is never
// sent.
constexpr uint8_t nextSequence(uint8_t previous) { return previous == 255 ? 1 : uint8_t(previous + 1); }

// Builds the 530-byte ArtDmx packet for one 512-slot frame. The frame is
// copied into a fresh buffer; nothing is allocated on success.
Result<DMXPacketBytes> DMXPacket(std::span<const uint8_t> frame, int64_t portAddress, uint8_t sequence);

// Renumbers a built ArtDmx packet, so that the same frame can go out again.
inline constexpr size_t kDMXSequenceOffset = 12;
inline void setDMXSequence(DMXPacketBytes& packet, uint8_t sequence) { packet[kDMXSequenceOffset] = sequence; }

// A decoded ArtDmx packet; data points into the parsed bytes.
struct ArtDmxView {
    uint8_t sequence = 0;
    uint8_t physical = 0;
    uint16_t portAddress = 0;  // SubUni | Net << 8
    std::span<const uint8_t> data;
};

// Decodes an ArtDmx packet: the Art-Net identifier, OpCode 0x5000, protocol
// version 14 or later, a data length of 1 to 512 that the packet holds.
std::optional<ArtDmxView> parseDMXPacket(std::span<const uint8_t> packet);

// The 14-byte ArtPoll: identifier, OpCode 0x2000, protocol version 14,
// flags 0, diagnostics priority 0.
ArtPollBytes artPollPacket();

// True when packet is an ArtPoll (identifier and OpCode, at least 12 bytes).
bool isArtPoll(std::span<const uint8_t> packet);

// The parts of an ArtPollReply that discovery reads.
struct ArtPollReply {
    std::string shortName;          // up to the first zero byte, white space trimmed
    std::vector<uint16_t> outputs;  // Port-Address of every DMX output port, in slot order
    // Which of a node's replies this is: a node with more than four ports
    // sends one reply per group of ports, numbered from 1. Replies too short
    // to carry the field, and the value 0, stand for the root device, 1.
    uint8_t bindIndex = 1;
};

// Receivers accept ArtPollReply packets of this many bytes or more: earlier
// revisions of the protocol end the packet after the MAC address. Every
// field read here but the bind index lies within them.
inline constexpr size_t kMinPollReplySize = 207;
// Offset of the bind index, present in replies of 212 bytes or more.
inline constexpr size_t kBindIndexOffset = 211;

// Decodes an ArtPollReply; none when the packet is shorter than 207 bytes or
// does not start with the identifier and OpCode 0x2100. At most four port
// slots are examined.
std::optional<ArtPollReply> parseArtPollReply(std::span<const uint8_t> packet);

// What a node puts into its ArtPollReply (for simulated nodes).
struct PollReplyFields {
    std::array<uint8_t, 4> ip{};  // the node's own IPv4 address
    uint8_t netSwitch = 0;
    uint8_t subSwitch = 0;
    std::string shortName;  // at most 17 bytes are kept
    std::string longName;   // at most 63 bytes are kept
    uint16_t numPorts = 0;
    std::array<uint8_t, 4> portTypes{};
    std::array<uint8_t, 4> swOut{};
    uint8_t bindIndex = 0;  // 0: not given (the root device)
    size_t size = 239;      // the packet is cut after this many bytes
};

// Encodes an ArtPollReply of fields.size bytes (239 unless asked otherwise).
std::vector<uint8_t> encodeArtPollReply(const PollReplyFields& fields);

}  // namespace lumivar::artnet
