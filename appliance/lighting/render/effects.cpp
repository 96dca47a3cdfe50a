/*
 * Computes the effect layer: waveform and fan names map to enums, each leg's phase comes either
 * from free-timing speed since its start or from the shared beat grid, and a fan offset spreads
 * that phase across the effect's fixture list. applyEffectsToFixture finds each running effect
 * that lists the fixture, prepares it with prepareEffect, gets phases from the supplied timing
 * through legPhases, then applyPreparedEffect rewrites the fixture's values in place. Later
 * effects act on values earlier effects already changed. Hue legs go through an HSL round trip
 * instead of scaling single channels.
 */
#include "lighting/render/effects.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

// Floor-based fraction, in [0, 1) for finite x; e.g. frac(-0.25) is 0.75.
double frac(double x) { return x - std::floor(x); }

// ((x mod 1) + 1) mod 1 with the remainder keeping the dividend's sign: the
// position within a cycle, in [0, 1).
double cyclePosition(double x) { return std::fmod(std::fmod(x, 1.0) + 1.0, 1.0); }

// Folds case and maps "intensity" to "dimmer", so either name on a channel or a leg matches the
// other.
std::string canonicalAttribute(std::string_view s) {
    std::string folded = text::foldCase(s);
    if (folded == "intensity") return "dimmer";
    return folded;
}

}  // namespace

// std::round rounds half away from zero; e.g. 127.5 gives 128 and -3 gives 0.
int64_t clampEffectByte(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    if (r <= 0) return 0;
    if (r >= 255) return 255;
    return static_cast<int64_t>(r);
}

// Names compare exactly, including case, so "Ramp" reads as sine.
waveKind waveKindOf(std::string_view w) {
    if (w == "ramp") return waveKind::ramp;
    if (w == "ramp_down") return waveKind::rampDown;
    if (w == "triangle") return waveKind::triangle;
    if (w == "square") return waveKind::square;
    if (w == "stab") return waveKind::stab;
    if (w == "random") return waveKind::random;
    return waveKind::sine;  // "sine", "step" and anything else
}

fanKind fanKindOf(std::string_view m) {
    if (m == "alternate") return fanKind::alternate;
    if (m == "vee") return fanKind::vee;
    if (m == "symmetric") return fanKind::symmetric;
    if (m == "random") return fanKind::random;
    return fanKind::linear;
}

// Every shape except random reads the position within the cycle; random uses the whole cycle
// number, floor(phase) × 977 + seed, through a sine hash, so it holds one value per cycle. Sine is
// shifted a quarter turn: 0 at n = 0, 1 at n = 0.5.
double waveformValue(waveKind waveform, double phase, double seed) {
    const double n = cyclePosition(phase);
    switch (waveform) {
        case waveKind::ramp: return n;
        case waveKind::rampDown: return 1 - n;
        case waveKind::triangle: return 1 - std::abs(2 * n - 1);
        // Square is 0 for the first half of the cycle and 1 for the second; stab starts at 1 and
        // falls off as a cube.
        case waveKind::square: return n < 0.5 ? 0 : 1;
        case waveKind::stab: return (1 - n) * (1 - n) * (1 - n);
        case waveKind::random: return frac(std::sin(std::floor(phase) * 977 + seed) * 43758.5453123);
        case waveKind::sine: break;
    }
    return (std::sin(2 * std::numbers::pi * n - std::numbers::pi / 2) + 1) / 2;
}

double waveformValue(std::string_view waveform, double phase, double seed) {
    return waveformValue(waveKindOf(waveform), phase, seed);
}

double fanPhaseOffset(fanKind mode, int64_t index, int64_t count, double spread, double seed) {
    if (mode == fanKind::alternate) return index % 2 != 0 ? 0.5 : 0;
    if (count <= 1) return 0;
    const double i = static_cast<double>(index);
    const double c = static_cast<double>(count - 1) / 2;
    switch (mode) {
        case fanKind::vee: return spread * (i - c) / c;
        case fanKind::symmetric: return spread * std::abs(i - c) / c;
        case fanKind::random: return frac(std::sin(131.7 * i + 7.13 * seed) * 43758.5453123) * spread;
        default: return spread * i / static_cast<double>(count - 1);
    }
}

double fanPhaseOffset(std::string_view mode, int64_t index, int64_t count, double spread, double seed) {
    return fanPhaseOffset(fanKindOf(mode), index, count, spread, seed);
}

// Snaps to the nearest power of two on a log scale; e.g. 0.7 has log2 about -0.51, which rounds to
// -1, giving 0.5; 3 gives 4.
double pow2SnapRateScale(double x) {
    if (std::isnan(x) || std::isinf(x) || x <= 0) return 1;
    return std::exp2(std::round(std::log2(x)));
}

