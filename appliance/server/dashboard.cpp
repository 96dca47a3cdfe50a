/*
 * Serves the appliance's local dashboard. dashboardHandlerWithLighting fills one shared
 * handlerState with defaults, helpers and a router built from routeTable and addPages, then
 * returns a handler that keeps that state alive. Every request passes through
 * handlerState::handle, which assigns a request id, stamps the common headers, matches a route,
 * logs start and completion, and refuses hosts that are not this appliance before the router
 * serves the route. The free functions judge locality from the Host value, the host's own name and
 * addresses, and the address the connection arrived on. observedResponse keeps the first status so
 * the completion log can report it.
 */
#include "server/dashboard.hpp"

#include <algorithm>
#include <filesystem>

#include "discovery/nodes.hpp"
#include "lighting/store.hpp"
#include "output/pump.hpp"
#include "platform/data_paths.hpp"
#include "platform/file_server.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/router.hpp"
#include "platform/signals.hpp"
#include "platform/unicode.hpp"
#include "server/desk_brand.hpp"
#include "server/fixture_library.hpp"
#include "server/web_assets.hpp"

namespace lumivar::server {

namespace {

// This is the default content policy, stamped on every response by stampDashboardHeaders. It
// allows blob: images and forbids any framing.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
// This policy replaces the default for "/rig.html" only. It forbids all connections but allows
// framing by the same origin.
constexpr const char* kRigPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'; frame-ancestors 'self'; "
    "base-uri 'none'; form-action 'none'";
// This layout is served whenever "display-layout.json" cannot be read.
constexpr const char* kDefaultScreenLayout = "{\"schemaVersion\":1,\"scale\":0}";
constexpr const char* kNotFound = "404 page not found";
// Files other services leave for us are small; anything larger is refused.
constexpr size_t kHelperFileLimit = 1 << 20;

// "[" and "]" removed from both ends, as many as there are.
std::string_view trimBrackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return s;
}

// The host part of a Host value: port removed, or brackets stripped when it
// has no port.
std::string hostPart(std::string_view hostport) {
    // When splitting fails, the value is taken as a bare host. For example, "[::1]" with no port
    // becomes "::1".
    if (auto hp = net::splitHostPort(hostport)) return hp->host;
    return std::string(trimBrackets(hostport));
}

// Drops an IPv6 zone before parsing, so "fe80::1%eth0" parses as "fe80::1". The zone plays no part
// in any later comparison.
std::optional<net::IPAddress> parseZoned(std::string_view host) {
    if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
    return net::parseIP(host);
}

// Only the piProxy and macDesk kinds qualify. A null backend or any other kind, such as rehearsal,
// leads camera and discovery routes to answer 403.
bool grantsNetworkFeatures(const lightingBackend* backend) {
    return backend != nullptr &&
           (backend->kind() == lightingBackendKind::piProxy || backend->kind() == lightingBackendKind::macDesk);
}

// There is one handlerState per dashboard handler, held by the returned lambda's shared_ptr. Route
// handlers capture this raw, so they rely on that lambda keeping the state alive.
struct handlerState {
    std::string dataDir;
    std::string brandingPath;
    log::Logger& logger;
    std::shared_ptr<lightingBackend> backend;
    dashboardOptions options;
    hostIdentity self;
    std::shared_ptr<const embedded::Tree> assets;
    std::unique_ptr<discovery::deskDiscovery> nodes;
    std::unique_ptr<http::Router> router;
    std::unique_ptr<statusCollector> status;   // shared by concurrent status requests
    std::unique_ptr<fixtureLibrary> fixtures;  // indexed by the first request that searches it

    handlerState(std::string d, std::string b, log::Logger& l, std::shared_ptr<lightingBackend> be, dashboardOptions o)
        : dataDir(std::move(d)), brandingPath(std::move(b)), logger(l), backend(std::move(be)), options(std::move(o)) {}

    std::vector<http::Route> routeTable();
    http::Route fallbackRoute();
    void addPages(std::vector<http::Route>& table);

