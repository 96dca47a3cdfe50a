// Cadence of the output pump with 64 armed routes: the real run loop and the
// real UDP sender, sending from one network namespace to a receiving socket
// in another (a veth pair on 192.168.79.0/24 that this program creates and
// removes). Run by hand as root:
//
//   bench_pump_cadence [--seconds=30] [--fetch=socket|store] [--slow-save-ms=N] [benchmark flags]
//
// By default the frames come from an in-process fetch. With --fetch=socket
// they come through the pump's real fetch, over a Unix socket, from a small
// HTTP server that answers every poll with the same 64 encoded frames (the
// client, the transfer and the decoding, without the state service's own
// rendering). With --fetch=store the server is a real lighting store with
// the 512-fixture show of the scale runs and 64 armed routes, served as the
// lighting state service serves its control socket. --slow-save-ms makes
// every file write of that store take so much longer, and saves the show
// every 3 s, to see the cadence while a save holds the store.
//
// Reports packets per route per second, the intervals between consecutive
// packets of one route as the node sees them (median, p1, p99, share within
// 3 ms of the median), and the duration of each tick from the start of its
// fetch to the end of its last send (median, p99).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "artnet/packet.hpp"
#include "lighting/store.hpp"
#include "output/pump.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "scale_show.hpp"

using namespace lumivar;
using namespace lumivar::output;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

