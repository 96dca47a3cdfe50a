// Fuzzes live-gesture moves on two stores, one taking level moves through
// the quick path and one through the document text only. The input chooses
// a small show and a sequence of moves; both stores must give the same
// outcome and message for every command, the same frames and the same live
// document between commands, and the same saved show at the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lighting/memory_store.hpp"
#include "lighting/render/render.hpp"
#include "lighting/show/validate.hpp"
#include "platform/json.hpp"

using namespace lumivar;
using namespace lumivar::lighting;

namespace {

// Any broken property aborts the run, so the fuzzer keeps the input that caused it.
void check(bool ok) {
    if (!ok) std::abort();
}

// Shows use only the first three ids, since at most three fixtures are built, so the fourth id
// appears only in moves and names a fixture the show lacks.
const char* kIDs[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                      "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444"};
// Effect-scale moves always name this id, even when the show was built without the effect.
const char* kEffect = "e1e1e1e1-0000-4000-8000-000000000001";
// Each profile channel is drawn from these eight on its own, so one profile may repeat an id.
const char* kChannels[] = {"dimmer", "intensity", "red", "green", "blue", "pan", "panFine", "shutter"};

// Builds a show with 1 to 3 fixtures on universe 1, each with 1 to 6 channels and as many starting
// values from 0 to 255. Cues, groups, presets and pilot pages are empty. It may add one running
// sine effect on the first fixture and a master. Addresses from 1 to 20 can overlap, and the
// caller drops any show that fails validation.
std::string buildShow(FuzzedDataProvider& in) {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("fixtures").beginArray();
    const int fixtures = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < fixtures; ++i) {
        const int width = in.ConsumeIntegralInRange(1, 6);
        w.beginObject().key("id").string(kIDs[i]).key("name").string("Head");
        w.key("universe").integer(1).key("address").integer(in.ConsumeIntegralInRange(1, 20));
        w.key("profile").beginObject().key("id").string("head").key("name").string("Head");
        w.key("channels").beginArray();
        for (int c = 0; c < width; ++c) {
            const char* id = kChannels[in.ConsumeIntegralInRange(0, 7)];
            w.beginObject().key("id").string(id).key("name").string(id).key("defaultValue").integer(0).endObject();
        }
        w.endArray().endObject().key("values").beginArray();
        for (int c = 0; c < width; ++c) w.integer(in.ConsumeIntegralInRange(0, 255));
        w.endArray().endObject();
    }
    w.endArray().key("cues").beginArray().endArray().key("groups").beginArray().endArray();
    w.key("presets").beginArray().endArray().key("pilotPages").beginArray().endArray();
    if (in.ConsumeBool()) {
        w.key("effects").beginArray().beginObject().key("id").string(kEffect).key("name").string("Pulse");
        w.key("waveform").string("sine").key("attribute").string("dimmer").key("rateHz").number(1);
        w.key("depth").number(50).key("phaseSpread").number(0).key("fanMode").string("linear");
        w.key("fixtureIDs").beginArray().string(kIDs[0]).endArray().key("running").boolean(true);
        w.endObject().endArray();
    }
    // ConsumeProbability keeps the stored master within 0 to 1.
    if (in.ConsumeBool()) w.key("master").number(in.ConsumeProbability<double>());
    w.endObject();
    return out;
}