    void handle(http::ResponseWriter& raw, http::Request& r);
    bool setupRedirect(http::ResponseWriter& w, http::Request& r);
    void serveScreenLayout(http::ResponseWriter& w, http::Request& r);
    void serveSetup(http::ResponseWriter& w, http::Request& r);
    void serveLighting(http::ResponseWriter& w, http::Request& r);
    void serveCamera(http::ResponseWriter& w, http::Request& r);
    void serveDiscovery(http::ResponseWriter& w, http::Request& r);
    void servePump(http::ResponseWriter& w, http::Request& r);
    void serveSimulation(http::ResponseWriter& w, http::Request& r);
    void servePage(http::ResponseWriter& w, http::Request& r, const std::string& file);
    void serveStatus(http::ResponseWriter& w, http::Request& r, std::string_view action);
};

// Assets, status, health and every unlisted path are read-only.
http::Methods readOnly() { return http::only({"GET", "HEAD"}, "Read-only dashboard"); }

// Every path the dashboard answers, with the action the request log names.
// The paths served before the action rules ("/api/screen-layout", the display
// routes, "/api/setup") log as "web.not_found", as every unlisted path does.
std::vector<http::Route> handlerState::routeTable() {
    using http::anyMethod;
    using http::only;
    // Adapts a member function to an http::Handler bound to this state.
    auto to = [this](void (handlerState::*f)(http::ResponseWriter&, http::Request&)) -> http::Handler {
        return [this, f](http::ResponseWriter& w, http::Request& r) { (this->*f)(w, r); };
    };
    // text is a string_view, so only literals, which outlive the handler, are passed in.
    auto answer = [](std::string_view text, int status) -> http::Handler {
        return [text, status](http::ResponseWriter& w, http::Request&) { http::error(w, text, status); };
    };
    auto status = [this](std::string_view action) -> http::Handler {
        return [this, action](http::ResponseWriter& w, http::Request& r) { serveStatus(w, r, action); };
    };
    // The guard copies dataDir and rereads the control key on every request, so a rewritten key
    // takes effect without a restart.
    const http::Guard integration = [dir = dataDir](http::ResponseWriter& w, http::Request& r) {
        return authorizeLocalIntegration(w, r, dir);
    };
    const http::Methods getOnly = only({"GET"}, "GET required");
    // The fixture library is looked up through the pointer at call time, so it only has to exist
    // before the first request.
    auto library = [this](void (fixtureLibrary::*f)(http::ResponseWriter&, http::Request&)) -> http::Handler {
        return [this, f](http::ResponseWriter& w, http::Request& r) { (fixtures.get()->*f)(w, r); };
    };

    std::vector<http::Route> t = {
        {"web.not_found", "/api/screen-layout", getOnly, to(&handlerState::serveScreenLayout)},
        {"web.not_found", "/api/display", anyMethod(), answer("Display settings are not available in this build", 501),
         integration},
        {"web.not_found", "/api/display-capture", anyMethod(),
         answer("Display capture is not available in this build", 501), integration},
        {"web.not_found", "/api/setup", getOnly, to(&handlerState::serveSetup)},

        {"web.status", "/api/status", readOnly(), status("web.status")},
        {"web.status_download", "/api/status/download", readOnly(), status("web.status_download")},
        {"web.health", "/api/health", readOnly(), status("web.health")},

        // The backend decides methods and bodies of the lighting routes.
        {"lighting.state", "/api/lighting", anyMethod(), to(&handlerState::serveLighting)},
        {"lighting.state", "/api/lighting/import", anyMethod(), to(&handlerState::serveLighting)},
        {"lighting.frames", "/api/lighting/frames", anyMethod(), to(&handlerState::serveLighting)},
        {"lighting.performance", "/api/lighting/performance", anyMethod(), to(&handlerState::serveLighting)},
        {"playback.flash", "/api/playback/flash", anyMethod(), to(&handlerState::serveLighting)},
        {"output.control", "/api/output", anyMethod(), to(&handlerState::serveLighting)},
        {"desk.brand", "/api/desk/brand", anyMethod(), to(&handlerState::serveLighting)},
        {"system.reboot", "/api/system/reboot", anyMethod(), to(&handlerState::serveLighting)},

        // Backend capabilities: without them 404, whatever the method.
        {"output.pump", "/api/output/pump", anyMethod(), to(&handlerState::servePump)},
        {"lighting.simulation", "/api/simulation", anyMethod(), to(&handlerState::serveSimulation)},

        {"desk.brand_image", "/brand/icon.png", anyMethod(),
         answer("Brand images are not available in this build", 501)},
        {"desk.brand_image", "/brand/logo.png", anyMethod(),
         answer("Brand images are not available in this build", 501)},
        {"desk.camera", "/api/protect/cameras", anyMethod(), to(&handlerState::serveCamera)},
        {"desk.camera", "/api/protect/live", anyMethod(), to(&handlerState::serveCamera)},
        {"desk.camera", "/api/protect/settings", anyMethod(), to(&handlerState::serveCamera)},
        {"desk.camera", "/api/protect/snapshot", anyMethod(), to(&handlerState::serveCamera)},
        {"desk.discovery", "/api/discovery", anyMethod(), to(&handlerState::serveDiscovery)},
        {"desk.discovery", "/api/discovery/engines", anyMethod(), to(&handlerState::serveDiscovery)},

        // The fixture library needs the control key like every other desk route.
        {"desk.fixtures", "/api/fixture-library", getOnly, library(&fixtureLibrary::serveSearch), integration},
        {"desk.fixtures", "/api/fixture-library/definition", getOnly, library(&fixtureLibrary::serveDefinition),
         integration},
    };
    // Pages and top-level assets are appended after every API route.
    addPages(t);
    return t;
}

// The fallback has an empty path and answers 404 for any unmatched path. Its readOnly rule still
// governs methods other than GET and HEAD.
http::Route handlerState::fallbackRoute() {
    return {"web.not_found", "", readOnly(),
            [](http::ResponseWriter& w, http::Request&) { http::error(w, kNotFound, 404); }};
}

// The pages under their fixed names, then every other top-level file of the
// web tree under its own name. A page reached by another name is not served
// under its file name, nor are the owner gateway's own pages.
void handlerState::addPages(std::vector<http::Route>& table) {
    // "/", "/desk" and "/device" all serve the file "/". "/screen" and "/pilot" serve their own
    // html files.
    static constexpr std::pair<std::string_view, std::string_view> kPages[] = {
        {"/", "/"}, {"/desk", "/"}, {"/device", "/"}, {"/screen", "/screen.html"}, {"/pilot", "/pilot.html"},
    };
    // These files are never routed under their own names: the first three are reachable only
    // through kPages, and the rest belong to the owner gateway.
    static constexpr std::string_view kUnlisted[] = {"index.html", "screen.html",     "pilot.html",      "owner.html",
                                                     "owner.js",   "owner-remote.js", "owner-updates.js"};
    auto page = [this](std::string file) -> http::Handler {
        return [this, file = std::move(file)](http::ResponseWriter& w, http::Request& r) { servePage(w, r, file); };
    };
    for (const auto& [path, file] : kPages) {
        http::Route route{"web.asset", std::string(path), readOnly(), page(std::string(file))};
        // Only "/" carries the setup redirect guard. "/desk" and "/device" serve the page even
        // while setup is pending.
        if (path == "/")
            route.guard = [this](http::ResponseWriter& w, http::Request& r) { return setupRedirect(w, r); };
        table.push_back(std::move(route));
    }
    // Only top-level files become routes. Any name containing '/' is skipped.
    for (const embedded::File& f : assets->files()) {
        const std::string_view name = f.path;
        if (name.find('/') != std::string_view::npos ||
            std::find(std::begin(kUnlisted), std::end(kUnlisted), name) != std::end(kUnlisted))
            continue;
        table.push_back({"web.asset", "/" + std::string(name), readOnly(), page("/" + std::string(name))});
    }
}

// Logs "request.completed" however handling ends.
class completionLog {
public:
    // Holds references to the state and the response, and is built only after route matching. Its
    // destructor therefore runs on every return from handle after that point, the 403 refusal
    // included.
    completionLog(handlerState& s, observedResponse& w, std::string requestId, std::string_view action, Instant start)
        : s_(s), w_(w), requestId_(std::move(requestId)), action_(action), start_(start) {}
    ~completionLog() {
        // Duration is measured with the same injected clock that stamped start, so tests with a
        // fixed clock get stable values.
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
    // action_ views the matched route's name, which lives in the router for the handler's
    // lifetime.
    std::string_view action_;
    Instant start_;
};

void handlerState::handle(http::ResponseWriter& raw, http::Request& r) {
    // Wrapping the writer lets the completion log read the status actually sent.
    observedResponse w(raw);
    const Instant start = options.clock->now();

    // If no request id can be made, the 500 goes out before any header is stamped and before
    // either request log entry.
    Result<std::string> requestId = options.requestId();
    if (!requestId) {
        http::error(w, "Request identity unavailable", 500);
        return;
    }

    // Headers are stamped before routing, so every later answer, the 403 below included, carries
    // the request id and the security policy.
    stampDashboardHeaders(w.header(), *requestId);

    // The route is matched before the locality check, so refused requests are still logged under
    // their action name.
    const http::Route& route = router->match(r.path);
    logger.info("request.started", {{"requestId", *requestId}, {"action", route.name}});
    completionLog done(*this, w, *requestId, route.name, start);

    if (!localDashboardRequest(r, self)) {
        http::error(w, "Use the appliance hostname or local address", 403);
        return;
    }
    router->serve(route, w, r);
}

// "/" while the setup report exists: 303 to the setup page, whatever the method.
bool handlerState::setupRedirect(http::ResponseWriter& w, http::Request&) {
    std::error_code ec;
    // An error while checking counts as absent, which lets the page be served. Returning true lets
    // the request continue to the page.
    if (!std::filesystem::exists(options.setupStatusPath, ec)) return true;
    w.header().set("Location", "/setup.html");
    w.writeHeader(303);
    return false;
}

void handlerState::serveScreenLayout(http::ResponseWriter& w, http::Request&) {
    // The layout file is read on every request. An unreadable or oversized file falls back to the
    // default layout with status 200.
    auto layout = files::readFile(options.displayDirectory + "/display-layout.json", kHelperFileLimit);
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    http::writeBody(w, layout ? std::string_view(*layout) : std::string_view(kDefaultScreenLayout));
}

void handlerState::serveSetup(http::ResponseWriter& w, http::Request&) {
    // A report that is absent, unreadable or over the size limit is answered 404, the same as an
    // unknown path.
    auto report = files::readFile(options.setupStatusPath, kHelperFileLimit);
    if (!report) {
        http::error(w, kNotFound, 404);
        return;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    http::writeBody(w, *report);
}

void handlerState::serveLighting(http::ResponseWriter& w, http::Request& r) {
    // With no backend, every lighting route answers 503 before the method is even considered.
    if (!backend) {
        http::error(w, "Lighting state unavailable", 503);
        return;
    }
    backend->serve(w, r);
}

// This handler always ends in 403 or 501. Only the status differs between kinds.
void handlerState::serveCamera(http::ResponseWriter& w, http::Request&) {
    if (!grantsNetworkFeatures(backend.get())) {
        http::error(w, "Camera access is disabled in rehearsal mode", 403);
        return;
    }
    http::error(w, "Camera access is not available in this build", 501);
}

void handlerState::serveDiscovery(http::ResponseWriter& w, http::Request& r) {
    if (!grantsNetworkFeatures(backend.get())) {
        http::error(w, "Network discovery is unavailable in rehearsal mode", 403);
        return;
    }
    // The engine path answers 501 only after the rehearsal check, so rehearsal mode still gets
    // 403.
    if (r.path == "/api/discovery/engines") {
        http::error(w, "Engine discovery is not available in this build", 501);
        return;
    }
    // deskDiscovery was built with the control-key guard, so node requests are authorized there,
    // not here.
    nodes->serve(w, r);
}

void handlerState::servePump(http::ResponseWriter& w, http::Request& r) {
    // Capabilities are found at run time. dynamic_cast of a null backend also yields null, so a
    // missing backend gives 404 too.
    auto* capable = dynamic_cast<outputPumpCapability*>(backend.get());
    std::shared_ptr<output::outputPump> pump = capable ? capable->outputPump() : nullptr;
    if (!pump) {
        http::error(w, kNotFound, 404);
        return;
    }
    pump->serveStatus(w, r);
}

void handlerState::serveSimulation(http::ResponseWriter& w, http::Request& r) {
    auto* capable = dynamic_cast<simulationCapability*>(backend.get());
    if (capable == nullptr) {
        http::error(w, kNotFound, 404);
        return;
    }
    capable->serveSimulation(w, r);
}

void handlerState::servePage(http::ResponseWriter& w, http::Request& r, const std::string& file) {
    // Set before serveTree, so this policy overwrites the default one stamped in handle.
    if (file == "/rig.html") w.header().set("Content-Security-Policy", kRigPolicy);
    http::serveTree(w, r, *assets, file);
}

void handlerState::serveStatus(http::ResponseWriter& w, http::Request& r, std::string_view action) {
    // The request id is read back from the header that handle stamped.
    const std::string requestId = w.header().get("X-Request-ID");
    deviceStatus s = status->collect(requestId);
    s.configurationReadOnly = backend == nullptr;
    s.engineMode = "pi";
    // kind defaults to piProxy when there is no backend, but every use below also checks backend
    // first.
    const lightingBackendKind kind = backend ? backend->kind() : lightingBackendKind::piProxy;
    if (backend && kind == lightingBackendKind::macDesk) {
        s.engineMode = "mac";
        s.displayName = "Lumivar \xC2\xB7 Mac";
    }
    // A brand display name replaces the Mac name. The logo and icon flags are set only when the
    // brand file can be read.
    if (auto brand = readDeskBrand(paths::lightingDirectory(dataDir))) {
        if (!brand->displayName.empty()) s.displayName = brand->displayName;
        s.hasDeskLogo = !brand->logo.empty();
        s.hasDeskIcon = !brand->icon.empty();
    }
    // The order matters. A development preview overrides pi or mac, and rehearsal, checked last,
    // overrides the engine mode and any brand display name, and turns developmentPreview on.
    if (s.developmentPreview) s.engineMode = "simulation";
    if (backend && kind == lightingBackendKind::rehearsal) {
        s.engineMode = "rehearsal";
        s.displayName = "Lumivar \xC2\xB7 Rehearsal";
        s.developmentPreview = true;
    }
    // This logs only when the connection address was actually added to the status.
    if (observeDashboardConnection(s, r)) {
        logger.info("network.observed", {{"requestId", requestId},
                                         {"action", "network.inspect"},
                                         {"method", s.networkObservation},
                                         {"result", "ok"}});
    }

    w.header().set("Content-Type", "application/json");
    // HEAD answers with the header fields GET would send.
    if (action == "web.status_download")
        w.header().set("Content-Disposition", "attachment; filename=\"lumivar-status.json\"");
    // HEAD stops after the header fields, before this method writes any status or body.
    if (r.method == "HEAD") return;
    std::string body;
    // The health body is a fixed small object, and its outputState is always "unknown".
    if (action == "web.health") {
        json::Writer j(body);
        j.beginObject();
        j.key("engineMode").string(s.engineMode);
        j.key("outputState").string("unknown");
        j.key("requestId").string(requestId);
        j.key("web").string("ready");
        j.endObject();
    } else {
        body = deviceStatusJSON(s);
    }
    // Both bodies end with a newline.
    body += '\n';
    http::writeBody(w, body);
}

}  // namespace

// Only the first status reaches the inner writer. Later calls are ignored, so status() reports
// what was actually sent.
void observedResponse::writeHeader(int status) {
    if (status_ != 0) return;
    status_ = status;
    inner_.writeHeader(status);
}

Err observedResponse::write(std::string_view data) {
    // A write before any status sends 200 first, and flush does the same.
    if (status_ == 0) writeHeader(200);
    return inner_.write(data);
}

Err observedResponse::flush() {
    if (status_ == 0) writeHeader(200);
    return inner_.flush();
}

// The lambdas query the system on each call, so name or address changes are seen by the next
// request.
hostIdentity systemHostIdentity() {
    return hostIdentity{[] { return lumivar::hostName(); }, [] { return net::listConfiguredAddresses(); }};
}

// Checks run in this order: localhost, then the host name or name plus ".local", then a loopback
// IP, then the configured addresses. Example: "Device.Local." lower-cases to "device.local" and
// loses the trailing dot, which matches host name "device".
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
    // Without an address source, or when listing the addresses fails, only names and loopback
    // addresses are local.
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
    const std::string host = r.authority();
    if (localDashboardHost(host, self)) return true;
    auto named = parseZoned(hostPart(host));
    if (!named) return false;
    auto local = dashboardConnectionIP(r);
    return local && *local == *named;
}

bool localDashboardRequest(const http::Request& r) { return localDashboardRequest(r, systemHostIdentity()); }

void stampDashboardHeaders(http::Headers& h, const std::string& requestId) {
    h.set("X-Request-ID", requestId);
    h.set("Cache-Control", "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Cross-Origin-Resource-Policy", "same-origin");
    h.set("Content-Security-Policy", kPolicy);
}

// The connection address is used only when the status found no addresses, and never a loopback
// one. Setup is then recomputed from the added address.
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
    // The key file must hold exactly 64 bytes, so a key followed by a newline (65 bytes) answers
    // 503. The file is read on every call.
    if (!key || key->size() != 64) {
        http::error(w, "Engine control unavailable", 503);
        return false;
    }
    return lighting::authorizeControl(w, r, *key);
}

