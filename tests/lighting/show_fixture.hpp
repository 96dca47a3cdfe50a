// A small show document that uses every key of the format and passes
// validation. Tests mutate it to produce one fault at a time.
#pragma once

#include <string>

namespace lumivar::testing {

// F1 is the id of the fixture in kShow. C1, G1, E1, CH1, X1 and T1 serve as the ids of its cue,
// group, effect, chase, executor and timeline, so every cross-reference below names a member that
// exists.
inline const std::string F1 = "11111111-1111-4111-8111-111111111111";
inline const std::string F2 = "22222222-2222-4222-8222-222222222222";
inline const std::string C1 = "c1c1c1c1-0000-4000-8000-000000000001";
inline const std::string G1 = "a1a1a1a1-0000-4000-8000-000000000001";
inline const std::string E1 = "e1e1e1e1-0000-4000-8000-000000000001";
inline const std::string CH1 = "cccccccc-0000-4000-8000-000000000001";
inline const std::string X1 = "dddddddd-0000-4000-8000-000000000001";
inline const std::string T1 = "ffffffff-0000-4000-8000-000000000001";

// A four-channel profile in the order dimmer, red, green, blue. Each values array that follows
// this profile has four entries in that same order.
inline const std::string kProfile = R"({"id":"rgb-dimmer","name":"RGB dimmer","channels":[)"
                                    R"({"id":"dimmer","name":"Dimmer","defaultValue":0},)"
                                    R"({"id":"red","name":"Red","defaultValue":0},)"
                                    R"({"id":"green","name":"Green","defaultValue":0},)"
                                    R"({"id":"blue","name":"Blue","defaultValue":0}]})";

// Universe and address default to 1. With the profile's channel order, the values give dimmer 255,
// red 10, green 20 and blue 30.
inline std::string fixtureJSON(const std::string& id, int universe = 1, int address = 1) {
    return R"({"id":")" + id + R"(","name":"Spot","universe":)" + std::to_string(universe) + R"(,"address":)" +
           std::to_string(address) + R"(,"profile":)" + kProfile + R"(,"values":[255,10,20,30]})";
}

// The effect drives the dimmer with a sine wave and carries one step oscillator on red. It targets
// only F1 and is stored as running, with rateScale 1 and depthScale 0.5.
inline std::string effectJSON(const std::string& id) {
    return R"({"id":")" + id +
           R"(","name":"Pulse","waveform":"sine","attribute":"dimmer","rateHz":1,"depth":50,"phaseSpread":90,)"
           R"("fanMode":"linear","oscillators":[{"waveform":"step","attribute":"red","depth":100,"phaseSpread":0,)"
           R"("fanMode":"alternate","phaseDeg":0,"beatsMul":2,"stepValues":[0,255]}],"fixtureIDs":[")" +
           F1 + R"("],"running":true,"rateScale":1,"depthScale":0.5})";
}

// The chase lists C1 twice, giving two steps on the same cue. It is stored as not running.
inline std::string chaseJSON(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"Step","cueIDs":[")" + C1 + R"(",")" + C1 +
           R"("],"beatsPerStep":1,"direction":1,"fadeMs":250,"running":false})";
}

// Seven sections, each with a kind and a column span. The pilot page in kShow embeds this as its
// surfaceLayout.
inline const std::string kLayout =
    R"({"version":1,"showGrid":true,"sections":[{"kind":"cues","span":12},{"kind":"master","span":4},)"
    R"({"kind":"dimmers","span":8},{"kind":"colors","span":6},{"kind":"groups","span":6},)"
    R"({"kind":"effects","span":6},{"kind":"chases","span":6}]})";

// Built by concatenation so the ids above line up. The pilot page refers to the cue, fixture,
// group, effect, chase and executor, and the executor, fires, timeline clip, park and isolation
// point back at them too. The document also holds a fractional cueNumber, a mixed-case colour and
// a negative placement coordinate.
inline const std::string kShow =
    R"({"fixtures":[)" + fixtureJSON(F1) +
    R"(],)"
    R"("cues":[{"id":")" +
    C1 + R"(","name":"Warm","cueNumber":1.5,"followMs":0,"fadeMs":500,"effectIDs":[")" + E1 +
    R"("],"stopChases":false,"looks":[{"fixtureID":")" + F1 + R"(","profile":)" + kProfile +
    R"(,"values":[200,255,100,0]}]}],)"
    R"("groups":[{"id":")" +
    G1 + R"(","name":"All","fixtureIDs":[")" + F1 +
    R"("],"submaster":0.8}],)"
    R"("presets":[{"id":"b1b1b1b1-0000-4000-8000-000000000001","name":"Red","kind":"color","values":{"red":255,"green":0}},)"
    R"({"id":"b1b1b1b1-0000-4000-8000-000000000002","name":"Centre","kind":"position","values":{"pan":128,"panFine":0,"tilt":100}}],)"
    R"("pilotPages":[{"id":"0a0a0a0a-0000-4000-8000-000000000001","name":"Main","cueIDs":[")" +
    C1 + R"("],"dimmerFixtureIDs":[")" + F1 + R"("],"rgbFixtureIDs":[],"groupIDs":[")" + G1 + R"("],"effectIDs":[")" +
    E1 + R"("],"chaseIDs":[")" + CH1 + R"("],"executorIDs":[")" + X1 +
    R"("],"usesPerformanceSurface":true,"surfaceLayout":)" + kLayout +
    R"(,"columnCount":2}],)"
    R"("parks":[{"fixtureID":")" +
    F1 + R"(","profile":)" + kProfile +
    R"(,"values":[0,0,0,0]}],)"
    R"("stackAuto":true,"stackLoop":false,)"
    R"("isolation":{"solos":[],"highlights":[")" +
    F1 +
    R"("]},)"
    R"("rigRoom":{"width":10,"depth":8,"height":4,"placements":[{"fixtureID":")" +
    F1 +
    R"(","x":-2.5,"y":3,"z":1,"heading":90}]},)"
    R"("executors":[{"id":")" +
    X1 + R"(","slot":1,"name":"Go","color":"#FFaa00","macro":false,"actions":[{"kind":"cue","targetID":")" + C1 +
    R"("}]}],)"
    R"("executorFire":{"id":"dddddddd-1111-4000-8000-000000000001","executorID":")" +
    X1 + R"(","restartIDs":[")" + E1 +
    R"("]},)"
    R"("cueFire":{"id":"c1c1c1c1-1111-4000-8000-000000000001","cueID":")" +
    C1 +
    R"(","paused":false},)"
    R"("timelines":[{"id":")" +
    T1 + R"(","name":"Intro","loop":true,"clips":[{"id":"ffffffff-1111-4000-8000-000000000001","cueID":")" + C1 +
    R"(","atMs":0,"durationMs":1000,"fadeMs":500,"effectID":")" + E1 +
    R"("}]}],)"
    R"("timelinePlay":{"timelineID":")" +
    T1 +
    R"(","startedMs":1700000000000},)"
    R"("effects":[)" +
    effectJSON(E1) +
    R"(],)"
    R"("chases":[)" +
    chaseJSON(CH1) +
    R"(],)"
    R"("tempo":{"bpm":120},)"
    R"("master":0.9})";

}  // namespace lumivar::testing
