// What each channel of a fixture means to the render layers, worked out once
// per fixture from its profile: which channels the master scales, which emit
// light, how a fade moves each one, where the colour channels sit, and the
// key under which an effect attribute finds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lighting/show/model.hpp"

namespace lumivar::lighting {

// Effect attribute keys. An attribute and a channel identity match when they
// are equal ignoring letter case; "dimmer" and "intensity" also match each
// other. Two texts get the same key exactly when they match.
class attributeKeys {
public:
    uint32_t key(std::string_view text);

private:
    std::unordered_map<std::string, uint32_t> ids_;
};

enum channelFlag : uint8_t {
    chIntensity = 1 << 0,     // identity exactly "dimmer" or "intensity"
    chMasterScaled = 1 << 1,  // the master scales it
    chEmitter = 1 << 2,       // a light source
    chSwing = 1 << 3,         // identity in lower case "pan" or "tilt": effects swing around it
};

enum class fadeKind : uint8_t {
    snap,    // takes the target at once
    linear,  // emitters, and pan/tilt without a fine partner
    wide,    // pan/tilt moved as 16 bits together with the fine partner
};

struct fixtureShape {
    std::string lowerID;
    std::vector<uint8_t> flags;        // per channel, channelFlag bits
    std::vector<fadeKind> fade;        // per channel
    std::vector<int32_t> finePartner;  // per channel: for fadeKind::wide the fine channel's position
    std::vector<uint32_t> attribute;   // per channel: attributeKeys key of the identity
    // Last positions (that have values) whose lower-case identity is "red",
    // "green", "blue"; -1 when missing.
    int32_t red = -1, green = -1, blue = -1;
};

fixtureShape shapeOf(const lightingFixture& f, attributeKeys& keys);

}  // namespace lumivar::lighting
