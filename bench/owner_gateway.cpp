// The owner gateway's costs, run once (not part of the test run):
//   build/bench/bench_owner_gateway --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// - one claim and one login with the real password key derivation;
// - a session-checked GET "/api/lighting" through the gateway over TLS to
//   the real web service and lighting state service, against the same GET
//   made directly on the web service (requests per second, 4 clients);
// - the latency of that gateway GET while logins run back to back.
// The gateway runs in this process; the two services are the real program.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "owner/gateway.hpp"
#include "owner/store.hpp"
#include "platform/data_paths.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"

// Sets up, once, a temporary folder in which the program binary runs twice as child processes:
// first the lighting state service and then, after it logs ready, the web service. Logs from both
// go into that folder. The owner gateway is built in this process against the web service's
// address and served over TLS on a loopback port, and a session is signed in through its store to
// give a cookie. Benchmarks then time store sign-ins, and lighting GETs made either directly with
// the control key or through the gateway with the cookie. The rig is built lazily by rig() and
// deleted by main after every benchmark has run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumivar;

// The same password serves the claim (fourth argument true on a fresh store) and each later login
// (false) against the rig's store.
constexpr const char* kPassword = "a password of some length";

// A file that cannot be opened leaves the stream failed, so the iterator range is empty and an
// empty string comes back.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Opens the log as descriptor 1, truncated with mode 0600, and duplicates it onto 2 so stdout and
// stderr share one log. posix_spawn does not search PATH, so args[0] must be a path. Returns -1 if
// the spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    // argv must be non-const char pointers; the strings in args outlive the call, so pointing into
    // them is enough.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Rereads the whole log from the start up to 300 times, 50 ms apart (about 15 s). It returns the
// whole matching line so the caller can parse the JSON record, and returns an empty string on
// timeout.
std::string awaitLine(const std::string& log, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// A fresh owner directory: a local-claim record, host name and a P-256 pair.
std::string ownerDirectory(const std::string& dir) {
    fs::create_directories(dir);
    writeFile(dir + "/owner.json", R"({"schema":1,"localClaim":true})");
    writeFile(dir + "/hostname", "benchgw\n");
    // A self-signed certificate valid for two days, whose names include benchgw.local; the gateway
    // client trusts this file as its CA and sends Host benchgw.local, so the names must agree.
    std::string cmd =
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=benchgw.local -addext subjectAltName=DNS:benchgw.local,DNS:benchgw -keyout " +
        dir + "/private-key.pem -out " + dir + "/certificate.pem 2>/dev/null";
    // Without a key pair the gateway cannot serve TLS, so the run stops here.
    if (std::system(cmd.c_str()) != 0) std::abort();
    return dir;
}

// The services, the gateway and a signed-in session, made once.
struct Rig {
    std::string dir;
    pid_t lighting = -1, web = -1;
    // webAddress comes from the web.ready log record; key is the control key sent as a Bearer
    // token by getDirect.
    std::string webAddress, key;
    std::unique_ptr<owner::Gateway> gateway;
    std::unique_ptr<http::Server> server;
    std::thread serving;
    int gatewayPort = 0;
    std::string cookie;
    std::shared_ptr<http::Client> direct, viaGateway;

    Rig() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/lumivar-owner-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string bin = LUMIVAR_BINARY;
        const std::string data = dir + "/data";
        lighting = spawn({bin, "--data-dir", data}, dir + "/lighting.log");
        // The web service is only spawned after the lighting service has logged bootstrap.ready;
        // both use the same data directory.
        if (awaitLine(dir + "/lighting.log", "\"msg\":\"bootstrap.ready\"").empty()) std::abort();
        // Port 0 lets the system pick a free port; the chosen address is read back from the
        // web.ready record.
        web = spawn({bin, "--web", "--listen", "127.0.0.1:0", "--data-dir", data}, dir + "/web.log");
        auto ready = json::parse(awaitLine(dir + "/web.log", "\"msg\":\"web.ready\""));
        if (!ready) std::abort();
        webAddress = ready->root().get("address").str();
        key = readAll(paths::controlKeyPath(data));

        owner::Config c;
        c.directory = ownerDirectory(dir + "/owner");
        // The runtime directory is the folder that holds the control key.
        c.runtimeDirectory = fs::path(paths::controlKeyPath(data)).parent_path().string();
        c.upstream = "http://" + webAddress;
        auto g = owner::Gateway::create(c);
        if (!g) std::abort();
        gateway = std::move(*g);
        auto options = gateway->serverOptions();
        // The port is read here, because the listener is moved into the serving thread below.
        auto listener = http::listenTCP("127.0.0.1:0");
        if (!options || !listener) std::abort();
        gatewayPort = listener->port();
        // The handler captures this, so the Rig must stay where it is; it is only ever made with
        // new in rig().
        server = std::make_unique<http::Server>(
            [this](http::ResponseWriter& w, http::Request& r) { gateway->serve(w, r); }, *options);
        serving = std::thread([this, l = std::move(*listener)]() mutable { (void)server->serve(std::move(l)); });
        // Signs in through the store directly rather than over HTTP; the returned token becomes
        // the Cookie header for every gateway GET.
        auto tokens = gateway->store().authenticate("admin", kPassword, "", true);
        if (!tokens) std::abort();
        cookie = std::string(owner::kCookieName) + "=" + tokens->token;

        // Up to 8 idle connections are kept, more than the 4 benchmark threads, so concurrent
        // requests can reuse connections.
        http::ClientOptions d;
        d.maxIdleConnections = 8;
        direct = std::make_shared<http::Client>(d);
        // The gateway client copies the direct options, then trusts the gateway's certificate and
        // connects to its loopback port.
        http::ClientOptions v = d;
        v.tlsCAFile = c.directory + "/certificate.pem";
        v.tcpAddress = "127.0.0.1:" + std::to_string(gatewayPort);
        viaGateway = std::make_shared<http::Client>(v);
    }

    // The HTTP server is stopped and its thread joined before the gateway is closed. Then the web
    // service is terminated before the lighting service, each reaped before the folder is removed.
    ~Rig() {
        (void)server->shutdown(std::chrono::seconds(2));
        serving.join();
        gateway->close();
        for (pid_t p : {web, lighting}) {
            ::kill(p, SIGTERM);
            int status = 0;
            ::waitpid(p, &status, 0);
        }
        fs::remove_all(dir);
    }

    // Counts as success only on status 200; any transport error or other status fails the
    // iteration.
    bool getDirect() {
        http::ClientRequest r;
        r.target = "/api/lighting";
        r.headers.set("Host", webAddress);
        r.headers.set("Authorization", "Bearer " + key);
        auto a = direct->roundTrip(r);
        return a && a->status == 200;
    }

    bool getViaGateway() {
        http::ClientRequest r;
        r.target = "/api/lighting";
        r.headers.set("Host", "benchgw.local:" + std::to_string(gatewayPort));
        r.headers.set("Cookie", cookie);
        auto a = viaGateway->roundTrip(r);
        return a && a->status == 200;
    }
};

