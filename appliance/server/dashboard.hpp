// The dashboard web server: the request handler shared by every mode that
// serves the browser desk, its host checks, and the web service itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/ip.hpp"
#include "server/lighting_backend.hpp"
#include "server/status.hpp"

namespace lumivar::log {
class Logger;
}

namespace lumivar::server {

// Remembers the status a handler chose. The first status wins: a second
// writeHeader is dropped, and a write without one chooses 200.
class observedResponse final : public http::ResponseWriter {
public:
    explicit observedResponse(http::ResponseWriter& inner) : inner_(inner) {}

    http::Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override;
    Err write(std::string_view data) override;
    Err flush() override;
    http::ResponseWriter* unwrap() override { return &inner_; }

    // 0 until a status is chosen.
    int status() const { return status_; }

private:
    http::ResponseWriter& inner_;
    int status_ = 0;
};

// The machine's own names and addresses, as the host checks see them.
struct hostIdentity {
    std::function<std::string()> hostName;
    std::function<Result<std::vector<net::ConfiguredAddress>>()> addresses;
};

hostIdentity systemHostIdentity();

// Whether a Host header value (with or without port) names this machine:
// "localhost", its host name (also with ".local"), a loopback address or an
// address configured on one of its interfaces. Letter case and one trailing
// dot do not matter; an IPv6 zone is ignored.
bool localDashboardHost(std::string_view host, const hostIdentity& self);
bool localDashboardHost(std::string_view host);

// The local IP address on which the request's connection was accepted; none
// for Unix sockets, unparsable or unspecified addresses.
std::optional<net::IPAddress> dashboardConnectionIP(const http::Request& r);

// Whether the request is addressed to this appliance: by its Host, or by
// naming exactly the address the connection arrived on.
bool localDashboardRequest(const http::Request& r, const hostIdentity& self);
bool localDashboardRequest(const http::Request& r);

// The fields every dashboard answer carries: the request ID and the
// security headers. The web service also stamps the answers its HTTP server
// writes by itself (a malformed request, a header over the limit) with them.
void stampDashboardHeaders(http::Headers& h, const std::string& requestId);

// Adds the connection's own address to a status that found no addresses on
// the interfaces, and recomputes the setup checklist. True when it did.
bool observeDashboardConnection(deviceStatus& status, const http::Request& r);

// The control-key guard of the display, camera and discovery routes: reads
// <data-dir>/lighting/control-key and requires "Authorization: Bearer <key>"
// and a same-origin Origin when one is sent. On refusal it has answered
// (503 "Engine control unavailable", 401 or 403).
bool authorizeLocalIntegration(http::ResponseWriter& w, http::Request& r, const std::string& dataDir);

// Everything of the surroundings the handler reads; the defaults name the
// real system.
struct dashboardOptions {
    std::string setupStatusPath = "/var/lib/lumivar-setup/status.json";
    std::string displayDirectory = "/var/lib/lumivar-display";
    // The fixture library the desk searches; none installed when missing.
    std::string fixtureLibraryDirectory = "/usr/share/qlcplus/fixtures";
    // Sources of the device status; its hostName and interfaceAddresses also
    // serve the host checks.
    statusSources status = systemStatusSources();
    // Draws a request ID (32 lower-case hexadecimal characters).
    std::function<Result<std::string>()> requestId;
    // The pages; the "web" folder of the embedded assets when null.
    std::shared_ptr<const embedded::Tree> assets;
    // Times the request log's durations.
    std::shared_ptr<const Clock> clock;
};

// The dashboard's request handler around a lighting backend (null: none).
// The logger must outlive the handler.
http::Handler dashboardHandlerWithLighting(const std::string& dataDir, const std::string& brandingPath,
                                           log::Logger& logger, std::shared_ptr<lightingBackend> backend,
                                           dashboardOptions options = {});

// The web service: serves the dashboard on the listen address with the
// lighting proxy as its backend until SIGINT or SIGTERM, then shuts down
// gracefully within 5 s.
Err serveDashboard(const std::string& listenAddress, const std::string& dataDir, const std::string& brandingPath,
                   log::Logger& logger);

}  // namespace lumivar::server
