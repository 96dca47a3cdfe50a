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

// Whichever ends first: the serving task or the stop request.
struct serveWait {
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    bool stopRequested = false;
    Err result;
};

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
    tasks.pump = std::thread([pump, token = context.get_token()] { pump->run(token); });

    http::Handler handler = dashboardHandlerWithLighting(dataDir, brandingPath, logger, proxy);
    auto listener = http::listenTCP(listenAddress);
    if (!listener) return listener.error();
    http::Server server(std::move(handler), dashboardServerOptions());

    logger.info("web.ready", {{"address", listener->address()},
                              {"configurationReadOnly", false},
                              {"outputArmedAtStart", false},
                              {"pairingImplemented", false},
                              {"controlAuthentication", "shared_key"}});

    auto wait = std::make_shared<serveWait>();
    stop.onStop([wait] {
        std::lock_guard<std::mutex> l(wait->mu);
        wait->stopRequested = true;
        wait->cv.notify_all();
    });
    std::thread serving([&server, wait, l = std::move(*listener)]() mutable {
        Err result = server.serve(std::move(l));
        std::lock_guard<std::mutex> lock(wait->mu);
        wait->result = std::move(result);
        wait->served = true;
        wait->cv.notify_all();
    });

    bool stopped = false;
    {
        std::unique_lock<std::mutex> l(wait->mu);
        wait->cv.wait(l, [&] { return wait->served || wait->stopRequested; });
        stopped = !wait->served;
    }

    Err outcome;
    if (stopped) {
        Err shutdown = server.shutdown(kShutdownLimit);
        serving.join();
        if (shutdown) {
            outcome = Error::wrap("dashboard shutdown", *shutdown);
        } else if (wait->result && !http::isServerClosed(*wait->result)) {
            outcome = wait->result;
        }
    } else {
        serving.join();
        if (wait->result && !http::isServerClosed(*wait->result)) outcome = wait->result;
    }
    tasks.end();
    if (outcome) return outcome;
    logger.info("web.stopped");
    return {};
}

}  // namespace lumivar::server
