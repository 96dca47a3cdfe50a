// Output at scale with the real processes: the lighting state service and the
// web service (whose pump polls "/internal/output" over the real control
// socket), a show of 512 fixtures (8 per universe in 64 universes) and 64
// armed routes to 64 node addresses. The web service runs in a network
// namespace joined by a veth pair (192.168.79.0/24, created and removed here)
// to a second namespace where one socket receives every ArtDmx.
//
// In the same run a bare sender (one thread, one socket, the same 64 packets
// every 1/30 s on an absolute schedule) sets the floor that the appliance is
// compared with. Run by hand as root:
//
//   bench_output_scale [--seconds=20] [--web-load=CLIENTS] [--effects] [--camera] [benchmark flags]
//
// --camera also plays one live camera view through the web service for the
// whole window: a scripted console and RTSP-over-TLS camera (the test
// stand-ins) on a private address of the node's namespace send a 1080p30
// H.264 clip made with ffmpeg; the viewer reads the framed stream. It reports
// the relay's added latency per frame (from the camera sending a picture's
// last packet to the viewer receiving its record: median, p99) beside the
// pump figures, whose change against a run without --camera is the camera's
// cost.
// --web-load keeps that many desk clients busy with GET "/api/lighting" and
// GET "/api/status" through the web service while the pump is measured.
// --effects runs one effect over every fixture, so that every frame changes.
//
// Reports the CPU of both processes together (and of each) as a share of one
// core, its ratio to the bare sender, packets per route per second, the
// intervals between packets of one route as the node sees them (median, p99,
// share within 3 ms of the median), the duration of one poll through the same
// client the pump uses, fader-to-wire latencies, and the load average.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "artnet/packet.hpp"
#include "output/routes.hpp"
#include "platform/base64.hpp"
#include "platform/data_paths.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/udp.hpp"
#include "scale_show.hpp"

// Handed to posix_spawn so that the child processes inherit this process's environment.
extern char** environ;

using namespace lumivar;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The window length in seconds. main raises any --seconds value below 3 to 3.
int gSeconds = 20;
int gWebLoad = 0;
bool gEffects = false;
bool gCamera = false;
constexpr const char* kCameraAddress = "192.168.79.250";
constexpr int kRoutes = scale::kUniverses;
constexpr int kWebPort = 18091;
// 33,333,333 ns, one thirtieth of a second: the bare sender's period.
constexpr Duration kPeriod{33'333'333};