// Two of the six draws target the master or the effect. The other four set a fixture channel.
performanceValue randomValue(FuzzedDataProvider& in) {
    performanceValue v;
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
            v.attribute = "master";
            // Half the master values may be any finite double, the rest lie from -0.5 to 1.5, so
            // both stores face out-of-range masters.
            v.value = in.ConsumeBool() ? in.ConsumeFloatingPoint<double>() : in.ConsumeFloatingPointInRange(-0.5, 1.5);
            break;
        case 1:
            v.effectID = kEffect;
            v.attribute = in.ConsumeBool() ? "rateScale" : "depthScale";
            v.value = in.ConsumeFloatingPointInRange(0.0, 5.0);
            break;
        default:
            v.fixtureID = kIDs[in.ConsumeIntegralInRange(0, 3)];
            if (in.ConsumeIntegralInRange(0, 7) == 0) v.fixtureID[0] = 'F';  // not a UUID
            // One draw in four uppercases the id, so both paths must treat letter case alike.
            if (in.ConsumeIntegralInRange(0, 3) == 0)
                for (char& c : v.fixtureID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Three draws in four use "dimmer"; the fourth may pick any of the eight channels,
            // including ones the fixture lacks.
            v.attribute = kChannels[in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(0, 7) : 0];
            // Seven draws in eight give an integer from -2 to 258, one step past each end of the
            // byte range; the rest may give any finite double.
            v.value = in.ConsumeIntegralInRange(0, 7) ? in.ConsumeIntegralInRange(-2, 258)
                                                      : in.ConsumeFloatingPoint<double>();
    }
    return v;
}

// One store over the show, with a fixed key, device id, manual clock and timers. Its random source
// always returns 64 'a', the same text each move sends as its token. Only the quick flag differs
// between the two sides.
struct Side {
    explicit Side(const std::string& show, bool quick) {
        memoryStoreSettings settings;
        settings.key = std::string(64, 'k');
        settings.deviceId = "0123456789abcdef0123456789abcdef";
        settings.patch = show;
        // Nothing here advances the clock, so every render of both sides happens at the same
        // instant.
        settings.clock = clock;
        store = newMemoryLightingStore(std::move(settings));
        store->timers = std::make_shared<manualTimers>(clock);
        store->randomSource = [](size_t) -> Result<std::string> { return std::string(64, 'a'); };
        store->quickGestures = quick;
    }
    // A render failure yields its message instead of frames, so the two sides are compared on
    // errors as well.
    std::string frames() {
        auto out = renderPreparedLive(store->livePreparedLocked(), nullptr, clock->now());
        return out.ok() ? encodeFrames(*out) : out.error().message();
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<lightingStore> store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string show = buildShow(in);
    if (validateLightingPatch(show)) return 0;
    Side quick(show, true), full(show, false);
    // Each store's mu stays held for the whole input, around every *Locked call.
    std::lock_guard<std::mutex> lq(quick.store->mu), lf(full.store->mu);
    performanceCommand begin;
    begin.deviceID = "0123456789abcdef0123456789abcdef";
    begin.action = "begin";
    // Both stores must accept begin before any move is sent.
    check(quick.store->performLocked(begin).outcome == performanceOutcome::continuing);
    check(full.store->performLocked(begin).outcome == performanceOutcome::continuing);
    uint64_t sequence = 0;
    while (in.remaining_bytes() > 0) {
        // Copying begin keeps the device id, and the sequence rises by one from 1 with each
        // command.
        performanceCommand move = begin;
        // One command in sixteen is an end, which stops the loop after its checks.
        move.action = in.ConsumeIntegralInRange(0, 15) == 0 ? "end" : "move";
        move.token = std::string(64, 'a');
        move.sequence = ++sequence;
        // Zero to four values, so an empty move is also tried.
        const int n = in.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < n; ++i) move.values.push_back(randomValue(in));
        const auto a = quick.store->performLocked(move);
        const auto b = full.store->performLocked(move);
        check(a.outcome == b.outcome && a.message == b.message);
        // Frames are compared after about half the commands and the live document after about a
        // quarter.
        if (in.ConsumeBool()) check(quick.frames() == full.frames());
        if (in.ConsumeIntegralInRange(0, 3) == 0)
            check(quick.store->livePatchLocked() == full.store->livePatchLocked());
        if (move.action == "end") break;
    }
    // Both stores must finish without error before their saved show and revision are compared.
    check(!quick.store->finishPerformanceLocked() && !full.store->finishPerformanceLocked());
    check(quick.store->state.Patch == full.store->state.Patch);
    check(quick.store->state.Revision == full.store->state.Revision);
    check(quick.frames() == full.frames());
    return 0;
}
