// One tick of the loopback simulation at 64 routes, from the parts that make
// it: accept the stored snapshot (unchanged, so the stored plan answers),
// confirm it on the authority session, project it into labelled frames,
// publish them and let the armed transport send one ArtDmx per route over
// UDP to 64 receiving sockets on 127.0.0.1, each route asking the authority
// first. The show is the 512-head, 64-universe show of the scale runs.
//
// Reading the snapshot from the store is left out (the simulation's own loop
// is not part of this program yet). Reports the tick's median and p99. The
// real pump's tick at 64 routes is measured by bench_pump_cadence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "outputpolicy/session.hpp"
#include "platform/udp.hpp"
#include "scale_show.hpp"
#include "simulation/config.hpp"
#include "simulation/observation.hpp"

using namespace lumivar;
using SteadyClock = std::chrono::steady_clock;

namespace {

const char* kDevice = "0123456789abcdef0123456789abcdef";

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_SimulationTick64Routes(benchmark::State& state) {
    simulation::simulationConfig config{1, {}};
    std::vector<net::UdpSocket> receivers;
    for (int i = 0; i < scale::kUniverses; ++i) {
        auto s = net::UdpSocket::open(net::Endpoint{net::IPv4(127, 0, 0, 1), 0});
        if (!s) return state.SkipWithError(s.error().message().c_str());
        config.Routes.push_back({"r" + std::to_string(i), i + 1, *s->localEndpoint(), i});
        receivers.push_back(std::move(*s));
    }
    lighting::lightingSnapshot snap;
    snap.DeviceID = kDevice;
    snap.Revision = 1;
    snap.Patch = scale::buildShow(200, false);

    Instant now{std::chrono::seconds(100), std::chrono::seconds(1'800'000'000)};
    simulation::acceptedSimulationObservation observation(kDevice);
    auto plan = observation.Accept(snap, config);
    if (!plan) return state.SkipWithError(plan.error().message().c_str());
    auto session = outputpolicy::Session::NewSession("s", kDevice, *plan, now);
    auto transport = simulation::simulationTransport(config);
    if (!session || !transport) return state.SkipWithError("setup failed");
    auto& policy = **session;
    auto& wire = **transport;
    (void)policy.Observe(*plan, true, now);
    auto command = [&](std::string kind, uint64_t seq) {
        outputpolicy::Command c{"s/" + std::to_string(seq),
                                "s",
                                kDevice,
                                "bench",
                                seq,
                                plan->Versions,
                                policy.GetStatus(now).LeaseEpoch,
                                std::move(kind),
                                "",
                                std::chrono::seconds(30)};
        return policy.Apply(c, now).second;
    };
    if (command("claim", 1) || command("arm", 2)) return state.SkipWithError("arming failed");
    auto frames = simulation::projectLoopbackFrames(snap);
    if (!frames || wire.Publish(*frames) || wire.Arm()) return state.SkipWithError("transport failed");

    std::vector<double> ticks;
    uint64_t seq = 2;
    for (auto _ : state) {
        now = now + std::chrono::milliseconds(50);
        if (ticks.size() % 400 == 399 && command("renew", ++seq)) return state.SkipWithError("renew failed");
        auto t0 = SteadyClock::now();
        auto accepted = observation.Accept(snap, config);
        if (!accepted || policy.Observe(*accepted, true, now)) return state.SkipWithError("observe failed");
        auto projected = simulation::projectLoopbackFrames(snap);
        if (!projected || wire.Publish(*projected)) return state.SkipWithError("publish failed");
        wire.TickWithGate(now, [&](const artnet::LoopbackRoute& r) {
            return policy.CanRequestLoopbackWrite(simulation::loopbackNodeID(r.Destination), now);
        });
        ticks.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    uint64_t sent = 0;
    for (const auto& r : wire.Status()) sent += r.SentPackets;
    state.counters["tick_median_ms"] = percentile(ticks, 0.5);
    state.counters["tick_p99_ms"] = percentile(ticks, 0.99);
    state.counters["packets_per_tick"] = static_cast<double>(sent) / static_cast<double>(ticks.size());
    (void)wire.Stop();
}

}  // namespace

BENCHMARK(BM_SimulationTick64Routes)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
