// Effects: waveforms laid over fixtures while they run, and the store's
// playback clock that times them (and holds the cue fade and the flash pulse).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lighting/render/channels.hpp"
#include "lighting/render/cues.hpp"
#include "lighting/render/flash.hpp"
#include "lighting/show/model.hpp"
#include "platform/clock.hpp"

namespace lumivar::lighting {

// When one effect or chase is evaluated.
struct effectTiming {
    Instant Now;
    Instant StartedAt;   // start of its phase
    Instant BeatAnchor;  // beat 0 of the tempo grid
    double BPM = 0;      // 0: no tempo
};

// Rounds half away from zero and clamps to 0..255; not-a-number gives 0.
int64_t clampEffectByte(double v);

enum class waveKind : uint8_t { sine, ramp, rampDown, triangle, square, stab, random };
enum class fanKind : uint8_t { linear, symmetric, vee, random, alternate };
// Unknown names read as sine and linear.
waveKind waveKindOf(std::string_view waveform);
fanKind fanKindOf(std::string_view mode);

// Value 0..1 of a waveform at a phase in cycles; seed varies "random" per
// fixture.
double waveformValue(std::string_view waveform, double phase, double seed);
double waveformValue(waveKind waveform, double phase, double seed);

// Phase offset in cycles of the fixture at index (from 0) of count, for a fan
// mode and a spread in cycles; seed varies "random" per effect.
double fanPhaseOffset(std::string_view mode, int64_t index, int64_t count, double spread, double seed);
double fanPhaseOffset(fanKind mode, int64_t index, int64_t count, double spread, double seed);

// 2 to the power of log2(x) rounded half away from zero; 1 for NaN, infinity,
// and x <= 0.
double pow2SnapRateScale(double x);

// Phase of a leg in cycles, before the fan offset.
double oscillatorPhase(const lightingEffectLeg& leg, const lightingEffect& effect, const effectTiming& timing);

// A channel identity matches an attribute ignoring letter case; "dimmer" and
// "intensity" also match each other.
bool effectAttributeMatches(std::string_view channelID, std::string_view attribute);

struct hsl {
    double h = 0, s = 0, l = 0;
};
struct rgb {
    double r = 0, g = 0, b = 0;  // each already rounded to a whole number
};
hsl rgbToHSL(double r, double g, double b);
rgb hslToRGB(double h, double s, double l);

// Rotates the hue of the fixture's red, green and blue channels by wave x depth
// of a turn; grey, white and black stay as they are.
void applyHueRotation(lightingFixture& fixture, double wave, double depth);

using effectTimingFunc = std::function<effectTiming(const lightingEffect&)>;

// Free-timing speed: an effect's cycles a second (rateHz x rateScale), a
// chase's steps a second at the fixed 120 beats a minute.
double freeSpeed(const lightingEffect& effect);
double freeSpeed(const lightingChase& chase);

// The start of a phase that ran from start at speed `from` until now, moved so
// that at speed `to` the phase at now is the same. Unchanged when either
// speed is not a positive finite number.
Instant keepPhase(Instant start, Instant now, double from, double to);

// Applies every running effect that lists the fixture, in list order.
void applyEffectsToFixture(lightingFixture& fixture, const std::vector<lightingEffect>& effects,
                           const effectTimingFunc& timing);

// The store's playback clock. Only touched under the store lock.
struct lightingEffectClock {
    flashPulse flash;
    cueFadeClock fade;
    // Lower-case identity of each running effect and chase -> start of its phase.
    std::unordered_map<std::string, Instant> startedAt;
    // The same identities -> the free-timing speed each last ran at (cycles
    // or steps a second), so that a change of speed keeps the phase.
    std::unordered_map<std::string, double> speeds;
    double tempoBPM = 0;
    Instant beatAnchor;

    // Starts the phase of effects and chases that began running, forgets the
    // ones that stopped, and re-anchors the beat grid when the tempo changed.
    // When the free-timing speed of a running effect or chase changed, its
    // start moves so that its phase at now stays where it was. A patch whose
    // effects, chases or tempo cannot be decoded changes nothing.
    void observe(std::string_view patch, Instant now);
    // The same from decoded records; bpm is 0 without a tempo.
    void observeRecords(const std::vector<lightingEffect>& effects, const std::vector<lightingChase>& chases,
                        double bpm, Instant now);

    // Reacts to a saved change of the cue press and executor press.
    void observeCue(std::string_view previous, std::string_view next, Instant now);
    // The same from decoded documents.
    void observeCueRecords(const cueDocument& previous, const cueDocument& next, Instant now);

    effectTiming timing(std::string_view id, Instant now) const;
};

// ---------------------------------------------------------------------------
// The effect layer with everything that does not depend on time worked out
// once per document; the renderer keeps these with the decoded patch.

struct preparedLeg {
    lightingEffectLeg leg;
    uint32_t key = 0;       // attributeKeys key of the attribute
    bool hue = false;       // attribute exactly "hue"
    bool stepMode = false;  // waveform "step" with step values
    waveKind wave = waveKind::sine;
    fanKind fan = fanKind::linear;
    double spread = 0;  // phaseSpread in cycles
    double depth = 0;   // depth 0..1 with the effect's depth scale
};

struct preparedEffect {
    std::string lowerID;
    int64_t position = 0;           // in the document's effect list, from 1
    std::vector<preparedLeg> legs;  // main leg first
};

preparedEffect prepareEffect(const lightingEffect& e, int64_t position, attributeKeys& keys);

// Phase of each leg at this timing, before fan offsets.
void legPhases(const preparedEffect& p, const lightingEffect& e, const effectTiming& timing, std::vector<double>& out);

// Applies one effect to a fixture that stands at index of count in its list.
void applyPreparedEffect(const preparedEffect& p, const std::vector<double>& phases, int64_t index, int64_t count,
                         const lightingProfile& profile, const fixtureShape& shape, std::vector<int64_t>& values);

// Hue rotation on values, with the colour positions of the shape.
void rotateHue(const fixtureShape& shape, std::vector<int64_t>& values, double wave, double depth);

}  // namespace lumivar::lighting
