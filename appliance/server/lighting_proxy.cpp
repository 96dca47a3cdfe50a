/*
 * Builds the web service's lighting backend: one shared HTTP client whose transport dials the
 * control socket under the data directory, a reverse proxy that sends through that client, and a
 * mutex-guarded slot for the output pump, which stays null until setOutputPump is called.
 */
#include "server/lighting_proxy.hpp"

#include "platform/data_paths.hpp"

namespace lumivar::server {

http::ClientOptions lightingTransportOptions(const std::string& dataDir) {
    http::ClientOptions o;
    o.unixSocketPath = paths::controlSocketPath(dataDir);
    o.dialTimeout = std::chrono::seconds(2);
    o.responseHeaderTimeout = std::chrono::seconds(5);
    o.idleConnectionTimeout = std::chrono::seconds(30);
    return o;
}

namespace {

http::ProxyOptions proxyOptions() {
    http::ProxyOptions o;
    // The request keeps its own target and Host header: the store checks a
    // sent Origin against the Host the browser used.
    o.errorHandler = [](http::ResponseWriter& w, http::Request&, const Error&) {
        http::error(w, kLightingUnavailable, 503);
    };
    return o;
}

}  // namespace

lightingProxy::lightingProxy(const std::string& dataDir)
    : client_(std::make_shared<http::Client>(lightingTransportOptions(dataDir))), proxy_(client_, proxyOptions()) {}

void lightingProxy::serve(http::ResponseWriter& w, http::Request& r) { proxy_.serve(w, r); }

std::shared_ptr<output::outputPump> lightingProxy::outputPump() const {
    // Returns a copy of the shared pointer taken under the lock, so the caller keeps that pump
    // alive even if setOutputPump replaces it afterwards.
    std::lock_guard<std::mutex> l(mu_);
    return pump_;
}

void lightingProxy::setOutputPump(std::shared_ptr<output::outputPump> pump) {
    std::lock_guard<std::mutex> l(mu_);
    pump_ = std::move(pump);
}

std::shared_ptr<lightingProxy> newLightingProxy(const std::string& dataDir) {
    return std::make_shared<lightingProxy>(dataDir);
}

}  // namespace lumivar::server
