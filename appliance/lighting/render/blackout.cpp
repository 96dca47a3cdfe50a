#include "lighting/render.hpp"

namespace lumivar::lighting {

void zeroEmitterSlots(int64_t universe, dmxSlots& slots, const std::vector<lightingFixture>& fixtures) {
    for (const auto& f : fixtures) {
        if (f.Universe != universe) continue;
        const auto& channels = f.Profile.Channels;
        for (size_t i = 0; i < channels.size(); ++i) {
            if (!isEmitterChannel(f.Profile.ID, channels[i].ID)) continue;
            const int64_t slot = f.Address + static_cast<int64_t>(i);
            if (slot >= 1 && slot <= 512) slots[static_cast<size_t>(slot - 1)] = 0;
        }
    }
}

void blackoutFixture(lightingFixture& f) {
    const auto& channels = f.Profile.Channels;
    for (size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].ID == "dimmer") {
            if (i < f.Values.size()) f.Values[i] = 0;
            return;
        }
    }
    for (size_t i = 0; i < channels.size() && i < f.Values.size(); ++i) {
        const std::string& id = channels[i].ID;
        if (id == "pan" || id == "tilt" || id == "panFine" || id == "tiltFine") continue;
        f.Values[i] = 0;
    }
}

}  // namespace lumivar::lighting