// The command's output is thrown away. The result is true only when the command exits with status
// 0.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// setns moves only the calling thread. This is why every worker thread that must live in a
// namespace calls this function first.
bool enterNetns(const std::string& name) {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// A file that is missing or cannot be read yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using scale::nodeAddress;

// Two namespaces joined by a veth pair; the node end holds one address per
// route. Removed on destruction.
struct Link {
    // The names include the process id, so runs at the same time get namespaces of their own.
    std::string desk = "lvoA" + std::to_string(::getpid());
    std::string node = "lvoB" + std::to_string(::getpid());
    bool ok = false;

    // The && chain stops at the first command that fails and leaves ok false. The destructor still
    // deletes both namespaces.
    Link() {
        // The veth pair is created in the desk namespace and its peer is moved into the node
        // namespace. The desk end gets 192.168.79.1.
        ok = sh("ip netns add " + desk) && sh("ip netns add " + node) && sh("ip -n " + desk + " link set lo up") &&
             sh("ip -n " + node + " link set lo up") &&
             sh("ip -n " + desk + " link add " + desk + " type veth peer name " + node + " netns " + node) &&
             sh("ip -n " + desk + " addr add 192.168.79.1/24 dev " + desk) &&
             sh("ip -n " + desk + " link set " + desk + " up") && sh("ip -n " + node + " link set " + node + " up");
        // Every route gets its own address on the node end, so each route sends to a distinct
        // destination.
        for (int i = 0; ok && i < kRoutes; ++i)
            ok = sh("ip -n " + node + " addr add " + nodeAddress(i) + "/24 dev " + node);
    }
    // Deleting a namespace also removes its end of the veth pair.
    ~Link() {
        sh("ip netns del " + node);
        sh("ip netns del " + desk);
    }
};

// A process with its standard output and error in a log file; stopped with
// SIGTERM on destruction.
struct Process {
    pid_t pid = -1;
    std::string log;

    // Standard output goes to the log, truncated first, and standard error is duplicated onto it.
    // posix_spawn does not search PATH, so args[0] must be a path.
    Process(const std::vector<std::string>& args, std::string logPath) : log(std::move(logPath)) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // If the spawn fails, pid is set to -1 and the destructor does nothing.
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process() {
        // The child is sent SIGTERM and then waited for, so it does not outlive the benchmark and
        // is reaped.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Waits up to 15 s for a log line holding text.
    bool await(const std::string& text) const {
        // Checks 150 times, 100 ms apart, reading the whole log again each time.
        for (int i = 0; i < 150; ++i) {
            if (readAll(log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // User and system CPU time of every thread so far.
    double cpuSeconds() const {
        std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
        // The command name in parentheses can itself contain spaces or ')'. So the split starts
        // two characters past the last ')', at the state field.
        auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::vector<std::string> f;
        std::string rest = stat.substr(close + 2);
        for (size_t at = 0; at < rest.size();) {
            size_t sp = rest.find(' ', at);
            if (sp == std::string::npos) sp = rest.size();
            f.push_back(rest.substr(at, sp - at));
            at = sp + 1;
        }
        // Fields 14 and 15 of the file; the list starts at field 3.
        if (f.size() < 13) return 0;
        // The two fields are counted in clock ticks; dividing by ticks per second gives seconds.
        return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
    }
};

// Requests on the control socket with the control key.
struct Control {
    // The data folder. The socket path, the key and the device id are all found from it.
    std::string data;
    std::shared_ptr<http::Client> client;

    explicit Control(std::string dataDir) : data(std::move(dataDir)) {
        http::ClientOptions o;
        // The client talks HTTP over the data folder's control socket rather than over TCP.
        o.unixSocketPath = paths::controlSocketPath(data);
        client = std::make_shared<http::Client>(o);
    }
    Result<http::ClientResponse> call(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
        http::ClientRequest r;
        r.method = method;
        r.target = target;
        r.headers.set("Host", "localhost");
        // The key file is read again on every call.
        r.headers.set("Authorization", "Bearer " + readAll(paths::controlKeyPath(data)));
        if (!body.empty()) r.headers.set("Content-Type", "application/json");
        r.body = body;
        return client->roundTrip(r);
    }
    std::string deviceID() const { return readAll(paths::deviceIdPath(data)); }
    // The caller supplies the revision. The show's level comes from scale::buildShow, and output
    // stays disabled in the stored snapshot.
    Err put(int level, uint64_t revision) {
        auto r = call("PUT", "/api/lighting",
                      R"({"schema":1,"deviceId":")" + deviceID() + R"(","revision":)" + std::to_string(revision) +
                          R"(,"patch":)" + scale::buildShow(level, gEffects) + R"(,"outputEnabled":false})");
        if (!r) return r.error();
        if (r->status != 200) return Error("PUT /api/lighting answered " + std::to_string(r->status) + ": " + r->body);
        return {};
    }
    // extra is spliced into the JSON just before the closing brace, so it must be empty or start
    // with a comma.
    Err output(const std::string& action, const std::string& extra = "") {
        auto r = call("POST", "/api/output",
                      R"({"deviceId":")" + deviceID() + R"(","action":")" + action + "\"" + extra + "}");
        if (!r) return r.error();
        if (r->status != 200) return Error(action + " answered " + std::to_string(r->status) + ": " + r->body);
        return {};
    }
};

// Returns the nearest rank, with rounding. With 10 values and p = 50, 4.5 + 0.5 picks v[5]; p =
// 100 picks the largest value. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
    return v[i];
}

// Counts only the calling thread's CPU, so bareSender measures its sending thread and nothing
// else.
double threadCPU() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// atof stops at the first space, which leaves the one-minute load average.
double loadAverage() { return std::atof(readAll("/proc/loadavg").c_str()); }

// Every ArtDmx that reaches the node, with its arrival time, by port address;
// for route 0 also slot 5 (the first head's dimmer).
struct Receiver {
    struct Arrival {
        SteadyClock::time_point at;
        uint8_t dimmer;
    };
    std::mutex mu;
    // One list per port address, indexed 0 to kRoutes - 1.
    std::vector<std::vector<Arrival>> arrivals = std::vector<std::vector<Arrival>>(kRoutes);
    std::atomic<bool> ready{false}, failed{false};
    std::jthread thread;

    explicit Receiver(const std::string& netns) {
        // The stop token goes into receiveFrom, so request_stop ends the loop. ready is set on
        // both the failure path and the success path, so the constructor's wait always ends.
        thread = std::jthread([this, netns](std::stop_token stop) {
            auto s = enterNetns(netns) ? net::UdpSocket::open(net::Endpoint{net::IPv4(0u), artnet::kPort})
                                       : Result<net::UdpSocket>(Error("no namespace"));
            if (!s) {
                failed = true;
                ready = true;
                return;
            }
            ready = true;
            std::array<uint8_t, 1500> buf;
            for (;;) {
                auto d = s->receiveFrom(buf, stop);
                if (!d) return;
                auto at = SteadyClock::now();
                auto dmx = artnet::parseDMXPacket(std::span<const uint8_t>(buf.data(), d->size));
                // Packets that do not parse as ArtDmx, and port addresses outside the routes, are
                // dropped.
                if (!dmx || dmx->portAddress >= kRoutes) continue;
                std::lock_guard<std::mutex> l(mu);
                // A packet with 4 or fewer slots records a dimmer of 0.
                arrivals[dmx->portAddress].push_back({at, dmx->data.size() > 4 ? dmx->data[4] : uint8_t(0)});
            }
        });
        while (!ready) std::this_thread::sleep_for(1ms);
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu);
        for (auto& a : arrivals) a.clear();
    }
};

struct Cadence {
    // The intervals are in milliseconds, and within is a percentage.
    double perRouteSecond = 0, median = 0, p99 = 0, p1 = 0, within = 0;
};

// Packets per route per second and the intervals between packets of one
// route, inside [from, to].
Cadence cadenceOf(Receiver& rx, SteadyClock::time_point from, SteadyClock::time_point to) {
    std::lock_guard<std::mutex> l(rx.mu);
    std::vector<double> intervals;
    double packets = 0;
    for (const auto& a : rx.arrivals) {
        for (size_t i = 0; i < a.size(); ++i) {
            // Only arrivals inside the window count, and an interval counts only when the earlier
            // packet is in the window as well.
            if (a[i].at < from || a[i].at > to) continue;
            ++packets;
            if (i > 0 && a[i - 1].at >= from)
                intervals.push_back(std::chrono::duration<double, std::milli>(a[i].at - a[i - 1].at).count());
        }
    }
    Cadence c;
    // Packets divided by routes and by seconds. For example, 64 routes each receiving 30 packets a
    // second for 18 s gives 34,560 / 64 / 18 = 30.
    c.perRouteSecond = packets / kRoutes / std::chrono::duration<double>(to - from).count();
    c.median = percentile(intervals, 50);
    c.p99 = percentile(intervals, 99);
    c.p1 = percentile(intervals, 1);
    double n = 0;
    // Counts the intervals no more than 3 ms from the median.
    for (double d : intervals) n += std::abs(d - c.median) <= 3.0;
    c.within = intervals.empty() ? 0 : 100 * n / double(intervals.size());
    return c;
}

// The same 64 packets every 1/30 s from one socket, on an absolute schedule.
double bareSender(const std::string& netns, int seconds) {
    // Written by the thread and read only after join.
    double cpu = 0;
    // Runs on its own thread so that entering the namespace does not move the benchmark's main
    // thread.
    std::thread t([&] {
        if (!enterNetns(netns)) return;
        auto s = net::UdpSocket::open(net::Endpoint{net::IPv4(0u), 0});
        if (!s) return;
        std::vector<std::array<uint8_t, 530>> packets;
        std::vector<net::Endpoint> to;
        for (int i = 0; i < kRoutes; ++i) {
            std::array<uint8_t, 512> slots{};
            // The slot bytes differ from route to route.
            for (size_t k = 0; k < slots.size(); ++k) slots[k] = uint8_t(k + i);
            packets.push_back(*artnet::DMXPacket(slots, i, 1));
            to.push_back(net::Endpoint{*net::parseIPv4(nodeAddress(i)), artnet::kPort});
        }
        const double start = threadCPU();
        auto next = SteadyClock::now();
        const auto end = next + std::chrono::seconds(seconds);
        uint8_t seq = 0;
        while (next < end) {
            seq = artnet::nextSequence(seq);
            for (int i = 0; i < kRoutes; ++i) {
                // Offset 12 of an ArtDmx packet is its Sequence byte. It is the only byte changed
                // between rounds.
                packets[size_t(i)][12] = seq;
                (void)s->sendTo(packets[size_t(i)], to[size_t(i)]);
            }
            // The deadline moves forward by a fixed period and sleep_until waits for it, so one
            // late round does not push back the ones after it.
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
        cpu = threadCPU() - start;
    });
    t.join();
    return cpu;
}

// Desk clients on the web service, inside its namespace.
struct WebLoad {
    // Cleared by the destructor. Each client stops once its current request ends.
    std::atomic<bool> running{true};
    std::atomic<uint64_t> ok{0}, failed{0};
    std::vector<std::thread> threads;

    WebLoad(const std::string& netns, int clients, const std::string& key) {
        for (int n = 0; n < clients; ++n) {
            threads.emplace_back([this, netns, key, n] {
                if (!enterNetns(netns)) return;
                http::Client client(http::ClientOptions{});
                // i starts at the client's number, so neighbouring clients begin on different
                // endpoints. Odd i requests /api/lighting and even i requests /api/status.
                for (uint64_t i = uint64_t(n); running; ++i) {
                    http::ClientRequest r;
                    const bool lighting = i % 2 == 1;
                    r.target = lighting ? "/api/lighting" : "/api/status";
                    r.headers.set("Host", "127.0.0.1:" + std::to_string(kWebPort));
                    // Only the lighting request carries the key.
                    if (lighting) r.headers.set("Authorization", "Bearer " + key);
                    // The 10 s timeout also limits how long the destructor's join can wait on a
                    // stalled request.
                    r.timeout = 10s;
                    auto a = client.roundTrip(r);
                    (a && a->status == 200 ? ok : failed)++;
                }
            });
        }
    }
    ~WebLoad() {
        running = false;
        for (auto& t : threads) t.join();
    }
};

// The console and camera stand-ins in the node's namespace, the camera
// settings in the data folder, and one viewer of the live route.
struct CameraView {
    std::unique_ptr<Process> console, camera;
    std::jthread viewer;
    std::mutex mu;
    // Guarded by mu, because the viewer thread appends while latencies and the benchmark read.
    std::vector<std::pair<uint64_t, SteadyClock::time_point>> frames;  // frame time (us), arrival
    std::atomic<int> status{0};
    std::string error;

    // Any failure leaves a message in error, and the benchmark skips when error is not empty.
    CameraView(const Link& link, const std::string& dir, const std::string& data) {
        const std::string cert = dir + "/cert.pem", key = dir + "/key.pem", clip = dir + "/clip.h264";
        // 120 frames at 30 frames per second make a four-second clip.
        const std::string frames = "120";
        // The camera address is added to the node end. The certificate names that IP as a subject
        // alternative name, so TLS to the bare address can verify it.
        if (!sh("ip -n " + link.node + " addr add " + kCameraAddress + "/24 dev " + link.node) ||
            !sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=cam "
                "-keyout " +
                key + " -out " + cert + " -addext subjectAltName=IP:" + kCameraAddress) ||
            !sh("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + frames +
                " -c:v libx264 -profile:v baseline -preset veryfast -g 60 -b:v 4M -pix_fmt yuv420p -f h264 " + clip)) {
            error = "camera set-up failed (openssl, ffmpeg)";
            return;
        }
        (void)sh("(openssl x509 -in " + cert + " -outform DER | sha256sum | cut -c1-64 > " + dir + "/pin.txt)");
        std::string fingerprint = readAll(dir + "/pin.txt").substr(0, 64);
        const std::string stream = std::string("rtsps://") + kCameraAddress + ":7441/cam";
        const std::string path = "/proxy/protect/integration/v1/cameras/cam1/rtsps-stream";
        std::ofstream(dir + "/routes.json")
            << "{\"" << kCameraAddress << "\":{\"" << path << "\":{\"status\":200,\"body\":\""
            << base64Encode("{\"medium\":\"" + stream + "\"}") << "\"}}}";
        // The camera settings go into the data folder for the appliance: the console URL, the
        // pinned fingerprint and a key.
        std::ofstream(data + "/lighting/protect.json")
            << "{\"console\":\"https://" << kCameraAddress << "\",\"fingerprint\":\"" << fingerprint
            << "\",\"key\":\"bench-key\"}";
        const std::string tests = std::string(LUMIVAR_SOURCE_DIR) + "/tests/camera/";
        console =
            std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", link.node,
                                                               "/usr/bin/python3", tests + "console_standin.py", cert,
                                                               key, kCameraAddress, "443", dir + "/routes.json"},
                                      dir + "/console.log");
        camera =
            std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", link.node,
                                                               "/usr/bin/python3", tests + "rtsp_standin.py", cert, key,
                                                               kCameraAddress, "7441", clip, "h264", "30", "hold"},
                                      dir + "/camera.log");
        // Waits for both logs to show "ready" before the viewer starts.
        if (!console->await("ready") || !camera->await("ready")) error = "the camera stand-ins did not start";
    }

    void start(const std::string& netns, const std::string& controlKey) {
        viewer = std::jthread([this, netns, controlKey](std::stop_token stop) {
            if (!enterNetns(netns)) return;
            http::Client client(http::ClientOptions{});
            http::ClientRequest r;
            r.target = "/api/protect/live?id=cam1";
            r.headers.set("Host", "127.0.0.1:" + std::to_string(kWebPort));
            r.headers.set("Authorization", "Bearer " + controlKey);
            // The stop token is passed along so that request_stop from the benchmark can end an
            // open stream.
            r.stop = stop;
            auto answer = client.open(r);
            if (!answer) return;
            status = (*answer)->status();
            std::string buf;
            char chunk[65536];
            for (;;) {
                auto n = (*answer)->read(chunk, sizeof chunk);
                if (!n || *n == 0) return;
                const auto now = SteadyClock::now();
                buf.append(chunk, *n);
                // Each record is a 4-byte big-endian length followed by that many bytes. The loop
                // handles every complete record now in the buffer.
                while (buf.size() >= 5) {
                    const size_t len = size_t(uint8_t(buf[0])) << 24 | size_t(uint8_t(buf[1])) << 16 |
                                       size_t(uint8_t(buf[2])) << 8 | uint8_t(buf[3]);
                    // A partial record stays in the buffer until more bytes arrive.
                    if (buf.size() < 4 + len) break;
                    // A record of type 2 with at least 10 bytes holds an 8-byte big-endian time in
                    // microseconds at bytes 6 to 13; that time is stored with the chunk's arrival
                    // time.
                    if (buf[4] == 2 && len >= 10) {
                        uint64_t micros = 0;
                        for (int b = 6; b < 14; ++b) micros = micros << 8 | uint8_t(buf[size_t(b)]);
                        std::lock_guard<std::mutex> l(mu);
                        frames.emplace_back(micros, now);
                    }
                    // Removes the handled record, prefix included.
                    buf.erase(0, 4 + len);
                }
            }
        });
    }

    // Added latency per frame in ms: the viewer's arrival less the camera's
    // send time of the same picture (both on the monotonic clock).
    std::vector<double> latencies() {
        std::vector<double> sent;
        std::istringstream in(readAll(camera->log));
        // Reads the pairs that follow each "SENT" word in the camera log as a frame index and a
        // time.
        for (std::string word; in >> word;) {
            if (word != "SENT") continue;
            size_t index = 0;
            double at = 0;
            in >> index >> at;
            // Indices that were never logged stay -1 and are skipped below.
            if (sent.size() <= index) sent.resize(index + 1, -1);
            sent[index] = at;
        }
        std::vector<double> out;
        std::lock_guard<std::mutex> l(mu);
        for (const auto& [micros, arrival] : frames) {
            // Rounds the frame time to the nearest frame at 30 frames per second. For example,
            // 1,033,333 us gives (30,999,990 + 500,000) / 1,000,000 = 31.
            const size_t index = size_t((micros * 30 + 500000) / 1000000);
            if (index >= sent.size() || sent[index] < 0) continue;
            const double arrived = std::chrono::duration<double>(arrival.time_since_epoch()).count();
            out.push_back(1000 * (arrived - sent[index]));
        }
        return out;
    }
};