double oscillatorPhase(const lightingEffectLeg& leg, const lightingEffect& effect, const effectTiming& timing) {
    const double beatsMul = leg.BeatsMul > 0 ? leg.BeatsMul : 1;
    const double rateScale = effect.RateScale ? *effect.RateScale : 1;
    if (effect.Beats > 0 && timing.BPM > 0) {
        return pow2SnapRateScale(rateScale) * (timing.BPM / 60 * secondsOf(timing.Now - timing.BeatAnchor)) /
                   (beatsMul * effect.Beats) +
               leg.PhaseDeg / 360;
    }
    return std::max(0.0, secondsOf(timing.Now - timing.StartedAt)) * effect.RateHz * rateScale / beatsMul +
           leg.PhaseDeg / 360;
}

bool effectAttributeMatches(std::string_view channelID, std::string_view attribute) {
    return canonicalAttribute(channelID) == canonicalAttribute(attribute);
}

// Inputs are bytes divided by 255, outputs are h, s and l in 0..1; equal components give hue and
// saturation 0. E.g. 255, 0, 0 gives h 0, s 1, l 0.5.
hsl rgbToHSL(double r, double g, double b) {
    r /= 255;
    g /= 255;
    b /= 255;
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    const double l = (mx + mn) / 2;
    const double d = mx - mn;
    if (d == 0) return hsl{0, 0, l};
    const double s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    double h;
    if (mx == r)
        h = ((g - b) / d + (g < b ? 6 : 0)) / 6;
    else if (mx == g)
        h = ((b - r) / d + 2) / 6;
    else
        h = ((r - g) / d + 4) / 6;
    return hsl{h, s, l};
}

namespace {
// t is wrapped only once into 0..1, which covers h in [0, 1) shifted by a third of a turn either
// way, as rotateHue passes.
double hueComponent(double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 1.0 / 2) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}
}  // namespace

// Zero saturation gives grey at round(255 × l); otherwise red, green and blue sample hueComponent
// a third of a turn apart. Results are rounded but not clamped.
rgb hslToRGB(double h, double s, double l) {
    if (s == 0) {
        double v = std::round(255 * l);
        return rgb{v, v, v};
    }
    const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const double p = 2 * l - q;
    return rgb{std::round(255 * hueComponent(p, q, h + 1.0 / 3)), std::round(255 * hueComponent(p, q, h)),
               std::round(255 * hueComponent(p, q, h - 1.0 / 3))};
}

void rotateHue(const fixtureShape& shape, std::vector<int64_t>& values, double wave, double depth) {
    // A shape missing any of the three colour positions leaves the values unchanged.
    if (shape.red < 0 || shape.green < 0 || shape.blue < 0) return;
    auto& r = values[static_cast<size_t>(shape.red)];
    auto& g = values[static_cast<size_t>(shape.green)];
    auto& b = values[static_cast<size_t>(shape.blue)];
    const hsl c = rgbToHSL(static_cast<double>(r), static_cast<double>(g), static_cast<double>(b));
    // Grey has no hue to turn, so it is kept as is rather than rebuilt through rounding.
    if (c.s == 0) return;
    // The turn is wave × depth of a full circle, wrapped into [0, 1); e.g. hue 0.9 plus 0.3 gives
    // 0.2.
    const double hue = cyclePosition(c.h + wave * depth);
    const rgb out = hslToRGB(hue, c.s, c.l);
    r = clampEffectByte(out.r);
    g = clampEffectByte(out.g);
    b = clampEffectByte(out.b);
}

// A fresh key table is built here only to locate the colour channels through shapeOf.
void applyHueRotation(lightingFixture& fixture, double wave, double depth) {
    attributeKeys keys;
    const fixtureShape shape = shapeOf(fixture, keys);
    rotateHue(shape, fixture.Values, wave, depth);
}

// ---------------------------------------------------------------------------
// Effect application

preparedEffect prepareEffect(const lightingEffect& e, int64_t position, attributeKeys& keys) {
    preparedEffect p;
    p.lowerID = text::toLower(e.ID);
    p.position = position;
    const double depthScale = e.DepthScale ? *e.DepthScale : 1;
    auto add = [&](lightingEffectLeg leg) {
        preparedLeg pl;
        pl.key = keys.key(leg.Attribute);
        pl.hue = leg.Attribute == "hue";
        // "step" without step values falls back to the waveform enum, where "step" reads as sine.
        pl.stepMode = leg.Waveform == "step" && !leg.StepValues.empty();
        pl.wave = waveKindOf(leg.Waveform);
        pl.fan = fanKindOf(leg.FanMode);
        pl.spread = leg.PhaseSpread / 360;
        // Depth in percent becomes 0..1 times the depth scale, clamped; e.g. Depth 80 with scale
        // 1.5 gives 1.2, clamped to 1.
        pl.depth = std::clamp(leg.Depth / 100 * depthScale, 0.0, 1.0);
        pl.leg = std::move(leg);
        p.legs.push_back(std::move(pl));
    };
    // The main leg is legs[0], and legPhases fills phases in the same order, so legs and phases
    // line up index for index.
    add(e.mainLeg());
    for (const auto& leg : e.Oscillators) add(leg);
    return p;
}