// Stays null until the first rig() call; main deletes it, which is a no-op when no benchmark built
// the rig.
Rig* made = nullptr;

// Made on first use, so a filtered run that needs no rig starts nothing;
// main stops it after the run.
Rig& rig() {
    if (!made) made = new Rig();
    return *made;
}

// Each iteration gets its own claim-n folder holding only the claim record. Folder setup and store
// opening are paused out, so only the authenticate call is timed.
void BM_Claim(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = rig().dir + "/claim-" + std::to_string(n++);
        fs::create_directories(dir);
        writeFile(dir + "/owner.json", R"({"schema":1,"localClaim":true})");
        auto store = owner::Store::open(dir);
        if (!store) std::abort();
        state.ResumeTiming();
        if (!(*store)->authenticate("admin", kPassword, "", true)) state.SkipWithError("claim failed");
    }
}
BENCHMARK(BM_Claim)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A login against the rig's already-claimed store, with the fourth argument false.
void BM_Login(benchmark::State& state) {
    for (auto _ : state) {
        if (!rig().gateway->store().authenticate("admin", kPassword, "", false)) state.SkipWithError("login failed");
    }
}
BENCHMARK(BM_Login)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each thread reports its own iteration count and the library sums them, so items_per_second is
// the total requests per second across the 4 clients.
void BM_LightingGetDirect(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state)
        if (!r.getDirect()) state.SkipWithError("direct GET failed");
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because the threads spend their time waiting on sockets, not on the CPU.
BENCHMARK(BM_LightingGetDirect)->Threads(4)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LightingGetViaGateway(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state)
        if (!r.getViaGateway()) state.SkipWithError("gateway GET failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LightingGetViaGateway)->Threads(4)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One client's gateway GET, alone and while another thread logs in back to
// back (signing each new session out again, so the 16-session cap never
// evicts the client's own).
void BM_LightingGetViaGatewayOneClient(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state)
        if (!r.getViaGateway()) state.SkipWithError("gateway GET failed");
}
// The single-client baseline for the during-logins benchmark below.
BENCHMARK(BM_LightingGetViaGatewayOneClient)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LightingGetViaGatewayDuringLogins(benchmark::State& state) {
    Rig& r = rig();
    // Shared with the login thread, hence atomic.
    std::atomic<bool> running{true};
    std::atomic<int> logins{0};
    std::thread loginLoop([&] {
        while (running.load()) {
            auto t = r.gateway->store().authenticate("admin", kPassword, "", false);
            if (t) {
                (void)r.gateway->store().logout(t->token);
                ++logins;
            }
        }
    });
    for (auto _ : state)
        if (!r.getViaGateway()) state.SkipWithError("gateway GET failed");
    running = false;
    // The join must come before the counter is read and before running and logins leave scope,
    // since the thread holds them by reference.
    loginLoop.join();
    // A total for the whole run, not a rate.
    state.counters["logins"] = logins.load();
}
BENCHMARK(BM_LightingGetViaGatewayDuringLogins)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// A custom main is used so that the rig is deleted only after every benchmark has finished.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete made;  // stops the services and removes the folder
    return 0;
}
