// An output route: one universe sent to one Art-Net node. Header-only so the
// renderer's footprint rule and the output package share the record without
// depending on each other.
#pragma once

#include <cstdint>
#include <string>

namespace lumivar::dmx {

struct lightingRoute {
    std::string ID;
    int64_t Universe = 0;     // 1 to 63999
    std::string Destination;  // IPv4 text
    int64_t PortAddress = 0;  // 0 to 32767
    bool operator==(const lightingRoute&) const = default;
};

}  // namespace lumivar::dmx