http::Handler dashboardHandlerWithLighting(const std::string& dataDir, const std::string& brandingPath,
                                           log::Logger& logger, std::shared_ptr<lightingBackend> backend,
                                           dashboardOptions options) {
    // The defaults are random 16-digit hex request ids and the shared system clock.
    if (!options.requestId) options.requestId = [] { return randomHex(16); };
    if (!options.clock) options.clock = SystemClock::shared();
    auto state = std::make_shared<handlerState>(dataDir, brandingPath, logger, std::move(backend), std::move(options));
    // src refers into state->options, which the state owns for its whole life.
    const statusSources& src = state->options.status;
    state->self.hostName = src.hostName;
    state->self.addresses = src.interfaceAddresses;
    state->status = std::make_unique<statusCollector>(dataDir, brandingPath, src);
    state->fixtures = std::make_unique<fixtureLibrary>(state->options.fixtureLibraryDirectory);
    // Without injected assets, the embedded "web" subtree is used.
    state->assets = state->options.assets ? state->options.assets
                                          : std::make_shared<const embedded::Tree>(dashboardAssets().sub("web"));
    state->nodes = std::make_unique<discovery::deskDiscovery>(
        [dir = state->dataDir](http::ResponseWriter& w, http::Request& r) {
            return authorizeLocalIntegration(w, r, dir);
        },
        state->options.clock);
    // The router is built last, because addPages iterates assets and route handlers refer to the
    // helpers set above.
    state->router = std::make_unique<http::Router>(state->routeTable(), state->fallbackRoute());
    // The returned handler's copy of state is what keeps every route's raw this pointer valid.
    return [state](http::ResponseWriter& w, http::Request& r) { state->handle(w, r); };
}

}  // namespace lumivar::server
