// The web service: the dashboard over TCP with the lighting proxy as its
// backend, until a stop signal.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "osc/server.hpp"
#include "output/pump.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/serve_until_stopped.hpp"
#include "platform/signals.hpp"
#include "server/dashboard.hpp"
#include "server/lighting_proxy.hpp"

namespace lumivar::server {

namespace {

constexpr Duration kShutdownLimit = std::chrono::seconds(5);

http::ServerOptions dashboardServerOptions() {
    http::ServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(5);
    o.readTimeout = std::chrono::seconds(10);
    o.writeTimeout = std::chrono::seconds(15);
    o.idleTimeout = std::chrono::seconds(60);
    o.maxHeaderBytes = 8192;
    o.errorHeaders = [](http::Headers& h) {
        if (auto id = randomHex(16)) stampDashboardHeaders(h, *id);
    };
    return o;
}

// What runs beside the HTTP server until the context ends: the OSC server
// (none when OSC is off) and the output pump's task.
struct backgroundTasks {
    std::stop_source context;
    std::unique_ptr<osc::oscServer> osc;
    std::thread pump;

    // Ends both: the pump ends with the context, the OSC server closes its
    // socket. Safe to call twice.
    void end() {
        context.request_stop();
        if (pump.joinable()) pump.join();
        if (osc) {
            osc->close();
            osc.reset();
        }
    }
    ~backgroundTasks() { end(); }
};

// Runs the pump until the context ends. Whatever it throws is logged and,
// after a pause, the pump starts again: output must not end with it.
void runPumpGuarded(output::outputPump& pump, std::stop_token stop, log::Logger& logger) {
    while (!stop.stop_requested()) {
        try {
            pump.run(stop);
            return;
        } catch (const std::exception& e) {
            logger.error("output.pump_failed", {{"error", e.what()}});
        } catch (...) {
            logger.error("output.pump_failed", {{"error", "unknown failure"}});
        }
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, stop, std::chrono::seconds(1), [] { return false; });
    }
}

}  // namespace

Err serveDashboard(const std::string& listenAddress, const std::string& dataDir, const std::string& brandingPath,
                   log::Logger& logger) {
    std::shared_ptr<lightingProxy> proxy = newLightingProxy(dataDir);

    // Blocks SIGINT and SIGTERM in this thread before any other starts, so
    // every thread below inherits the mask and the signals become a stop,
    // which ends everything that runs with the context.
    StopSignal stop;
    std::stop_source context;
    stop.onStop([context]() mutable { context.request_stop(); });

    auto osc = osc::startOSC(context.get_token(), dataDir, proxy->client(), logger);
    if (!osc) return Error::wrap("OSC startup", osc.error());

    auto pump = std::make_shared<output::outputPump>(output::fetchPumpFrames(proxy->client()),
                                                     std::make_shared<output::udpPumpSender>(), logger);
    proxy->setOutputPump(pump);
    backgroundTasks tasks{context, std::move(*osc), {}};
    tasks.pump = std::thread([pump, token = context.get_token(), &logger] { runPumpGuarded(*pump, token, logger); });

    http::Handler handler = dashboardHandlerWithLighting(dataDir, brandingPath, logger, proxy);
    auto listener = http::listenTCP(listenAddress);
    if (!listener) return listener.error();
    http::Server server(std::move(handler), dashboardServerOptions());

    logger.info("web.ready", {{"address", listener->address()},
                              {"configurationReadOnly", false},
                              {"outputArmedAtStart", false},
                              {"pairingImplemented", false},
                              {"controlAuthentication", "shared_key"}});

    auto served = http::serveUntilStopped(server, std::move(*listener), stop, kShutdownLimit);
    Err outcome;
    if (served.stopped && served.shutdown) {
        outcome = Error::wrap("dashboard shutdown", *served.shutdown);
    } else if (served.served && !http::isServerClosed(*served.served)) {
        outcome = served.served;
    }
    tasks.end();
    if (outcome) return outcome;
    logger.info("web.stopped");
    return {};
}

}  // namespace lumivar::server
