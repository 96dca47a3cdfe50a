#include "server/dashboard.hpp"

#include <filesystem>
#include <unordered_map>

#include "discovery/nodes.hpp"
#include "lighting/store.hpp"
#include "output/pump.hpp"
#include "platform/data_paths.hpp"
#include "platform/file_server.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "platform/unicode.hpp"
#include "server/desk_brand.hpp"
#include "server/web_assets.hpp"

namespace lumivar::server {

namespace {

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
constexpr const char* kRigPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'; frame-ancestors 'self'; "
    "base-uri 'none'; form-action 'none'";
constexpr const char* kDefaultScreenLayout = "{\"schemaVersion\":1,\"scale\":0}";
constexpr const char* kNotFound = "404 page not found";
// Files other services leave for us are small; anything larger is refused.
constexpr size_t kHelperFileLimit = 1 << 20;

const std::unordered_map<std::string_view, std::string_view>& actionTable() {
    static const std::unordered_map<std::string_view, std::string_view> table = [] {
        std::unordered_map<std::string_view, std::string_view> t;
        for (const char* p :
             {"/", "/desk", "/device", "/pilot", "/screen", "/app.js", "/rig.js", "/desk.js", "/rig.css", "/rig.html",
              "/setup.js", "/theme.js", "/base.css", "/kit.html", "/pilot.js", "/screen.js", "/style.css",
              "/theme.css", "/owner.css", "/pilot.css", "/setup.html", "/lighting.js", "/rig-desk.js",
              "/app-shell.js", "/desk-tools.js", "/simulation.js", "/app-shell.css", "/components.css",
              "/desk-camera.js", "/pilot-models.js", "/venue-import.js", "/desk-console.js", "/desk-console.css",
              "/fixture-setup.js", "/owner-connect.js", "/pilot-console.js", "/browser-events.js",
              "/pilot-console.css", "/desk-brand-view.js", "/desk-programmer.js", "/lighting-models.js",
              "/playback-studio.js", "/venue-library.json", "/engine-discovery.js", "/device-dashboard.js",
              "/performance-client.js"}) {
            t.emplace(p, "web.asset");
        }
        t.emplace("/api/status", "web.status");
        t.emplace("/api/status/download", "web.status_download");
        t.emplace("/api/health", "web.health");
        t.emplace("/api/lighting", "lighting.state");
        t.emplace("/api/lighting/import", "lighting.state");
        t.emplace("/api/lighting/frames", "lighting.frames");
        t.emplace("/api/lighting/performance", "lighting.performance");
        t.emplace("/api/simulation", "lighting.simulation");
        t.emplace("/api/playback/flash", "playback.flash");
        t.emplace("/api/output", "output.control");
        t.emplace("/api/output/pump", "output.pump");
        t.emplace("/api/desk/brand", "desk.brand");
        t.emplace("/brand/icon.png", "desk.brand_image");
        t.emplace("/brand/logo.png", "desk.brand_image");
        for (const char* p :
             {"/api/protect/cameras", "/api/protect/live", "/api/protect/settings", "/api/protect/snapshot"}) {
            t.emplace(p, "desk.camera");
        }
        t.emplace("/api/discovery", "desk.discovery");
        t.emplace("/api/discovery/engines", "desk.discovery");
        t.emplace("/api/system/reboot", "system.reboot");
        return t;
    }();
    return table;
}

// "[" and "]" removed from both ends, as many as there are.
std::string_view trimBrackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return s;
}

// The host part of a Host value: port removed, or brackets stripped when it
// has no port.
std::string hostPart(std::string_view hostport) {
    if (auto hp = net::splitHostPort(hostport)) return hp->host;
    return std::string(trimBrackets(hostport));
}

std::optional<net::IPAddress> parseZoned(std::string_view host) {
    if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
    return net::parseIP(host);
}

bool isLightingAction(std::string_view action) {
    return action == "lighting.state" || action == "lighting.frames" || action == "lighting.performance" ||
           action == "playback.flash" || action == "output.control" || action == "desk.brand" ||
           action == "system.reboot";
}

bool grantsNetworkFeatures(const lightingBackend* backend) {
    return backend != nullptr && (backend->kind() == lightingBackendKind::piProxy ||
                                  backend->kind() == lightingBackendKind::macDesk);
}

struct handlerState {
    std::string dataDir;
    std::string brandingPath;
    log::Logger& logger;
    std::shared_ptr<lightingBackend> backend;
    dashboardOptions options;
    hostIdentity self;
    std::shared_ptr<const embedded::Tree> assets;
    std::unique_ptr<discovery::deskDiscovery> nodes;