void legPhases(const preparedEffect& p, const lightingEffect& e, const effectTiming& timing, std::vector<double>& out) {
    // out is resized rather than rebuilt, so one buffer can serve every effect in turn.
    out.resize(p.legs.size());
    for (size_t k = 0; k < p.legs.size(); ++k) out[k] = oscillatorPhase(p.legs[k].leg, e, timing);
}

void applyPreparedEffect(const preparedEffect& p, const std::vector<double>& phases, int64_t index, int64_t count,
                         const lightingProfile& profile, const fixtureShape& shape, std::vector<int64_t>& values) {
    // Only channels present in both the profile and the values are touched.
    const size_t channels = std::min(profile.Channels.size(), values.size());
    const double seed = static_cast<double>(index);
    for (size_t k = 0; k < p.legs.size(); ++k) {
        const preparedLeg& pl = p.legs[k];
        const lightingEffectLeg& leg = pl.leg;
        // The fan seed is the effect's list position while the waveform seed is the fixture's
        // index, so random fans vary per effect and random waves per fixture.
        const double offset = fanPhaseOffset(pl.fan, index, count, pl.spread, static_cast<double>(p.position));
        const double phase = phases[k] + offset;
        const double depth = pl.depth;
        if (pl.hue) {
            rotateHue(shape, values, waveformValue(pl.wave, phase, seed), depth);
            continue;
        }
        double step = 0;
        double wave = 0;
        if (pl.stepMode) {
            const double n = static_cast<double>(leg.StepValues.size());
            // Step mode indexes the list by whole cycle, wrapping negatives: with 4 values, phase
            // -1.2 floors to -2, fmod gives -2, plus 4 is 2, so StepValues[2]. A non-finite phase
            // uses the first value.
            double whole = std::isfinite(phase) ? std::floor(phase) : 0;
            double at = std::fmod(n + std::fmod(whole, n), n);
            step = static_cast<double>(leg.StepValues[static_cast<size_t>(at)]);
        } else {
            wave = waveformValue(pl.wave, phase, seed);
        }
        for (size_t i = 0; i < channels; ++i) {
            // Every channel whose attribute key equals the leg's is changed, not just the first.
            if (shape.attribute[i] != pl.key) continue;
            const double level = static_cast<double>(values[i]);
            double v;
            // Step moves the level toward the step value by depth; a swing channel moves around
            // its level by up to ±127 × depth; any other channel is scaled between level at wave 1
            // and level × (1 - depth) at wave 0, e.g. level 200, depth 0.5, wave 0 gives 100.
            if (pl.stepMode)
                v = level * (1 - depth) + step * depth;
            else if (shape.flags[i] & chSwing)
                v = level + 127 * (2 * wave - 1) * depth;
            else
                v = level * (1 - depth + wave * depth);
            values[i] = clampEffectByte(v);
        }
    }
}

void applyEffectsToFixture(lightingFixture& fixture, const std::vector<lightingEffect>& effects,
                           const effectTimingFunc& timing) {
    attributeKeys keys;
    const fixtureShape shape = shapeOf(fixture, keys);
    std::vector<double> phases;
    for (size_t k = 0; k < effects.size(); ++k) {
        const lightingEffect& e = effects[k];
        if (!e.Running) continue;
        // The index is the fixture's first case-insensitive match in the effect's list; effects
        // that do not list it are skipped.
        int64_t index = -1;
        for (size_t j = 0; j < e.FixtureIDs.size(); ++j) {
            if (text::equalFold(e.FixtureIDs[j], fixture.ID)) {
                index = static_cast<int64_t>(j);
                break;
            }
        }
        if (index < 0) continue;
        // Positions count from 1 over the whole list, stopped effects included, so one effect
        // starting or stopping does not shift another's random fan.
        const preparedEffect p = prepareEffect(e, static_cast<int64_t>(k) + 1, keys);
        legPhases(p, e, timing(e), phases);
        applyPreparedEffect(p, phases, index, static_cast<int64_t>(e.FixtureIDs.size()), fixture.Profile, shape,
                            fixture.Values);
    }
}

}  // namespace lumivar::lighting
