// The owner's maintenance requests: network, Wi-Fi discovery, SSH access and
// software updates are handed to the image's privileged helpers as request
// files, and remote access is relayed to the remote connector's control
// socket.
//
// routes() gives the five routes for the gateway's table. The gateway has
// already checked the host, origin, session and CSRF token before a handler
// runs; the handlers check the method, read bodies with readJSON and answer
// with jsonResponse or textError.
//
// Request files are replaced atomically with mode 0600 in `directory`, each
// carrying a fresh 64-hex `id` that the helper echoes in its status file in
// `runtimeDirectory`; status files are passed to the browser re-encoded
// (members in their order, numbers as written) and never interpreted. No
// record of pending requests is kept: a new request replaces an unprocessed
// one of its kind, except updates, which are refused while
// "update-request.json" or "update-working.json" exists (checked and
// written under one mutex, so two POSTs cannot both pass the check).
//
// The connector is asked over its Unix socket with a 1 s connect time-out,
// an 8 s limit for the whole exchange and at most 16384 bytes of answer; the
// client and its connections last only for the one request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/router.hpp"

namespace lumivar::owner {

struct MaintenanceConfig {
    std::string directory;         // owner state: request files
    std::string runtimeDirectory;  // helpers' status files
    std::string updateDirectory;   // the update service's "status.json"; empty: no update service
    std::string generation;        // path of the owner generation file; empty: no update service
    std::string remoteSocket;      // the connector's control socket; empty: no connector
    std::shared_ptr<const Clock> clock = SystemClock::shared();
    // 64 hex characters per call; empty: the system's random source.
    std::function<Result<std::string>()> randomHex;
    // Writes a request file; empty: atomic replace with mode 0600.
    std::function<Err(const std::string& path, std::string_view bytes)> writeFile;
    Duration connectTimeout = std::chrono::seconds(1);
    Duration exchangeTimeout = std::chrono::seconds(8);
};

inline constexpr size_t kRemoteAnswerCap = 16384;

class Maintenance : public std::enable_shared_from_this<Maintenance> {
public:
    static std::shared_ptr<Maintenance> create(MaintenanceConfig config);

    // "/api/owner/network", "/api/owner/wifi-scan", "/api/owner/ssh",
    // "/api/owner/remote", "/api/owner/update"; each keeps this object alive.
    std::vector<http::Route> routes();

    void serveNetwork(http::ResponseWriter& w, http::Request& r);
    void serveWiFiScan(http::ResponseWriter& w, http::Request& r);
    void serveSSH(http::ResponseWriter& w, http::Request& r);
    void serveRemote(http::ResponseWriter& w, http::Request& r);
    void serveUpdate(http::ResponseWriter& w, http::Request& r);

    // Confirms with the connector that the owner approved the central update
    // request jobId for release; the error is the owner-facing refusal.
    Err approveUpdate(const std::string& jobId, const std::string& release);

private:
    explicit Maintenance(MaintenanceConfig config) : config_(std::move(config)) {}

    Result<std::string> freshId() const;
    Err writeRequest(std::string_view name, std::string_view bytes) const;
    void serveStatusFile(http::ResponseWriter& w, std::string_view name, std::string_view unreadable,
                         std::string_view invalid) const;
    void postUpdate(http::ResponseWriter& w, http::Request& r);

    MaintenanceConfig config_;
    std::mutex updateMu_;
};

// Whether a Wi-Fi network request's name, password and country are usable.
bool validWiFi(std::string_view ssid, std::string_view password, std::string_view country);

}  // namespace lumivar::owner
