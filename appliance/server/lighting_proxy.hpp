// The web service's handle on the lighting state service: a reverse proxy and
// an HTTP client sharing one transport that dials the lighting control socket
// for every connection, and the web service's output pump.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/http_client.hpp"
#include "server/lighting_backend.hpp"

namespace lumivar::server {

inline constexpr const char* kLightingUnavailable = "Pi lighting state is unavailable";

// The transport settings: the control socket for every connection, 2 s to
// connect, 5 s for the answer's header, idle connections kept 30 s.
http::ClientOptions lightingTransportOptions(const std::string& dataDir);

class lightingProxy final : public lightingBackend, public outputPumpCapability {
public:
    // Nothing is dialled until the first request.
    explicit lightingProxy(const std::string& dataDir);

    lightingBackendKind kind() const override { return lightingBackendKind::piProxy; }

    // Forwards the request (its own path, query and Host) and copies the
    // answer back, header fields included. When the exchange cannot complete
    // the client gets 503 "Pi lighting state is unavailable".
    void serve(http::ResponseWriter& w, http::Request& r) override;

    // The client that shares the proxy's transport; requests name host
    // "localhost" and reach the lighting state service.
    const std::shared_ptr<http::Client>& client() const { return client_; }

    std::shared_ptr<output::outputPump> outputPump() const override;
    void setOutputPump(std::shared_ptr<output::outputPump> pump);

private:
    std::shared_ptr<http::Client> client_;
    http::ReverseProxy proxy_;
    mutable std::mutex mu_;
    std::shared_ptr<output::outputPump> pump_;
};

std::shared_ptr<lightingProxy> newLightingProxy(const std::string& dataDir);

}  // namespace lumivar::server
