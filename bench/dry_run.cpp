// The offline dry run at scale: the show of the output scale runs (512
// sixteen-channel heads over 64 universes) on 64 routes.
//
// BM_DryRun1000Commands drives the runner with 1,000 commands (a preview of
// a new revision with one fader moved, every tenth command a blackout) and
// reports the whole run's time and the median and p99 of one command. A
// scenario file holds at most 64 commands and 2 MiB, so the runner is driven
// directly; BM_DryRunScenarioFile times a whole file of 64 commands (one
// preview of the show, 62 blackouts and a stop; decoding and the report's
// encoding included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "output/routes.hpp"
#include "scale_show.hpp"
#include "simulation/dry_run.hpp"

using namespace lumivar;
using SteadyClock = std::chrono::steady_clock;

namespace {

const char* kDevice = "0123456789abcdef0123456789abcdef";

std::vector<dmx::lightingRoute> routes() {
    std::vector<dmx::lightingRoute> out;
    for (int i = 0; i < scale::kUniverses; ++i)
        out.push_back({"node-" + std::to_string(i), i + 1, scale::nodeAddress(i), i});
    return out;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_DryRun1000Commands(benchmark::State& state) {
    std::vector<std::string> shows;
    for (int level = 0; level < 16; ++level) shows.push_back(scale::buildShow(level * 16, false));
    for (auto _ : state) {
        auto run = simulation::newLightingDryRun(routes());
        if (!run) {
            state.SkipWithError(run.error().message().c_str());
            return;
        }
        std::vector<double> perCommand;
        auto start = SteadyClock::now();
        lighting::lightingSnapshot s;
        s.DeviceID = kDevice;
        for (int i = 0; i < 1000; ++i) {
            auto t0 = SteadyClock::now();
            Err err;
            if (i % 10 == 9) {
                err = run->blackout();
            } else {
                s.Revision = static_cast<uint64_t>(i);
                s.Patch = shows[static_cast<size_t>(i) % shows.size()];
                err = run->preview(s);
            }
            if (err) {
                state.SkipWithError(err->message().c_str());
                return;
            }
            perCommand.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        }
        std::string encoded = simulation::encodeDryRunReport(run->report());
        double total = std::chrono::duration<double>(SteadyClock::now() - start).count();
        benchmark::DoNotOptimize(encoded.data());
        state.counters["total_s"] = total;
        state.counters["command_median_ms"] = percentile(perCommand, 0.5);
        state.counters["command_p99_ms"] = percentile(perCommand, 0.99);
        state.counters["packets"] = static_cast<double>(run->report().CapturedPackets.size());
        state.counters["report_MB"] = static_cast<double>(encoded.size()) / 1e6;
    }
}

void BM_DryRunScenarioFile(benchmark::State& state) {
    std::string text = R"({"schema":1,"routes":)" + scale::routesJSON() + R"(,"commands":[)";
    text += R"({"action":"preview","snapshot":{"schema":1,"deviceId":")" + std::string(kDevice) +
            R"(","revision":1,"patch":)" + scale::buildShow(200, false) + R"(,"outputEnabled":false}})";
    for (int i = 0; i < 62; ++i) text += R"(,{"action":"blackout"})";
    text += R"(,{"action":"stop"}]})";
    for (auto _ : state) {
        auto report = simulation::simulateLightingText(text);
        if (!report) {
            state.SkipWithError(report.error().message().c_str());
            return;
        }
        std::string encoded = simulation::encodeDryRunReport(*report);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_DryRun1000Commands)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DryRunScenarioFile)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
