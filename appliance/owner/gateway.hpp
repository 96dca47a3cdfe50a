// The owner gateway: the device's only HTTPS entry point. It accepts
// requests only over TLS for the device's own local names, refuses
// cross-origin and cross-site traffic, lets a visitor claim the device or
// sign in, and serves a signed-in administrator the owner routes and the
// whole browser desk: pages from the embedded web tree, and desk API calls
// ("/api/", "/brand/") forwarded to the web service on the loopback
// interface with the lighting control key put in place of the browser's
// credentials, so the browser never holds that key.
//
// Requests pass one pipeline (serve): security headers, host check, origin
// and fetch-site checks, session look-up, public routes, login gate, CSRF
// check for mutating owner calls, owner routes (the gateway's own and those
// the caller adds), then desk traffic and desk pages.
//
// Upstream answers pass a filter: cookies, redirects' targets and the
// upstream's CSP are dropped; a successful answer must carry the type its
// path allows (images for "/brand/", "/api/protect/snapshot" and, PNG only,
// "/api/display-capture"; the video stream type for "/api/protect/live";
// everything else is labelled JSON); an error answer keeps its status and
// becomes plain text; a redirect or any failure is 503 "Lighting service
// unavailable".
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "owner/store.hpp"
#include "platform/embedded.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/router.hpp"

namespace lumivar::owner {

struct Config {
    std::string directory;         // record, lock, "hostname", "certificate.pem", "private-key.pem"
    std::string runtimeDirectory;  // "control-key" and the helpers' status files
    std::string address = ":8443";
    std::string upstream = "http://127.0.0.1:8080";
    std::string remoteSocket;
    std::string updateDirectory;
    std::string generation;
    embedded::Tree assets;  // the web tree ("index.html" at its top)
};

// "^[a-z][a-z0-9-]{0,61}[a-z0-9]$" and not "localhost".
bool validHostname(std::string_view name);

class Gateway {
public:
    // Opens the store and checks the configuration. ownerRoutes are further
    // "/api/owner/" routes that need a session (and, for mutating methods,
    // the CSRF token); each is matched by its exact path.
    [[nodiscard]] static Result<std::unique_ptr<Gateway>> create(Config config,
                                                                 std::vector<http::Route> ownerRoutes = {},
                                                                 StoreOptions storeOptions = {});
    ~Gateway();

    // The HTTPS server's settings: time-outs, header cap, connection caps
    // and TLS with the device's certificate pair.
    [[nodiscard]] Result<http::ServerOptions> serverOptions() const;

    void serve(http::ResponseWriter& w, http::Request& r);

    Store& store() { return *store_; }
    const Config& config() const { return config_; }
    void close();

private:
    Gateway(Config config, std::unique_ptr<Store> store, std::string hostname, std::string upstreamHost,
            std::vector<http::Route> ownerRoutes);

    std::string currentHostname() const;
    bool hostAllowed(const http::Request& r) const;
    bool servePublic(http::ResponseWriter& w, http::Request& r, const SessionState& s, const std::string& token);
    bool serveOwner(http::ResponseWriter& w, http::Request& r, const SessionState& s, const std::string& token);
    void credentials(http::ResponseWriter& w, http::Request& r, bool claim);
    void sessionState(http::ResponseWriter& w, const SessionState& s);
    void proxy(http::ResponseWriter& w, http::Request& r);
    void deskPage(http::ResponseWriter& w, http::Request& r);
    void serveAsset(http::ResponseWriter& w, http::Request& r, std::string_view name);

    Config config_;
    std::unique_ptr<Store> store_;
    std::string hostname_;                       // read at start
    std::string upstreamHost_;                   // "127.0.0.1:8080"
    std::unique_ptr<http::Router> ownerRouter_;  // the caller's owner routes
    std::set<std::string> ownerPaths_;           // their exact paths
    std::shared_ptr<http::Client> client_;
};

// Runs the gateway in the current process until SIGINT or SIGTERM: the
// owner-web mode. Prints its own failure line and returns the exit status.
int runGateway(Config config, std::vector<http::Route> ownerRoutes = {});

}  // namespace lumivar::owner