int gSeconds = 30;
bool gSocketFetch = false;
bool gStoreFetch = false;
int gSlowSaveMs = 0;
constexpr int kRoutes = 64;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool enterNetns(const std::string& name) {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// Two namespaces joined by a veth pair, removed on destruction.
struct Link {
    std::string desk = "lvbA" + std::to_string(::getpid());
    std::string node = "lvbB" + std::to_string(::getpid());
    bool ok = false;

    Link() {
        ok = sh("ip netns add " + desk) && sh("ip netns add " + node) && sh("ip -n " + desk + " link set lo up") &&
             sh("ip -n " + desk + " link add " + desk + " type veth peer name " + node + " netns " + node) &&
             sh("ip -n " + desk + " addr add 192.168.79.1/24 dev " + desk) &&
             sh("ip -n " + desk + " link set " + desk + " up") &&
             sh("ip -n " + node + " addr add 192.168.79.2/24 dev " + node) &&
             sh("ip -n " + node + " link set " + node + " up");
        for (int i = 0; ok && i < kRoutes; ++i)
            ok = sh("ip -n " + node + " addr add " + scale::nodeAddress(i) + "/24 dev " + node);
    }
    ~Link() {
        sh("ip netns del " + node);
        sh("ip netns del " + desk);
    }
};

// Passes packets on and notes when each send ended. Only the pump's loop
// calls it. A tick's packets go on together, as the pump hands them over
// (the real sender puts them out with as few system calls as it can); each
// packet of the batch counts as sent when the batch is.
class TimingSender final : public pumpSender {
public:
    explicit TimingSender(std::shared_ptr<pumpSender> inner) : inner_(std::move(inner)) {}
    Err Send(std::span<const uint8_t> packet, const net::Endpoint& destination) override {
        Err e = inner_->Send(packet, destination);
        sendEnds.push_back(SteadyClock::now());
        if (e) ++failures;
        return e;
    }
    void SendAll(std::span<const pumpPacket> packets, std::vector<Err>& results) override {
        inner_->SendAll(packets, results);
        const auto end = SteadyClock::now();
        for (const Err& e : results) {
            sendEnds.push_back(end);
            if (e) ++failures;
        }
    }
    std::vector<SteadyClock::time_point> sendEnds;
    int64_t failures = 0;

private:
    std::shared_ptr<pumpSender> inner_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
    return v[i];
}

void BM_PumpCadence64Routes(benchmark::State& state) {
    Link link;
    if (!link.ok) {
        state.SkipWithError("cannot create the test namespaces (needs root and iproute2)");
        return;
    }

    // Receiver: every ArtDmx with its arrival time, per port address.
    std::vector<std::vector<SteadyClock::time_point>> arrivals(kRoutes);
    std::atomic<bool> receiverReady{false};
    std::atomic<bool> receiverFailed{false};
    std::jthread receiver([&](std::stop_token stop) {
        if (!enterNetns(link.node)) {
            receiverFailed = true;
            receiverReady = true;
            return;
        }
        auto s = net::UdpSocket::open(net::Endpoint{net::IPv4(0u), artnet::kPort});
        if (!s) {
            receiverFailed = true;
            receiverReady = true;
            return;
        }
        for (auto& a : arrivals) a.reserve(size_t(gSeconds) * 40);
        receiverReady = true;
        std::array<uint8_t, 1500> buf;
        for (;;) {
            auto d = s->receiveFrom(buf, stop);
            if (!d) return;
            auto at = SteadyClock::now();
            auto dmx = artnet::parseDMXPacket(std::span<const uint8_t>(buf.data(), d->size));
            if (dmx && dmx->portAddress < kRoutes) arrivals[dmx->portAddress].push_back(at);
        }
    });
    while (!receiverReady) std::this_thread::sleep_for(1ms);
    if (receiverFailed) {
        state.SkipWithError("cannot open the receiving socket");
        return;
    }

    pumpFrames frames;
    frames.Armed = true;
    for (int i = 0; i < kRoutes; ++i) {
        plannedLightingFrame f;
        f.Route = lightingRoute{"route-" + std::to_string(i), i + 1, "192.168.79.2", i};
        for (size_t s = 0; s < f.Slots.size(); ++s) f.Slots[s] = uint8_t(s + i);
        frames.Frames.push_back(std::move(f));
    }

    auto sender = std::make_shared<TimingSender>(std::make_shared<udpPumpSender>());
    sender->sendEnds.reserve(size_t(gSeconds) * 40 * (kRoutes + 2));
    std::vector<SteadyClock::time_point> fetchStarts;
    fetchStarts.reserve(size_t(gSeconds) * 40);
    log::Logger logger(log::Logger::kDiscard);

    int64_t fetchFailures = 0;

    // The fake state service for --fetch=socket.
    char dirTemplate[] = "/tmp/lumivar-bench-XXXXXX";
    std::string socketDir;
    std::unique_ptr<http::Server> server;
    std::thread serverThread;
    pumpFetch inner;
    std::shared_ptr<lighting::lightingStore> store;
    std::string key;
    std::shared_ptr<http::Client> control;
    if (gStoreFetch) {
        if (::mkdtemp(dirTemplate) == nullptr) {
            state.SkipWithError("cannot create a temporary folder");
            return;
        }
        socketDir = dirTemplate;
        std::FILE* id = std::fopen((socketDir + "/device-id").c_str(), "w");
        if (id) {
            std::fputs("0123456789abcdef0123456789abcdef", id);
            std::fclose(id);
        }
        auto opened = lighting::openLightingStoreWithSync(socketDir, lighting::syncLightingDirectory);
        if (!opened.ok()) {
            state.SkipWithError(opened.error().message().c_str());
            return;
        }
        store = std::move(*opened);
        key = store->key;
        if (gSlowSaveMs > 0) {
            auto write = store->writeState;
            store->writeState = [write](const std::string& path, std::string_view bytes) {
                std::this_thread::sleep_for(std::chrono::milliseconds(gSlowSaveMs));
                return write(path, bytes);
            };
        }
        auto listener = http::listenUnix(socketDir + "/control.sock");
        if (!listener) {
            state.SkipWithError(listener.error().message().c_str());
            return;
        }
        server = std::make_unique<http::Server>(
            [store](http::ResponseWriter& w, http::Request& r) {
                if (r.path == "/internal/output")
                    store->serveInternalOutput(w, r);
                else
                    store->serve(w, r);
            },
            http::ServerOptions{});
        serverThread = std::thread([&server, l = std::move(*listener)]() mutable { server->serve(std::move(l)); });
        http::ClientOptions o;
        o.unixSocketPath = socketDir + "/control.sock";
        control = std::make_shared<http::Client>(o);
        inner = fetchPumpFrames(control);
    } else if (gSocketFetch) {
        if (::mkdtemp(dirTemplate) == nullptr) {
            state.SkipWithError("cannot create a temporary folder");
            return;
        }
        socketDir = dirTemplate;
        auto listener = http::listenUnix(socketDir + "/control.sock");
        if (!listener) {
            state.SkipWithError(listener.error().message().c_str());
            return;
        }
        std::string body = encodePumpFrames(frames) + "\n";
        server = std::make_unique<http::Server>(
            [body](http::ResponseWriter& w, http::Request&) { http::writeJSON(w, 200, body); }, http::ServerOptions{});
        // Serving ends with the shutdown at the end; the fetch counts show
        // whether it served.
        serverThread =
            std::thread([&server, l = std::move(*listener)]() mutable { (void)server->serve(std::move(l)); });
        http::ClientOptions o;
        o.unixSocketPath = socketDir + "/control.sock";
        inner = fetchPumpFrames(std::make_shared<http::Client>(o));
    } else {
        inner = [&](std::stop_token, Duration) -> Result<pumpFrames> {
            return frames;  // a copy, as a decoded answer would be
        };
    }
    outputPump pump(
        [&](std::stop_token stop, Duration timeout) -> Result<pumpFrames> {
            fetchStarts.push_back(SteadyClock::now());
            auto got = inner(stop, timeout);
            if (!got) ++fetchFailures;
            return got;
        },
        sender, logger);

    // Requests on the store's socket with its key.
    uint64_t revision = 0;
    auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
        http::ClientRequest r;
        r.method = method;
        r.target = target;
        r.headers.set("Host", "localhost");
        r.headers.set("Authorization", "Bearer " + key);
        r.headers.set("Content-Type", "application/json");
        r.body = body;
        auto a = control->roundTrip(r);
        return a && a->status == 200;
    };
    auto putShow = [&](int level) {
        const bool ok = call("PUT", "/api/lighting",
                             std::string(R"({"schema":1,"deviceId":"0123456789abcdef0123456789abcdef","revision":)") +
                                 std::to_string(revision) + R"(,"patch":)" + scale::buildShow(level, false) +
                                 R"(,"outputEnabled":false})");
        revision += ok;
        return ok;
    };
    auto outputCommand = [&](const std::string& action, const std::string& extra) {
        return call("POST", "/api/output",
                    R"({"deviceId":"0123456789abcdef0123456789abcdef","action":")" + action + "\"" + extra + "}");
    };
    if (store && (!putShow(100) || !outputCommand("routes", R"(,"routes":)" + scale::routesJSON()))) {
        state.SkipWithError("cannot set up the store's show and routes");
        return;
    }
    std::vector<std::pair<SteadyClock::time_point, SteadyClock::time_point>> saves;

    for (auto _ : state) {
        {
            std::jthread runner([&](std::stop_token stop) {
                if (!enterNetns(link.desk)) return;
                pump.run(stop);
            });
            if (store) {
                // The pump's first poll, with its new epoch, has disarmed.
                std::this_thread::sleep_for(300ms);
                if (!outputCommand("arm", "")) state.SkipWithError("cannot arm");
            }
            const auto end = SteadyClock::now() + std::chrono::seconds(gSeconds);
            for (int level = 101; store && gSlowSaveMs > 0 && SteadyClock::now() + 3s < end; ++level) {
                std::this_thread::sleep_for(3s);
                const auto t0 = SteadyClock::now();
                if (putShow(level)) saves.emplace_back(t0, SteadyClock::now());
            }
            std::this_thread::sleep_until(end);
            runner.request_stop();
        }
        receiver.request_stop();
        receiver.join();
    }
    if (server) {
        (void)server->shutdown(2s);  // the measurement is over; nothing waits on it
        serverThread.join();
        std::filesystem::remove_all(socketDir);
    }
    const bool stillArmed = !store || store->outputArmed;

    // A tick lasts from its fetch's start to the end of its last send.
    std::vector<double> tickMs;
    std::vector<double> lateMs;  // next tick start - (this tick's start + interval)
    const auto& ends = sender->sendEnds;
    for (size_t i = 0; i < fetchStarts.size(); ++i) {
        auto next = i + 1 < fetchStarts.size() ? fetchStarts[i + 1] : SteadyClock::time_point::max();
        auto it = std::lower_bound(ends.begin(), ends.end(), next);
        if (it == ends.begin() || *(it - 1) < fetchStarts[i]) continue;
        tickMs.push_back(std::chrono::duration<double, std::milli>(*(it - 1) - fetchStarts[i]).count());
        if (i + 1 < fetchStarts.size())
            lateMs.push_back(
                std::chrono::duration<double, std::milli>(next - fetchStarts[i] - outputPump::kTickInterval).count());
    }

    // The same seen from the sending side: intervals between tick starts.
    std::vector<double> tickStarts;
    for (size_t i = 1; i < fetchStarts.size(); ++i)
        tickStarts.push_back(std::chrono::duration<double, std::milli>(fetchStarts[i] - fetchStarts[i - 1]).count());
    double startMedian = percentile(tickStarts, 50);
    double startWithin = 0;
    for (double d : tickStarts) startWithin += std::abs(d - startMedian) <= 3.0;

    // Drop the first and last second: start-up and the stop.
    std::vector<double> intervals;
    double packets = 0;
    double window = 0;
    for (const auto& a : arrivals) {
        if (a.size() < 3) continue;
        auto from = a.front() + 1s, to = a.back() - 1s;
        double n = 0;
        for (size_t i = 1; i < a.size(); ++i) {
            if (a[i - 1] < from || a[i] > to) continue;
            intervals.push_back(std::chrono::duration<double, std::milli>(a[i] - a[i - 1]).count());
            ++n;
        }
        packets += n;
        window = std::max(window, std::chrono::duration<double>(to - from).count());
    }
    // Intervals that end while a save holds the store (or within 100 ms of its end).
    std::vector<double> saveIntervals;
    for (const auto& a : arrivals) {
        for (size_t i = 1; i < a.size(); ++i) {
            for (const auto& [from, to] : saves) {
                if (a[i] < from || a[i] > to + 100ms) continue;
                saveIntervals.push_back(std::chrono::duration<double, std::milli>(a[i] - a[i - 1]).count());
                break;
            }
        }
    }
    double perRoutePerSecond = window > 0 ? packets / kRoutes / window : 0;
    double median = percentile(intervals, 50);
    double within = 0;
    for (double d : intervals) within += std::abs(d - median) <= 3.0;
    double share = intervals.empty() ? 0 : within / double(intervals.size());

    state.counters["routes"] = kRoutes;
    state.counters["pkts_per_route_s"] = perRoutePerSecond;
    state.counters["interval_median_ms"] = median;
    state.counters["interval_p1_ms"] = percentile(intervals, 1);
    state.counters["interval_p99_ms"] = percentile(intervals, 99);
    state.counters["within_3ms_pct"] = share * 100;
    state.counters["tick_median_ms"] = percentile(tickMs, 50);
    state.counters["tick_p99_ms"] = percentile(tickMs, 99);
    state.counters["tick_start_interval_median_ms"] = startMedian;
    state.counters["tick_start_interval_p99_ms"] = percentile(tickStarts, 99);
    state.counters["tick_start_within_3ms_pct"] =
        tickStarts.empty() ? 0 : startWithin * 100 / double(tickStarts.size());
    state.counters["wake_late_median_ms"] = percentile(lateMs, 50);
    state.counters["wake_late_p99_ms"] = percentile(lateMs, 99);
    if (!saves.empty()) {
        double longest = 0;
        for (const auto& [from, to] : saves)
            longest = std::max(longest, std::chrono::duration<double, std::milli>(to - from).count());
        state.counters["saves"] = double(saves.size());
        state.counters["save_interval_median_ms"] = percentile(saveIntervals, 50);
        state.counters["save_interval_p99_ms"] = percentile(saveIntervals, 99);
        state.counters["save_interval_max_ms"] = percentile(saveIntervals, 100);
        std::fprintf(
            stderr,
            "during %zu saves of %d ms (longest PUT %.0f ms): interval median %.3f ms, p99 %.3f ms, max %.3f ms "
            "(%zu intervals); output %s at the end\n",
            saves.size(), gSlowSaveMs, longest, percentile(saveIntervals, 50), percentile(saveIntervals, 99),
            percentile(saveIntervals, 100), saveIntervals.size(), stillArmed ? "still armed" : "DISARMED");
    }
    state.counters["send_failures"] = double(sender->failures);
    state.counters["fetch_failures"] = double(fetchFailures);
    std::fprintf(stderr,
                 "pump cadence, %s fetch, %d routes, %d s: %.2f packets/route/s; interval median %.3f ms, p1 %.3f ms, "
                 "p99 %.3f ms, %.2f %% within 3 ms of the median (%zu intervals); tick median %.3f ms, "
                 "p99 %.3f ms (%zu ticks); tick starts: interval median %.3f ms, p99 %.3f ms, %.2f %% within 3 ms; "
                 "wake-up after the interval: median %.3f ms, p99 %.3f ms; %lld send failures, %lld fetch failures\n",
                 gStoreFetch    ? "store"
                 : gSocketFetch ? "socket"
                                : "in-process",
                 kRoutes, gSeconds, perRoutePerSecond, median, percentile(intervals, 1), percentile(intervals, 99),
                 share * 100, intervals.size(), percentile(tickMs, 50), percentile(tickMs, 99), tickMs.size(),
                 startMedian, percentile(tickStarts, 99),
                 tickStarts.empty() ? 0.0 : startWithin * 100 / double(tickStarts.size()), percentile(lateMs, 50),
                 percentile(lateMs, 99), static_cast<long long>(sender->failures),
                 static_cast<long long>(fetchFailures));
}

BENCHMARK(BM_PumpCadence64Routes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--seconds=", 10) == 0) {
            gSeconds = std::max(3, std::atoi(argv[i] + 10));
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--fetch=socket") == 0) {
            gSocketFetch = true;
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--fetch=store") == 0) {
            gStoreFetch = true;
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--slow-save-ms=", 15) == 0) {
            gSlowSaveMs = std::max(0, std::atoi(argv[i] + 15));
            continue;
        }
        rest.push_back(argv[i]);
    }
    int n = int(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