    handlerState(std::string d, std::string b, log::Logger& l, std::shared_ptr<lightingBackend> be,
                 dashboardOptions o)
        : dataDir(std::move(d)), brandingPath(std::move(b)), logger(l), backend(std::move(be)), options(std::move(o)) {}

    void handle(http::ResponseWriter& raw, http::Request& r);
    void dispatch(observedResponse& w, http::Request& r, std::string_view action, const std::string& requestId);
    void serveStatus(observedResponse& w, http::Request& r, std::string_view action, const std::string& requestId);
};

// Logs "request.completed" however handling ends.
class completionLog {
public:
    completionLog(handlerState& s, observedResponse& w, std::string requestId, std::string_view action, Instant start)
        : s_(s), w_(w), requestId_(std::move(requestId)), action_(action), start_(start) {}
    ~completionLog() {
        const Duration elapsed = s_.options.clock->now() - start_;
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        const http::Headers& h = w_.header();
        s_.logger.info("request.completed", {{"requestId", requestId_},
                                             {"action", action_},
                                             {"durationMs", ms},
                                             {"status", w_.status()},
                                             {"deviceId", h.get("X-Device-ID")},
                                             {"revision", h.get("X-Lighting-Revision")}});
    }

private:
    handlerState& s_;
    observedResponse& w_;
    std::string requestId_;
    std::string_view action_;
    Instant start_;
};

void handlerState::handle(http::ResponseWriter& raw, http::Request& r) {
    observedResponse w(raw);
    const Instant start = options.clock->now();

    Result<std::string> requestId = options.requestId();
    if (!requestId) {
        http::error(w, "Request identity unavailable", 500);
        return;
    }

    http::Headers& h = w.header();
    h.set("X-Request-ID", *requestId);
    h.set("Cache-Control", "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Cross-Origin-Resource-Policy", "same-origin");
    h.set("Content-Security-Policy", kPolicy);

    const std::string_view action = dashboardAction(r.path);
    logger.info("request.started", {{"requestId", *requestId}, {"action", action}});
    completionLog done(*this, w, *requestId, action, start);

    if (!localDashboardRequest(r, self)) {
        http::error(w, "Use the appliance hostname or local address", 403);
        return;
    }
    dispatch(w, r, action, *requestId);
}

void handlerState::dispatch(observedResponse& w, http::Request& r, std::string_view action,
                            const std::string& requestId) {
    const std::string& path = r.path;

    if (path == "/api/screen-layout") {
        if (r.method != "GET") {
            w.header().set("Allow", "GET");
            http::error(w, "GET required", 405);
            return;
        }
        auto layout = files::readFile(options.displayDirectory + "/display-layout.json", kHelperFileLimit);
        w.header().set("Content-Type", "application/json");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        w.write(layout ? std::string_view(*layout) : std::string_view(kDefaultScreenLayout));
        return;
    }
    if (path == "/api/display" || path == "/api/display-capture") {
        if (!authorizeLocalIntegration(w, r, dataDir)) return;
        http::error(w,
                    path == "/api/display" ? "Display settings are not available in this build"
                                           : "Display capture is not available in this build",
                    501);
        return;
    }
    if (path == "/api/setup") {
        if (r.method != "GET") {
            w.header().set("Allow", "GET");
            http::error(w, "GET required", 405);
            return;
        }
        auto report = files::readFile(options.setupStatusPath, kHelperFileLimit);
        if (!report) {
            http::error(w, kNotFound, 404);
            return;
        }
        w.header().set("Content-Type", "application/json");
        w.writeHeader(200);
        w.write(*report);
        return;
    }
    if (path == "/") {
        std::error_code ec;
        if (std::filesystem::exists(options.setupStatusPath, ec)) {
            w.header().set("Location", "/setup.html");
            w.writeHeader(303);
            return;
        }
    }

    if (action == "desk.brand_image") {
        http::error(w, "Brand images are not available in this build", 501);
        return;
    }
    if (action == "desk.camera") {
        if (!grantsNetworkFeatures(backend.get())) {
            http::error(w, "Camera access is disabled in rehearsal mode", 403);
            return;
        }
        http::error(w, "Camera access is not available in this build", 501);
        return;
    }
    if (action == "desk.discovery") {
        if (!grantsNetworkFeatures(backend.get())) {
            http::error(w, "Network discovery is unavailable in rehearsal mode", 403);
            return;
        }
        if (path == "/api/discovery/engines") {
            http::error(w, "Engine discovery is not available in this build", 501);
            return;
        }
        nodes->serve(w, r);
        return;
    }
    if (action == "output.pump") {
        auto* capable = dynamic_cast<outputPumpCapability*>(backend.get());
        std::shared_ptr<output::outputPump> pump = capable ? capable->outputPump() : nullptr;
        if (!pump) {
            http::error(w, kNotFound, 404);
            return;
        }
        pump->serveStatus(w, r);
        return;
    }
    if (action == "lighting.simulation") {
        auto* capable = dynamic_cast<simulationCapability*>(backend.get());
        if (capable == nullptr) {
            http::error(w, kNotFound, 404);
            return;
        }
        capable->serveSimulation(w, r);
        return;
    }
    if (isLightingAction(action)) {
        if (!backend) {
            http::error(w, "Lighting state unavailable", 503);
            return;
        }
        backend->serve(w, r);
        return;
    }

    // Assets, status, health and every unlisted path are read-only.
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        http::error(w, "Read-only dashboard", 405);
        return;
    }
    if (action == "web.not_found") {
        http::error(w, kNotFound, 404);
        return;
    }
    if (action == "web.asset") {
        std::string file = path;
        if (file == "/desk" || file == "/device") file = "/";
        if (file == "/screen") file = "/screen.html";
        if (file == "/pilot") file = "/pilot.html";
        if (file == "/rig.html") w.header().set("Content-Security-Policy", kRigPolicy);
        http::serveTree(w, r, *assets, file);
        return;
    }
    serveStatus(w, r, action, requestId);
}

