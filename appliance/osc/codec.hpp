// The OSC 1.0 wire codec of the controller port: a strict, bounded decoder of
// one datagram (immediate bundles only, five argument types, every number as
// a double) and a minimal encoder of a message with at most one argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace lumivar::osc {

// Datagram limits.
inline constexpr size_t kMaxDatagram = 4096;
inline constexpr size_t kMaxMessages = 32;
// An element may lie inside at most this many bundles.
inline constexpr int kMaxBundleDepth = 4;
// The comma and at most eight tags.
inline constexpr size_t kMaxTypeTags = 9;

// A decoded argument: every number ("i", "f", "d", "T", "F") is a double.
using oscArgument = std::variant<double, std::string>;

struct oscMessage {
    std::string Address;                 // starts with "/"
    std::vector<oscArgument> Arguments;  // in tag order

    bool operator==(const oscMessage&) const = default;
};

// Decodes one datagram into its messages, in order, depth first through
// bundles. On any failure no message is returned; the error's text is one of
// the short messages a controller is sent back.
Result<std::vector<oscMessage>> decodeOSC(std::span<const uint8_t> datagram);

// Parses one element (a message or a bundle) whose bytes are `element`, lying
// inside `depth` bundles, appending its messages to `out`. decodeOSC runs it
// on the whole datagram at depth 0 after checking the datagram's size.
Err parseOSCElement(std::span<const uint8_t> element, int depth, std::vector<oscMessage>& out);

// Reads the OSC string that starts at pos and advances pos past its padding.
// The text is a view into bytes.
Result<std::string_view> oscString(std::span<const uint8_t> bytes, size_t& pos);

// The one value a built message may carry: none, a bool (",i" 1 or 0), a
// double (",f", rounded to single precision) or a string (",s").
using oscValue = std::variant<std::monostate, bool, double, std::string>;

// Encodes a message; without a value it has no type-tag string. Never fails.
// A string value is written up to its first zero byte, since a receiver would
// read the text only up to there anyway and would see the rest as bad padding.
std::vector<uint8_t> encodeOSC(std::string_view address, const oscValue& value = {});

}  // namespace lumivar::osc
