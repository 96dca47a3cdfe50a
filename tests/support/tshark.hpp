// tshark as an independent Art-Net reader for tests: a capture on one link
// of a test namespace that prints each packet to UDP port 6454 as one line of
// '|'-separated fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/udp.hpp"
#include "support/child.hpp"

namespace support {

inline constexpr const char* kTshark = "/usr/bin/tshark";

// Ends tshark with SIGINT so that it also stops its capture helper, which
// would otherwise keep the output pipe open; SIGKILL only as a last resort.
struct StopGently {
    void operator()(Child* c) const;
};
using Capture = std::unique_ptr<Child, StopGently>;

// Starts tshark inside namespace netns on link, printing the named fields
// ("artnet.output.universe", ...) of every packet to UDP port 6454.
Capture startArtNetCapture(const std::string& netns, const std::string& link, const std::vector<std::string>& fields);

// Until the capture runs, sends warm-up ArtDmx packets on port address 32767
// (which the packets under test do not use) from `from`, an address inside
// namespace netns, to port 6454 of `to`. An error when a packet cannot be
// sent or the capture shows none of 150 packets.
lumivar::Err awaitCapture(Child& tshark, const std::string& netns, lumivar::net::IPv4 from, lumivar::net::IPv4 to);

// The fields of one capture line, padded with empty ones to count.
std::vector<std::string> captureFields(const std::string& line, size_t count);

// Bytes the way tshark prints a byte field: lower-case hexadecimal without
// separators.
std::string hexBytes(std::span<const uint8_t> bytes);

}  // namespace support