void handlerState::serveStatus(observedResponse& w, http::Request& r, std::string_view action,
                               const std::string& requestId) {
    deviceStatus s = collectStatus(dataDir, brandingPath, requestId, options.status);
    s.configurationReadOnly = backend == nullptr;
    s.engineMode = "pi";
    const lightingBackendKind kind = backend ? backend->kind() : lightingBackendKind::piProxy;
    if (backend && kind == lightingBackendKind::macDesk) {
        s.engineMode = "mac";
        s.displayName = "Lumivar \xC2\xB7 Mac";
    }
    if (auto brand = readDeskBrand(paths::lightingDirectory(dataDir))) {
        if (!brand->displayName.empty()) s.displayName = brand->displayName;
        s.hasDeskLogo = !brand->logo.empty();
        s.hasDeskIcon = !brand->icon.empty();
    }
    if (s.developmentPreview) s.engineMode = "simulation";
    if (backend && kind == lightingBackendKind::rehearsal) {
        s.engineMode = "rehearsal";
        s.displayName = "Lumivar \xC2\xB7 Rehearsal";
        s.developmentPreview = true;
    }
    if (observeDashboardConnection(s, r)) {
        logger.info("network.observed", {{"requestId", requestId},
                                         {"action", "network.inspect"},
                                         {"method", s.networkObservation},
                                         {"result", "ok"}});
    }

    w.header().set("Content-Type", "application/json");
    if (r.method == "HEAD") return;
    std::string body;
    if (action == "web.health") {
        json::Writer j(body);
        j.beginObject();
        j.key("engineMode").string(s.engineMode);
        j.key("outputState").string("unknown");
        j.key("requestId").string(requestId);
        j.key("web").string("ready");
        j.endObject();
    } else {
        if (action == "web.status_download") {
            w.header().set("Content-Disposition", "attachment; filename=\"lumivar-status.json\"");
        }
        body = deviceStatusJSON(s);
    }
    body += '\n';
    w.write(body);
}

}  // namespace