void BM_OutputScale64Universes(benchmark::State& state) {
    Link link;
    if (!link.ok) {
        state.SkipWithError("cannot create the test namespaces (needs root and iproute2)");
        return;
    }
    // The receiver starts before either sender, so no packet in a window is missed.
    Receiver rx(link.node);
    if (rx.failed) {
        state.SkipWithError("cannot open the receiving socket");
        return;
    }
    char tmpl[] = "/tmp/lumivar-scale-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    const std::string dir = tmpl, data = dir + "/data";
    // Measured before any load this run creates.
    const double loadBefore = loadAverage();

    for (auto _ : state) {
        // 1. The floor: a bare sender.
        const auto bareFrom = SteadyClock::now();
        const double bareCPU = bareSender(link.desk, gSeconds);
        const auto bareTo = SteadyClock::now();
        // The first and last seconds are left out, so start-up and shutdown do not skew the floor.
        const Cadence bare = cadenceOf(rx, bareFrom + 1s, bareTo - 1s);
        // Empties the lists, so the appliance's figures never mix with the bare sender's.
        rx.clear();

        // 2. The appliance.
        Process lighting({LUMIVAR_BINARY, "--data-dir", data}, dir + "/lighting.log");
        if (!lighting.await("\"bootstrap.ready\"")) {
            state.SkipWithError("the lighting state service did not start");
            break;
        }
        Control control(data);
        uint64_t revision = 0;
        // The first show is stored at level 100, revision 0; later puts carry on from revision 1.
        if (Err e = control.put(100, revision++); e) {
            state.SkipWithError(e->message().c_str());
            break;
        }
        // The 64 routes are configured before the web service starts.
        if (Err e = control.output("routes", R"(,"routes":)" + scale::routesJSON()); e) {
            state.SkipWithError(e->message().c_str());
            break;
        }
        // The web service runs inside the desk namespace, so it sends over the veth link to the
        // node addresses.
        Process web({"/usr/sbin/ip", "netns", "exec", link.desk, LUMIVAR_BINARY, "--web", "--listen",
                     "127.0.0.1:" + std::to_string(kWebPort), "--data-dir", data},
                    dir + "/web.log");
        if (!web.await("\"web.ready\"")) {
            state.SkipWithError("the web service did not start");
            break;
        }
        std::this_thread::sleep_for(500ms);  // the pump's first poll, with its new epoch, has disarmed
        if (Err e = control.output("arm"); e) {
            state.SkipWithError(e->message().c_str());
            break;
        }
        std::unique_ptr<WebLoad> load;
        // The desk clients authorize with the same control key.
        if (gWebLoad > 0) load = std::make_unique<WebLoad>(link.desk, gWebLoad, readAll(paths::controlKeyPath(data)));
        std::unique_ptr<CameraView> camera;
        if (gCamera) {
            camera = std::make_unique<CameraView>(link, dir, data);
            if (!camera->error.empty()) {
                state.SkipWithError(camera->error.c_str());
                break;
            }
            camera->start(link.desk, readAll(paths::controlKeyPath(data)));
        }
        // A settling second before the window, so arming and the optional clients and camera are
        // already running.
        std::this_thread::sleep_for(1s);

        rx.clear();
        // CPU is read at the window's two ends and subtracted, so start-up costs drop out.
        const double lightingCPU0 = lighting.cpuSeconds(), webCPU0 = web.cpuSeconds();
        const auto from = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::seconds(gSeconds));
        const auto to = SteadyClock::now();
        const double lightingCPU = lighting.cpuSeconds() - lightingCPU0, webCPU = web.cpuSeconds() - webCPU0;
        const double window = std::chrono::duration<double>(to - from).count();
        const Cadence app = cadenceOf(rx, from, to);
        // The counts are read before the reset stops the clients.
        const uint64_t loadOK = load ? load->ok.load() : 0, loadFailed = load ? load->failed.load() : 0;
        load.reset();
        std::vector<double> cameraMs;
        size_t cameraFrames = 0;
        int cameraStatus = 0;
        if (camera) {
            cameraMs = camera->latencies();
            cameraStatus = camera->status;
            {
                std::lock_guard<std::mutex> l(camera->mu);
                cameraFrames = camera->frames.size();
            }
            camera->viewer.request_stop();
            camera.reset();
        }

        // 3. One poll as the pump makes it, without the pump's header (which
        // would count as a second pump): round trip and decoding.
        std::vector<double> pollMs, jsonPollMs;
        // 400 polls alternate between the compact and JSON forms, 200 of each, 5 ms apart. pollMs
        // holds the compact ones.
        for (int i = 0; i < 400; ++i) {
            const bool compact = i % 2 == 0;
            auto t0 = SteadyClock::now();
            http::ClientRequest r;
            r.target = "/internal/output";
            r.headers.set("Host", "localhost");
            if (compact) r.headers.set("Accept", output::kCompactFramesType);
            auto got = control.client->roundTrip(r);
            if (got && got->status == 200) {
                // Decoding follows the answer's Content-Type rather than what was asked for, so a
                // JSON answer to a compact request is still decoded.
                if (got->headers.get("Content-Type") == output::kCompactFramesType)
                    (void)output::decodePumpFramesCompact(got->body);
                else
                    (void)output::decodePumpFrames(got->body);
            }
            (compact ? pollMs : jsonPollMs)
                .push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
            std::this_thread::sleep_for(5ms);
        }

        // 4. Fader moves: from the start of each PUT to the first packet of
        // route 0 that shows the new level.
        std::vector<double> faderMs, faderAfterSaveMs;
        for (int i = 0; i < 10; ++i) {
            // Levels 120 to 210 in steps of 10 all differ from 100 and from one another, so the
            // first matching packet shows the new level.
            const int level = 120 + i * 10;
            const auto t0 = SteadyClock::now();
            if (Err e = control.put(level, revision++); e) break;
            const auto saved = SteadyClock::now();
            // Checks every 2 ms for up to one second. A move that is never seen adds no sample.
            for (auto deadline = t0 + 1s; SteadyClock::now() < deadline;) {
                std::this_thread::sleep_for(2ms);
                std::lock_guard<std::mutex> l(rx.mu);
                const auto& a = rx.arrivals[0];
                auto it = std::find_if(a.begin(), a.end(),
                                       [&](const Receiver::Arrival& x) { return x.at >= t0 && x.dimmer == level; });
                if (it == a.end()) continue;
                faderMs.push_back(std::chrono::duration<double, std::milli>(it->at - t0).count());
                faderAfterSaveMs.push_back(std::chrono::duration<double, std::milli>(it->at - saved).count());
                break;
            }
            // Waits 150 ms before the next move.
            std::this_thread::sleep_for(150ms);
        }

        // CPU seconds over the window's length, as a percentage of one core. The bare sender is
        // divided by its planned duration instead.
        const double appShare = 100 * (lightingCPU + webCPU) / window;
        const double bareShare = 100 * bareCPU / double(gSeconds);
        state.counters["cpu_both_pct"] = appShare;
        state.counters["cpu_lighting_pct"] = 100 * lightingCPU / window;
        state.counters["cpu_web_pct"] = 100 * webCPU / window;
        state.counters["cpu_bare_pct"] = bareShare;
        state.counters["cpu_ratio_to_bare"] = bareShare > 0 ? appShare / bareShare : 0;
        state.counters["pkts_per_route_s"] = app.perRouteSecond;
        state.counters["bare_pkts_per_route_s"] = bare.perRouteSecond;
        state.counters["interval_median_ms"] = app.median;
        state.counters["interval_p99_ms"] = app.p99;
        state.counters["within_3ms_pct"] = app.within;
        state.counters["poll_median_ms"] = percentile(pollMs, 50);
        // -1 marks that no fader move reached the wire.
        state.counters["fader_max_ms"] = faderMs.empty() ? -1 : percentile(faderMs, 100);
        state.counters["load_avg"] = loadBefore;
        std::fprintf(stderr,
                     "output scale, %d routes, %d s%s%s (load average %.2f before, %.2f after):\n"
                     "  bare sender: CPU %.2f %% of one core, %.2f packets/route/s, interval median %.3f ms, "
                     "p99 %.3f ms, %.2f %% within 3 ms\n"
                     "  appliance:   CPU %.2f %% of one core (lighting %.2f %%, web %.2f %%), %.1f x the bare sender;\n"
                     "               %.2f packets/route/s, interval median %.3f ms, p1 %.3f ms, p99 %.3f ms, "
                     "%.2f %% within 3 ms of the median\n"
                     "  poll of /internal/output through the pump's client: median %.3f ms, p99 %.3f ms "
                     "(the JSON form: median %.3f ms, p99 %.3f ms)\n"
                     "  fader move to wire: from the PUT's start median %.1f ms, max %.1f ms; from its answer "
                     "median %.1f ms, max %.1f ms (%zu moves)\n",
                     kRoutes, gSeconds, gEffects ? ", effects on every fixture" : "",
                     gWebLoad > 0 ? (", " + std::to_string(gWebLoad) + " web desk clients").c_str() : "", loadBefore,
                     loadAverage(), bareShare, bare.perRouteSecond, bare.median, bare.p99, bare.within, appShare,
                     100 * lightingCPU / window, 100 * webCPU / window, bareShare > 0 ? appShare / bareShare : 0,
                     app.perRouteSecond, app.median, app.p1, app.p99, app.within, percentile(pollMs, 50),
                     percentile(pollMs, 99), percentile(jsonPollMs, 50), percentile(jsonPollMs, 99),
                     percentile(faderMs, 50), percentile(faderMs, 100), percentile(faderAfterSaveMs, 50),
                     percentile(faderAfterSaveMs, 100), faderMs.size());
        if (gCamera) {
            state.counters["camera_latency_median_ms"] = percentile(cameraMs, 50);
            state.counters["camera_latency_p99_ms"] = percentile(cameraMs, 99);
            std::fprintf(stderr,
                         "  live camera view (1080p30 H.264): status %d, %zu frames relayed; added latency per frame "
                         "median %.2f ms, p99 %.2f ms (%zu frames matched)\n",
                         cameraStatus, cameraFrames, percentile(cameraMs, 50), percentile(cameraMs, 99),
                         cameraMs.size());
        }
        if (gWebLoad > 0)
            std::fprintf(stderr, "  web desk requests during the window: %llu ok, %llu failed\n",
                         static_cast<unsigned long long>(loadOK), static_cast<unsigned long long>(loadFailed));
    }
    // Stops the receiver's loop before the folder is removed. The thread is joined when rx is
    // destroyed.
    rx.thread.request_stop();
    fs::remove_all(dir);
}

BENCHMARK(BM_OutputScale64Universes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// Takes this benchmark's own flags out of argv and passes the rest, the program name included, to
// the benchmark library.
int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--seconds=", 10) == 0) {
            // A minimum of 3 s leaves at least one second between the trimmed ends of the bare
            // sender's window.
            gSeconds = std::max(3, std::atoi(argv[i] + 10));
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--web-load=", 11) == 0) {
            gWebLoad = std::max(0, std::atoi(argv[i] + 11));
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--camera") == 0) {
            gCamera = true;
            continue;
        }
        if (i > 0 && std::strcmp(argv[i], "--effects") == 0) {
            gEffects = true;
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
