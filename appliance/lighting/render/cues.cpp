/*
 * Fades fixtures from a start state to a cue's target and reads values out of cue looks.
 * cueFadeClock turns elapsed time, frozen at the pause instant when paused, into a fraction and
 * finds each fixture's start state by lower-case identity. fadeFixture and fadeValues interpolate
 * only when both sides share the profile identity, the channel identities and complete value
 * lists. The look helpers find a fixture's look in a cue and copy the channels it names, handling
 * fine pan and tilt through their coarse channel.
 */
#include "lighting/render/cues.hpp"

#include <algorithm>
#include <cmath>

#include "lighting/render/effects.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

bool sameLayout(const lightingProfile& targetProfile, size_t targetValues, const lightingProfile& startProfile,
                size_t startValues) {
    const auto& a = targetProfile.Channels;
    const auto& b = startProfile.Channels;
    // Each value list must match its channel count exactly; any mismatch leaves the target as it
    // is instead of fading.
    if (targetValues != a.size() || startValues != b.size() || a.size() != b.size()) return false;
    if (targetProfile.ID != startProfile.ID) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ID != b[i].ID) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fade clock

std::optional<double> cueFadeClock::fraction(Instant now) const {
    // A zero or negative duration means no fade is running.
    if (duration.count() <= 0) return std::nullopt;
    // While paused, elapsed time stops at the pause instant.
    Duration elapsed = (pause ? *pause : now) - start;
    double f = static_cast<double>(elapsed.count()) / static_cast<double>(duration.count());
    if (f < 0) f = 0;
    // A fraction at or past 1 counts as finished, so the caller gets no fraction and uses the
    // target.
    if (!(f < 1)) return std::nullopt;
    return f;
}

lightingFixture cueFadeClock::sample(Instant now, const lightingFixture& fixture) const {
    auto f = fraction(now);
    // With no fade running, no start states, or no start state for this fixture, the fixture is
    // returned unchanged.
    if (!f || from.empty()) return fixture;
    auto it = from.find(text::toLower(fixture.ID));
    if (it == from.end()) return fixture;
    return fadeFixture(*f, fixture, it->second);
}

Duration cueFadeClock::remaining(Instant now) const {
    if (duration.count() <= 0) return Duration{0};
    // E.g. a 2 s fade started 0.5 s ago has 1.5 s left; a negative result becomes 0.
    Duration left = duration - ((pause ? *pause : now) - start);
    return left.count() < 0 ? Duration{0} : left;
}

// ---------------------------------------------------------------------------
// Interpolation

void fadeValues(double fraction, const lightingProfile& targetProfile, const fixtureShape& shape,
                std::vector<int64_t>& values, const lightingProfile& startProfile, const std::vector<int64_t>& from) {
    // The layout check is repeated here because fadeValues can be called without fadeFixture;
    // after it, values and from have the same length.
    if (!sameLayout(targetProfile, values.size(), startProfile, from.size())) return;
    for (size_t i = 0; i < values.size(); ++i) {
        switch (shape.fade[i]) {
            // Snap channels hold the target value for the whole fade.
            case fadeKind::snap: break;
            case fadeKind::linear: {
                double a = static_cast<double>(from[i]);
                double b = static_cast<double>(values[i]);
                values[i] = clampEffectByte(a + (b - a) * fraction);
                break;
            }
            case fadeKind::wide: {
                size_t g = static_cast<size_t>(shape.finePartner[i]);
                // Each side is coarse times 256 plus fine; e.g. 0x1000 to 0x2000 at 0.5 gives
                // 0x1800, so coarse 0x18 and fine 0x00.
                double a = static_cast<double>(from[i] * 256 + from[g]);
                double b = static_cast<double>(values[i] * 256 + values[g]);
                double v = std::round(a + (b - a) * fraction);
                int64_t w = std::isnan(v) ? 0 : static_cast<int64_t>(std::clamp(v, 0.0, 65535.0));
                values[g] = w % 256;
                values[i] = w / 256;
                break;
            }
        }
    }
}

lightingFixture fadeFixture(double fraction, const lightingFixture& target, const lightingFixture& start) {
    lightingFixture out = target;
    if (!sameLayout(target.Profile, target.Values.size(), start.Profile, start.Values.size())) return out;
    attributeKeys keys;
    // A fresh attributeKeys is enough, since only fade kinds and fine partners are read.
    fixtureShape shape = shapeOf(target, keys);
    fadeValues(fraction, target.Profile, shape, out.Values, start.Profile, start.Values);
    return out;
}

// ---------------------------------------------------------------------------
// Looks

const int64_t* lookChannelValue(const lightingCueLook& look, std::string_view id) {
    const auto& ch = look.Profile.Channels;
    // Only positions with both a channel and a value are searched; the first exact, case-sensitive
    // identity match wins.
    const size_t n = std::min(ch.size(), look.Values.size());
    for (size_t j = 0; j < n; ++j)
        if (ch[j].ID == id) return &look.Values[j];
    return nullptr;
}

const lightingCueLook* findLook(const lightingCue* cue, std::string_view fixtureID) {
    if (!cue) return nullptr;
    for (const auto& look : cue->Looks)
        if (text::equalFold(look.FixtureID, fixtureID)) return &look;
    return nullptr;
}

namespace {

bool profileHas(const lightingProfile& p, std::string_view id) {
    for (const auto& c : p.Channels)
        if (c.ID == id) return true;
    return false;
}

}  // namespace

int64_t applyLookValues(const lightingProfile& profile, std::vector<int64_t>& values, const lightingCueLook& look) {
    int64_t set = 0;
    const auto& channels = profile.Channels;
    for (size_t i = 0; i < channels.size() && i < values.size(); ++i) {
        const std::string& id = channels[i].ID;
        // A fine pan or tilt is written only when both the profile and the look have the coarse
        // axis, and a look without the fine value writes 0 there; otherwise the fine channel is
        // left untouched.
        if (id == "panFine" || id == "tiltFine") {
            std::string_view axis = id == "panFine" ? "pan" : "tilt";
            if (profileHas(profile, axis) && lookChannelValue(look, axis)) {
                const int64_t* v = lookChannelValue(look, id);
                values[i] = v ? *v : 0;
                ++set;
            }
            continue;
        }
        if (const int64_t* v = lookChannelValue(look, id)) {
            values[i] = *v;
            ++set;
        }
    }
    // The count is how many channels were written.
    return set;
}

int64_t applyOSCCueLook(lightingFixture& fixture, const lightingCueLook& look) {
    return applyLookValues(fixture.Profile, fixture.Values, look);
}

}  // namespace lumivar::lighting