void observedResponse::writeHeader(int status) {
    if (status_ != 0) return;
    status_ = status;
    inner_.writeHeader(status);
}

Err observedResponse::write(std::string_view data) {
    if (status_ == 0) writeHeader(200);
    return inner_.write(data);
}

Err observedResponse::flush() {
    if (status_ == 0) writeHeader(200);
    return inner_.flush();
}

hostIdentity systemHostIdentity() {
    return hostIdentity{[] { return lumivar::hostName(); }, [] { return net::listConfiguredAddresses(); }};
}

bool localDashboardHost(std::string_view hostport, const hostIdentity& self) {
    std::string host = text::toLower(hostPart(hostport));
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost") return true;
    if (self.hostName) {
        const std::string name = text::toLower(self.hostName());
        if (!name.empty() && (host == name || host == name + ".local")) return true;
    }
    auto ip = parseZoned(host);
    if (!ip) return false;
    if (ip->isLoopback()) return true;
    if (!self.addresses) return false;
    auto configured = self.addresses();
    if (!configured) return false;
    for (const net::ConfiguredAddress& a : *configured) {
        if (a.prefix.address == *ip) return true;
    }
    return false;
}

bool localDashboardHost(std::string_view host) { return localDashboardHost(host, systemHostIdentity()); }

std::optional<net::IPAddress> dashboardConnectionIP(const http::Request& r) {
    if (r.localAddress.empty()) return std::nullopt;
    auto hp = net::splitHostPort(r.localAddress);
    if (!hp) return std::nullopt;
    auto ip = parseZoned(hp->host);
    if (!ip || ip->isUnspecified()) return std::nullopt;
    return ip;
}

bool localDashboardRequest(const http::Request& r, const hostIdentity& self) {
    const std::string host = r.host();
    if (localDashboardHost(host, self)) return true;
    auto named = parseZoned(hostPart(host));
    if (!named) return false;
    auto local = dashboardConnectionIP(r);
    return local && *local == *named;
}

bool localDashboardRequest(const http::Request& r) { return localDashboardRequest(r, systemHostIdentity()); }

bool observeDashboardConnection(deviceStatus& status, const http::Request& r) {
    if (!status.addresses.empty()) return false;
    auto ip = dashboardConnectionIP(r);
    if (!ip || ip->isLoopback()) return false;
    status.addresses.push_back({"Dashboard connection", ip->str()});
    status.networkObservation = "accepted_tcp_connection";
    status.setup = automaticSetup(status);
    return true;
}

bool authorizeLocalIntegration(http::ResponseWriter& w, http::Request& r, const std::string& dataDir) {
    auto key = files::readFile(paths::controlKeyPath(dataDir), 4096);
    if (!key || key->size() != 64) {
        http::error(w, "Engine control unavailable", 503);
        return false;
    }
    return lighting::authorizeControl(w, r, *key);
}

std::string_view dashboardAction(std::string_view path) {
    const auto& table = actionTable();
    auto it = table.find(path);
    return it == table.end() ? std::string_view("web.not_found") : it->second;
}

http::Handler dashboardHandlerWithLighting(const std::string& dataDir, const std::string& brandingPath,
                                           log::Logger& logger, std::shared_ptr<lightingBackend> backend,
                                           dashboardOptions options) {
    if (!options.requestId) options.requestId = [] { return randomHex(16); };
    if (!options.clock) options.clock = SystemClock::shared();
    auto state = std::make_shared<handlerState>(dataDir, brandingPath, logger, std::move(backend), std::move(options));
    const statusSources& src = state->options.status;
    state->self.hostName = src.hostName;
    state->self.addresses = src.interfaceAddresses;
    state->assets = state->options.assets ? state->options.assets
                                          : std::make_shared<const embedded::Tree>(dashboardAssets().sub("web"));
    state->nodes = std::make_unique<discovery::deskDiscovery>(
        [dir = state->dataDir](http::ResponseWriter& w, http::Request& r) {
            return authorizeLocalIntegration(w, r, dir);
        },
        state->options.clock);
    return [state](http::ResponseWriter& w, http::Request& r) { state->handle(w, r); };
}

}  // namespace lumivar::server
