// Decoding controller datagrams and encoding feedback messages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "osc/codec.hpp"

namespace {

// Appends one bundle element as OSC lays it out: a 4-byte big-endian size followed by the
// element's bytes. A 40-byte message, for example, is prefixed 00 00 00 28.
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& element) {
    uint32_t n = uint32_t(element.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(n >> shift));
    out.insert(out.end(), element.begin(), element.end());
}

void decodeMaster(benchmark::State& state) {
    auto datagram = lumivar::osc::encodeOSC("/lumivar/master", 0.5);
    for (auto _ : state) benchmark::DoNotOptimize(lumivar::osc::decodeOSC(datagram));
    // The throughput counter is iterations times the datagram's size.
    state.SetBytesProcessed(int64_t(state.iterations() * datagram.size()));
}
BENCHMARK(decodeMaster);

// The largest bundle a controller may send: 32 messages.
void decodeFullBundle(benchmark::State& state) {
    // "#bundle" with its terminating zero, then an 8-byte time tag of 1, which OSC reads as
    // "immediately".
    std::vector<uint8_t> datagram = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 32; ++i)
        append(datagram, lumivar::osc::encodeOSC("/lumivar/cue/1/recall", std::string("label")));
    for (auto _ : state) benchmark::DoNotOptimize(lumivar::osc::decodeOSC(datagram));
    state.SetBytesProcessed(int64_t(state.iterations() * datagram.size()));
}
BENCHMARK(decodeFullBundle);

void encodeLabel(benchmark::State& state) {
    // An 80-character label sent to a long feedback address.
    std::string label(80, 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(lumivar::osc::encodeOSC("/lumivar/cue/8/recall/OSCpilot/Text", label));
}
BENCHMARK(encodeLabel);

}  // namespace

BENCHMARK_MAIN();
