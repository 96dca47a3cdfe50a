// The web service: the dashboard over TCP with the lighting proxy as its
// backend, until a stop signal.
#include <condition_variable>
#include <mutex>
#include <thread>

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
    // every thread below inherits the mask and the signals become a stop.
    StopSignal stop;

    // The OSC server (startOSC with the stop signal, the data directory,
    // proxy->client() and the logger) starts here once it is part of the
    // build; its error ends the service with "OSC startup: <cause>".

    // The output pump (fetching through proxy->client(), handed to the proxy
    // with setOutputPump and run on its own task until the stop) starts here
    // once it is part of the build.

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
        // Tasks that run until the stop end with the service.
        stop.stop();
        if (wait->result && !http::isServerClosed(*wait->result)) outcome = wait->result;
    }
    if (outcome) return outcome;
    logger.info("web.stopped");
    return {};
}

}  // namespace lumivar::server
