// Interim definitions of the model helpers the renderer needs while the
// record decoders are not merged yet. Removed again when model.cpp lands.
#include <cstdio>

#include "lighting/model.hpp"

namespace lumivar::lighting {

// Copies the effect's own fields into a leg; an empty FanMode becomes "linear" and BeatsMul is
// always 1.
lightingEffectLeg lightingEffect::mainLeg() const {
    lightingEffectLeg leg;
    leg.Waveform = Waveform;
    leg.Attribute = Attribute;
    leg.Depth = Depth;
    leg.PhaseSpread = PhaseSpread;
    leg.FanMode = FanMode.empty() ? "linear" : FanMode;
    leg.PhaseDeg = PhaseDeg;
    leg.BeatsMul = 1;
    leg.StepValues = StepValues;
    return leg;
}

bool isIntensityChannel(std::string_view id) { return id == "dimmer" || id == "intensity"; }

// The generic colour and intensity names count for every profile, while the per-cell names count
// only for the one profile checked below.
bool isEmitterChannel(std::string_view profileID, std::string_view id) {
    if (id == "uv" || id == "red" || id == "blue" || id == "amber" || id == "green" || id == "white" ||
        id == "dimmer" || id == "intensity")
        return true;
    if (profileID != "blizzard-stormchaser-supercell-52") return false;
    // "cell<1..16><Red|Green|Blue>"
    if (id.size() < 7 || id.substr(0, 4) != "cell") return false;
    std::string_view rest = id.substr(4);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Takes one or two digits with no leading zero: "cell16Red" passes, "cell07Red" fails here and
    // "cell17Red" fails the range check below.
    if (digits == 0 || digits > 2 || rest[0] == '0') return false;
    int n = 0;
    for (size_t i = 0; i < digits; ++i) n = n * 10 + (rest[i] - '0');
    if (n < 1 || n > 16) return false;
    std::string_view colour = rest.substr(digits);
    return colour == "Red" || colour == "Green" || colour == "Blue";
}

// Coarse and fine pan and tilt only; any other name is not a position channel.
bool isPositionChannel(std::string_view id) {
    return id == "pan" || id == "tilt" || id == "panFine" || id == "tiltFine";
}

}  // namespace lumivar::lighting
