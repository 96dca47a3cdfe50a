// Load run of the web service: starts the lighting state service and the web
// service on a temporary data directory, then keeps a fixed number of
// concurrent clients busy with GET "/api/status" and GET "/api/lighting"
// (through the lighting proxy) for a bounded time, and reports the request
// rate, failures, latencies and both processes' resident memory after the
// warm-up and at the end. Not part of the test run:
//
//   build/bench/bench_web_load [seconds=60] [clients=8] [warm-up seconds=5] [mixed|lighting|status]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_paths.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

// The environment of this process, passed to posix_spawn so that both services inherit it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumivar;
using SteadyClock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process with its standard output and error in a log file.
struct Process {
    // -1 when spawning failed, or after await or stop has reaped the process.
    pid_t pid = -1;
    std::string log;

    // Spawns args[0] by path, since posix_spawn does not search PATH, with a fresh 0600 log as
    // standard output; the dup2 action runs after the open, so standard error goes to the same
    // file. If spawning fails, the returned Process has pid -1.
    static Process start(const std::vector<std::string>& args, const std::string& log) {
        Process p;
        p.log = log;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        // posix_spawn takes char* arguments; the strings belong to args, which outlives the call.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) p.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return p;
    }

    // The first log line holding text, waiting up to 15 s; "" when the
    // process ends first.
    std::string await(const std::string& text) {
        // 150 polls 100 ms apart give the 15 s limit; each poll rereads the whole log from the
        // start, and the log is searched before the exit check, so a line written just before the
        // process ends is still found.
        for (int i = 0; i < 150; ++i) {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                if (line.find(text) != std::string::npos) return line;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child has been reaped, so pid is cleared and a later stop returns -1 without
                // sending a signal.
                pid = -1;
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

    // VmRSS in kB.
    long rssKB() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            // The line looks like "VmRSS:    12345 kB"; atol skips the spaces and stops at " kB".
            // The method returns -1 when the status file cannot be read or has no such line, as
            // for pid -1.
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }

    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // Returns the exit code on a normal exit, otherwise 128 plus the signal number, as shells
        // report it; a clean shutdown on SIGTERM gives 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Counts and sampled latencies of one kind of request.
struct Counters {
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> failed{0};
    // Guards latenciesMs and firstFailure; ok and failed are atomics and need no lock.
    std::mutex mu;
    std::vector<double> latenciesMs;  // every 4th request
    std::string firstFailure;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The index is p*size, clamped to the last element: with 200 samples, p 0.99 picks index 198
    // and p 1.0 clamps to 199, the maximum; an empty list gives 0.
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
    const int warmup = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string mix = argc > 4 ? argv[4] : "mixed";
    if (mix != "mixed" && mix != "lighting" && mix != "status") {
        std::fprintf(stderr, "the request mix is mixed, lighting or status\n");
        return 2;
    }
    // build/bench/bench_web_load runs build/lumivar.
    const std::string bin = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lumivar").string();

    char tmpl[] = "/tmp/lumivar-load-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so dir names the created directory.
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    const std::string data = dir + "/data";

    // The lighting state service starts first and must log bootstrap.ready before the web service
    // is started on the same data directory.
    Process lighting = Process::start({bin, "--data-dir", data}, dir + "/lighting.log");
    if (lighting.await("\"msg\":\"bootstrap.ready\"").empty()) {
        std::fprintf(stderr, "lighting state service did not start:\n%s", readAll(lighting.log).c_str());
        return 1;
    }
    // Port 0 lets the system choose the port; the web.ready log line is JSON, and its address
    // field gives the host and port actually bound.
    Process web = Process::start({bin, "--web", "--listen", "127.0.0.1:0", "--data-dir", data}, dir + "/web.log");
    const std::string ready = web.await("\"msg\":\"web.ready\"");
    auto doc = json::parse(ready);
    if (ready.empty() || !doc) {
        std::fprintf(stderr, "web service did not start:\n%s", readAll(web.log).c_str());
        lighting.stop();
        return 1;
    }
    const std::string address = doc->root().get("address").str();
    // The control key written into the data directory is sent as the bearer token on /api/lighting
    // requests only.
    const std::string key = readAll(paths::controlKeyPath(data));

    http::ClientOptions options;
    // Allows two idle connections per client in the pool of the shared client.
    options.maxIdleConnections = size_t(clients) * 2;
    auto client = std::make_shared<http::Client>(options);

    Counters status, lightingState;
    std::atomic<bool> measuring{false};
    std::atomic<bool> running{true};
    auto worker = [&](int n) {
        // The alternation starts at the client's number: in mixed mode, even-numbered clients
        // begin with /api/status and odd-numbered ones with /api/lighting, so both kinds are in
        // flight at once.
        uint64_t i = uint64_t(n);
        while (running.load()) {
            const bool lightingRequest = mix == "mixed" ? (i++ % 2) == 1 : mix == "lighting";
            Counters& c = lightingRequest ? lightingState : status;
            http::ClientRequest r;
            r.target = lightingRequest ? "/api/lighting" : "/api/status";
            r.headers.set("Host", address);
            if (lightingRequest) r.headers.set("Authorization", "Bearer " + key);
            r.timeout = std::chrono::seconds(10);
            auto started = SteadyClock::now();
            auto answer = client->roundTrip(r);
            double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
            // Answers that finish during warm-up or after the measured window are dropped
            // uncounted, whatever their outcome.
            if (!measuring.load()) continue;
            const bool good = answer && answer->status == 200 && !answer->body.empty();
            // fetch_add returns the count before this request, so latency is sampled at counts 0,
            // 4, 8 and so on, separately for the successes and the failures of each kind.
            const uint64_t count = (good ? c.ok : c.failed).fetch_add(1);
            std::lock_guard<std::mutex> l(c.mu);
            if (!good && c.firstFailure.empty()) {
                c.firstFailure = answer ? r.target + " answered " + std::to_string(answer->status) + ": " + answer->body
                                        : r.target + ": " + answer.error().message();
            }
            if (count % 4 == 0) c.latenciesMs.push_back(ms);
        }
    };

    std::vector<std::thread> threads;
    for (int n = 0; n < clients; ++n) threads.emplace_back(worker, n);

    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    // Resident memory is sampled just before counting starts and again just after it stops, before
    // the clients are told to finish.
    const long lightingWarm = lighting.rssKB(), webWarm = web.rssKB();
    measuring = true;
    auto started = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    measuring = false;
    // elapsed is the measured wall time of the window and is the divisor of every rate printed.
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const long lightingEnd = lighting.rssKB(), webEnd = web.rssKB();
    // Each client finishes its request in flight before it sees running set to false, so joining
    // can take up to the 10 s request timeout.
    running = false;
    for (auto& t : threads) t.join();

    std::printf("web service load: %d clients, %.1f s measured after %d s warm-up, requests: %s\n", clients, elapsed,
                warmup,
                mix == "mixed"      ? "GET /api/status and GET /api/lighting alternating per client"
                : mix == "lighting" ? "GET /api/lighting"
                                    : "GET /api/status");
    uint64_t failed = 0, all = 0;
    // Both kinds are printed even when the mix sends only one of them; the other then shows zero
    // counts.
    for (auto [name, c] : {std::pair<const char*, Counters*>{"/api/status  ", &status},
                           std::pair<const char*, Counters*>{"/api/lighting", &lightingState}}) {
        const uint64_t ok = c->ok.load(), bad = c->failed.load();
        failed += bad;
        all += ok + bad;
        std::printf("  %s  %llu ok, %llu failed, %.0f/s; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", name,
                    (unsigned long long)ok, (unsigned long long)bad, double(ok + bad) / elapsed,
                    percentile(c->latenciesMs, 0.5), percentile(c->latenciesMs, 0.99), percentile(c->latenciesMs, 1.0));
        if (!c->firstFailure.empty()) std::printf("    first failure: %s\n", c->firstFailure.c_str());
    }
    std::printf("  total          %.0f requests/s\n", double(all) / elapsed);
    std::printf("  VmRSS web service:            %ld kB after warm-up, %ld kB at the end\n", webWarm, webEnd);
    std::printf("  VmRSS lighting state service: %ld kB after warm-up, %ld kB at the end\n", lightingWarm, lightingEnd);

    // The web service is stopped before the lighting state service, each with SIGTERM followed by
    // a blocking wait.
    const int webExit = web.stop();
    const int lightingExit = lighting.stop();
    std::printf("  exit statuses after SIGTERM: web %d, lighting %d\n", webExit, lightingExit);
    fs::remove_all(dir);
    // Succeeds only when no measured request failed and both services exited with status 0 after
    // SIGTERM; the temporary directory, logs included, is removed just before.
    return failed == 0 && webExit == 0 && lightingExit == 0 ? 0 : 1;
}
