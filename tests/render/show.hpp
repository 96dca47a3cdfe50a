// Small builders for show records used by the render tests.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "lighting/show/model.hpp"
#include "platform/clock.hpp"

namespace show {

using namespace lumivar;
using namespace lumivar::lighting;

// A UUID text ending in the number n.
inline std::string uid(int n) {
    // The fixed prefix plus n zero-padded to twelve digits makes a 36-character text that fits the
    // 40-byte buffer; uid(7) ends in 000000000007, so small numbers give distinct IDs.
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

inline lightingProfile profile(std::string id, std::initializer_list<const char*> channels) {
    lightingProfile p;
    p.ID = std::move(id);
    p.Name = p.ID + " profile";
    // Channels keep the order given, and the values vectors passed to par, head and look line up
    // with it position by position; each channel's name is its key plus " name".
    for (const char* c : channels) p.Channels.push_back({c, std::string(c) + " name", 0});
    return p;
}

inline lightingFixture fixture(std::string id, int64_t universe, int64_t address, lightingProfile prof,
                               std::vector<int64_t> values) {
    lightingFixture f;
    f.ID = std::move(id);
    // substr(30) keeps the last six characters of a uid text, so uid(3) becomes "Fixture 000003";
    // an ID shorter than 30 characters makes substr throw std::out_of_range.
    f.Name = "Fixture " + f.ID.substr(30);
    f.Universe = universe;
    f.Address = address;
    f.Profile = std::move(prof);
    f.Values = std::move(values);
    return f;
}

// A fixture with dimmer, red, green, blue.
inline lightingFixture par(std::string id, int64_t universe, int64_t address, std::vector<int64_t> values) {
    return fixture(std::move(id), universe, address, profile("rgb-dimmer", {"dimmer", "red", "green", "blue"}),
                   std::move(values));
}

// A moving head: pan, panFine, tilt, tiltFine, dimmer, red, gobo.
inline lightingFixture head(std::string id, int64_t universe, int64_t address, std::vector<int64_t> values) {
    return fixture(std::move(id), universe, address,
                   profile("spot-16", {"pan", "panFine", "tilt", "tiltFine", "dimmer", "red", "gobo"}),
                   std::move(values));
}

inline lightingCueLook look(const lightingFixture& f, std::vector<int64_t> values) {
    // The look carries a copy of the fixture's profile next to its values, so the cue knows which
    // position is which channel.
    return lightingCueLook{f.ID, f.Profile, std::move(values)};
}

inline lightingCue cue(std::string id, std::vector<lightingCueLook> looks, int64_t fadeMs = 0) {
    lightingCue c;
    c.ID = std::move(id);
    c.Name = "Cue";
    c.Looks = std::move(looks);
    c.FadeMs = fadeMs;
    return c;
}

inline lightingEffect effect(std::string id, std::string waveform, std::string attribute,
                             std::vector<std::string> fixtureIDs, double rateHz = 1, double depth = 100) {
    lightingEffect e;
    e.ID = std::move(id);
    e.Name = "Effect";
    e.Waveform = std::move(waveform);
    e.Attribute = std::move(attribute);
    e.RateHz = rateHz;
    e.Depth = depth;
    e.FixtureIDs = std::move(fixtureIDs);
    // The presence flag is set together with the list, so an empty list, as timelines_test gives
    // effect 61, is still flagged.
    e.hasFixtureIDs = true;
    e.Running = true;
    return e;
}

inline lightingChase chase(std::string id, std::vector<std::string> cueIDs, double beatsPerStep = 1,
                           int64_t direction = 1, int64_t fadeMs = 0) {
    lightingChase c;
    c.ID = std::move(id);
    c.Name = "Chase";
    c.CueIDs = std::move(cueIDs);
    c.hasCueIDs = true;
    c.BeatsPerStep = beatsPerStep;
    c.Direction = direction;
    c.FadeMs = fadeMs;
    c.Running = true;
    return c;
}

// Every test time is an offset from the manual clock's default start, so at(-250) lies 250 ms
// before t0().
inline Instant t0() { return ManualClock::defaultStart(); }
inline Instant at(int64_t ms) { return t0() + std::chrono::milliseconds(ms); }

}  // namespace show
