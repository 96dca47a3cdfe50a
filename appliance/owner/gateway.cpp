/*
 * Runs the device's HTTPS front door as one request pipeline in serve. A Gateway is built by
 * create, which opens the store and reads the host name and loopback upstream. Each request then
 * passes host, origin and fetch-site checks, a cookie session look-up and the public routes. Only
 * a valid session reaches the CSRF check, the owner routes, the reverse proxy or the embedded desk
 * pages. Every proxied answer is rewritten by filterResponse before it reaches the browser.
 * runGateway wires create, serverOptions and a TLS listener together and closes the store on every
 * exit path after create succeeds.
 */
#include "owner/gateway.hpp"

#include <array>
#include <cstdio>

#include "owner/bodies.hpp"
#include "owner/host_name.hpp"
#include "owner/replies.hpp"
#include "platform/crypto.hpp"
#include "platform/file_server.hpp"
#include "platform/files.hpp"
#include "platform/json_decode.hpp"
#include "platform/serve_until_stopped.hpp"
#include "platform/signals.hpp"
#include "platform/unicode.hpp"

namespace lumivar::owner {

namespace {

// The default policy that serve sets on every answer, including refusals, before any check runs.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
// Replaces kCSP only for "/rig.html" in deskPage: it allows framing by the same origin and forbids
// all fetches and form posts.
constexpr const char* kRigCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'; frame-ancestors 'self'; "
    "base-uri 'none'; form-action 'none'";
constexpr const char* kNotFound = "404 page not found";
// Cap on the small single-value files readTrimmed loads, such as the host name and the control
// key.
constexpr size_t kSmallFile = 4096;

// Assets served by servePublic without a session, alongside "/owner", so the login page can load
// its scripts and styles.
const std::array<std::string_view, 10> kPublicFiles{
    "/owner.js",      "/theme.js",       "/owner.css",       "/theme.css",        "/app-shell.js",
    "/app-shell.css", "/components.css", "/owner-remote.js", "/owner-connect.js", "/owner-updates.js"};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool mutating(const http::Request& r) { return r.method != "GET" && r.method != "HEAD"; }

// Sets Allow before textError writes the 405, because headers must be in place before the status
// is written.
void refuseMethod(http::ResponseWriter& w, std::string_view allow, std::string_view text) {
    w.header().set("Allow", std::string(allow));
    textError(w, 405, text);
}

// The Host header without its port ("[::1]:8443" -> "::1").
std::string hostOnly(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        // An unclosed bracket keeps the whole value, brackets included, so it can never equal an
        // allowed name.
        return std::string(close == std::string_view::npos ? host : host.substr(1, close - 1));
    }
    // rfind takes the last colon, so "desk.local:8443" gives "desk.local" and a value without a
    // colon is returned unchanged.
    size_t colon = host.rfind(':');
    return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

// A path without "." or ".." segments and without empty ones (a trailing
// slash aside). The decoded path decides the route while the raw target is
// what gets forwarded, so a path the desk service might resolve differently
// ("/api/%2e%2e/internal/output") never passes.
bool canonicalPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    size_t at = 1;
    // Walks one segment at a time. For "/a//b" the segment at offset 3 is empty and followed by a
    // slash, so it fails. For "/a/" the final empty segment has no slash after it and passes. "/"
    // passes the same way.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view segment = path.substr(at, end - at);
        if (segment == "." || segment == "..") return false;
        if (segment.empty() && slash != std::string_view::npos) return false;
        at = end + 1;
    }
    return true;
}

// Yields nullopt when the file can't be read within kSmallFile bytes; otherwise the contents with
// surrounding white space removed.
std::optional<std::string> readTrimmed(const std::string& path) {
    auto text = files::readFile(path, kSmallFile);
    if (!text) return std::nullopt;
    return std::string(text::trimSpace(*text));
}

// Accepts exactly 64 lower-case hex digits. Upper-case hex is refused.
bool validControlKey(std::string_view key) {
    if (key.size() != 64) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "http://127.0.0.1[:port]" with nothing else: the host and port part.
std::optional<std::string> loopbackUpstream(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!startsWith(url, scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    constexpr std::string_view host = "127.0.0.1";
    if (!startsWith(rest, host)) return std::nullopt;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return std::string(host) + ":80";
    if (port.front() != ':' || port.size() > 6) return std::nullopt;
    port.remove_prefix(1);
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    if (port.empty()) return std::string(host) + ":80";
    // Every character is already a digit and there are at most five of them, so stoi cannot throw
    // here. Values above 65535, such as "99999", are refused.
    if (std::stoi(std::string(port)) > 65535) return std::nullopt;
    return std::string(host) + ":" + std::string(port);
}

// The filter of one upstream answer for the request path.
Err filterResponse(const std::string& path, int status, http::Headers& h) {
    // Header stripping runs before the status checks, so every answer loses upstream cookies,
    // redirect targets and the upstream's own policy, whatever its status.
    h.erase("Set-Cookie");
    h.erase("Location");
    h.erase("Content-Security-Policy");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Cache-Control", "no-store");
    // A non-empty Err rejects the upstream answer. A 3xx is never passed to the browser.
    if (status >= 300 && status <= 399) return Error("upstream redirects are disabled");
    if (status < 200 || status > 299) {
        // The service's own refusal reaches the owner as the text it is.
        h.set("Content-Type", "text/plain; charset=utf-8");
        return {};
    }
    // The comparison is exact, so a PNG labelled "image/png; charset=x" is rejected. Only the JSON
    // branch of "/api/protect/live" tolerates parameters, through the prefix match.
    std::string type = h.get("Content-Type");
    if (path == "/api/display-capture") {
        if (type != "image/png") return Error("unexpected image type");
    } else if (startsWith(path, "/brand/") || path == "/api/protect/snapshot") {
        if (type != "image/png" && type != "image/jpeg") return Error("unexpected image type");
    } else if (path == "/api/protect/live") {
        if (type != "application/x-lumivar-video" && !startsWith(type, "application/json"))
            return Error("unexpected video type");
    } else {
        // Any other successful desk answer is relabelled as JSON whatever the upstream declared,
        // so the browser never sniffs it as HTML.
        h.set("Content-Type", "application/json");
    }
    return {};
}

}  // namespace

// Excludes "localhost" because it otherwise fits the pattern.
bool validHostname(std::string_view name) { return name != "localhost" && matchesHostPattern(name); }

Result<std::unique_ptr<Gateway>> Gateway::create(Config config, std::vector<http::Route> ownerRoutes,
                                                 StoreOptions storeOptions) {
    // The store is opened first, so each later failure must close it before returning.
    auto store = Store::open(config.directory, std::move(storeOptions));
    if (!store) return store.error();
    // The start-up host name must be valid. A bad file stops start-up instead of falling back,
    // unlike currentHostname.
    auto name = readTrimmed(files::joinPath(config.directory, "hostname"));
    if (!name || !validHostname(*name)) {
        (*store)->close();
        return Error("invalid owner hostname");
    }
    auto upstream = loopbackUpstream(config.upstream);
    if (!upstream) {
        (*store)->close();
        return Error("owner gateway requires a loopback HTTP upstream");
    }
    return std::unique_ptr<Gateway>(
        new Gateway(std::move(config), std::move(*store), *name, *upstream, std::move(ownerRoutes)));
}

Gateway::Gateway(Config config, std::unique_ptr<Store> store, std::string hostname, std::string upstreamHost,
                 std::vector<http::Route> ownerRoutes)
    : config_(std::move(config)),
      store_(std::move(store)),
      hostname_(std::move(hostname)),
      upstreamHost_(std::move(upstreamHost)),
      ownerRouter_(std::make_unique<http::Router>(
          ownerRoutes, http::Route{"", "", http::anyMethod(),
                                   [](http::ResponseWriter& w, http::Request&) { textError(w, 404, kNotFound); }})) {
    // Prefix routes are left out of ownerPaths_. serveOwner hands a request to the router only on
    // an exact path match, so a prefix route is never reached through serveOwner.
    for (const http::Route& route : ownerRoutes)
        if (!route.prefix) ownerPaths_.insert(route.path);
    // One shared client for all proxied calls. The dial, header and idle limits bound how long a
    // stalled upstream can hold a handler.
    http::ClientOptions co;
    co.dialTimeout = std::chrono::seconds(2);
    co.responseHeaderTimeout = std::chrono::seconds(10);
    co.idleConnectionTimeout = std::chrono::seconds(30);
    client_ = std::make_shared<http::Client>(co);
}

Gateway::~Gateway() = default;

void Gateway::close() { store_->close(); }

Result<http::ServerOptions> Gateway::serverOptions() const {
    http::ServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(5);
    o.readTimeout = std::chrono::seconds(10);
    o.writeTimeout = std::chrono::seconds(20);
    o.idleTimeout = std::chrono::seconds(60);
    o.maxHeaderBytes = 8192;
    o.maxConnections = 256;
    o.maxConnectionsPerPeer = 32;
    o.maxHandlers = 32;
    // Gives error answers produced by the server itself the same no-store and nosniff headers that
    // serve sets.
    o.errorHeaders = [](http::Headers& h) {
        h.set("Cache-Control", "no-store");
        h.set("X-Content-Type-Options", "nosniff");
    };
    // Certificate and key are loaded on each call from the configuration directory. A missing or
    // bad pair is returned as the error and start-up fails.
    auto tls = http::newTlsServerContext(files::joinPath(config_.directory, "certificate.pem"),
                                         files::joinPath(config_.directory, "private-key.pem"));
    if (!tls) return tls.error();
    o.tls = *tls;
    return o;
}

std::string Gateway::currentHostname() const {
    // The file is read again on each request, so a changed name takes effect without a restart. An
    // unreadable or invalid file falls back to the start-up name.
    auto name = readTrimmed(files::joinPath(config_.directory, "hostname"));
    return name && validHostname(*name) ? *name : hostname_;
}

bool Gateway::hostAllowed(const http::Request& r) const {
    // Plain HTTP is refused outright, whatever the host.
    if (!r.tls) return false;
    std::string host = hostOnly(r.host());
    std::string current = currentHostname();
    // Accepts the start-up name and the current name, each bare or with ".local", plus one fixed
    // literal address. Comparison is exact, so upper-case hosts are refused.
    return host == hostname_ || host == hostname_ + ".local" || host == "192.168.77.1" || host == current ||
           host == current + ".local";
}

void Gateway::serve(http::ResponseWriter& w, http::Request& r) {
    http::Headers& h = w.header();
    h.set("Cache-Control", "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    // Headers are set before any check, so even the 403 and 404 refusals carry them.
    h.set("Content-Security-Policy", kCSP);

    if (!hostAllowed(r)) return textError(w, 403, "Use this device's local HTTPS setup address");
    if (r.headers.has("Origin") || mutating(r)) {
        if (r.headers.get("Origin") != "https://" + r.host()) return textError(w, 403, "Same-origin request required");
    }
    // The one cross-site request allowed is a top-level document navigation to "/owner", so a link
    // from another site can open the login page but nothing else.
    bool ownerNavigation = r.method == "GET" && r.path == "/owner" && r.headers.get("Sec-Fetch-Mode") == "navigate" &&
                           r.headers.get("Sec-Fetch-Dest") == "document";
    if (r.headers.get("Sec-Fetch-Site") == "cross-site" && !ownerNavigation)
        return textError(w, 403, "Same-origin request required");
    // Checked on the decoded path before routing, so dot segments and doubled slashes get a plain
    // 404.
    if (!canonicalPath(r.path)) return textError(w, 404, kNotFound);

    std::string token;
    // Scans every Cookie header line and every ';'-separated item, and stops at the first item
    // named kCookieName. If none is found, the token stays empty and the store judges it.
    for (const std::string& line : r.headers.values("Cookie")) {
        std::string_view rest = line;
        bool found = false;
        while (!rest.empty() && !found) {
            size_t semi = rest.find(';');
            std::string_view item = text::trimSpace(rest.substr(0, semi));
            if (startsWith(item, std::string(kCookieName) + "=")) {
                token = std::string(item.substr(kCookieName.size() + 1));
                found = true;
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
        if (found) break;
    }
    SessionState session = store_->session(token);

    // Public routes come before the session gate, so claim, login, session state and the login
    // assets work without a session.
    if (servePublic(w, r, session, token)) return;
    if (!session.valid) {
        // A signed-out browser page load is redirected with 303 to the login page. API calls and
        // other methods get 401 text instead.
        if (r.method == "GET" && !startsWith(r.path, "/api/")) {
            w.header().set("Location", "/owner");
            w.writeHeader(303);
            return;
        }
        return textError(w, 401, "Administrator login required");
    }
    if (mutating(r) && startsWith(r.path, "/api/owner/")) {
        // Only mutating "/api/owner/" calls need the header. Desk API calls rely on the origin and
        // fetch-site checks above. The comparison takes constant time.
        if (!crypto::constantTimeEqual(r.headers.get("X-Owner-CSRF"), session.session.csrf))
            return textError(w, 403, "Session token required");
    }
    if (serveOwner(w, r, session, token)) return;
    // Owner and internal paths that no owner route claimed end here with 404 and are never
    // forwarded upstream.
    if (startsWith(r.path, "/api/owner/") || startsWith(r.path, "/internal/")) return textError(w, 404, kNotFound);
    if (startsWith(r.path, "/api/") || startsWith(r.path, "/brand/")) {
        // Content-Type must be exactly "application/json", so a value with a charset parameter
        // gets 415.
        if (mutating(r) && r.headers.get("Content-Type") != "application/json")
            return textError(w, 415, "JSON required");
        // The live video stream would otherwise hit the 20-second server write timeout. A zero
        // duration is set for that path only.
        if (r.path == "/api/protect/live") w.setWriteTimeout(Duration::zero());
        return proxy(w, r);
    }
    deskPage(w, r);
}

bool Gateway::servePublic(http::ResponseWriter& w, http::Request& r, const SessionState& s, const std::string&) {
    bool file = r.path == "/owner";
    // Matches "/owner" or any name in kPublicFiles exactly.
    for (std::string_view p : kPublicFiles) file = file || r.path == p;
    if (file) {
        if (mutating(r)) {
            refuseMethod(w, "GET, HEAD", "Read only");
        } else {
            // "/owner" maps to "owner.html". Other public files drop the leading slash to form the
            // asset name.
            serveAsset(w, r, r.path == "/owner" ? "owner.html" : std::string_view(r.path).substr(1));
        }
        return true;
    }
    if (r.path == "/api/owner/claim" || r.path == "/api/owner/login") {
        if (r.method != "POST") {
            refuseMethod(w, "POST", "POST required");
        } else {
            credentials(w, r, r.path == "/api/owner/claim");
        }
        return true;
    }
    if (r.path == "/api/owner/session") {
        if (r.method != "GET") {
            refuseMethod(w, "GET", "GET required");
        } else {
            sessionState(w, s);
        }
        return true;
    }
    return false;
}

void Gateway::credentials(http::ResponseWriter& w, http::Request& r, bool claim) {
    CredentialBody body;
    if (!readJSON(w, r, [&](json::Value root) { return decodeCredentials(root, body); })) return;
    // Length caps are checked after decoding, before the store sees the values.
    if (body.password.size() > 256 || body.username.size() > 64 || body.code.size() > 128)
        return textError(w, 400, "Invalid credential length");
    auto tokens = store_->authenticate(body.username, body.password, body.code, claim);
    if (!tokens) {
        const std::string& m = tokens.error().message();
        // Store failures are told apart by exact message text: rate limit gives 429 with a
        // five-minute Retry-After, an already-claimed device gives 409, bad credentials give 401,
        // and anything else gives 503.
        if (m == kErrLimited) {
            w.header().set("Retry-After", "300");
            return textError(w, 429, m);
        }
        if (m == kErrClaimed) return textError(w, 409, m);
        if (m == kErrCredentials)
            return textError(w, 401,
                             "Credentials rejected. Claim requires a valid code, a username, and a password of at "
                             "least 15 characters.");
        return textError(w, 503, "Owner storage unavailable");
    }
    // Looks up the new session to learn its expiry, so the cookie lifetime matches the stored
    // session.
    SessionState s = store_->session(tokens->token);
    setSessionCookie(w, tokens->token, s.session.expires, store_->now());
    std::string out;
    // The CSRF token goes back in the body so the page can send it as X-Owner-CSRF on later
    // mutating owner calls.
    json::Writer(out).beginObject().key("authenticated").boolean(true).key("csrf").string(tokens->csrf).endObject();
    jsonResponse(w, 200, out);
}

void Gateway::sessionState(http::ResponseWriter& w, const SessionState& s) {
    std::string out;
    json::Writer j(out);
    j.beginObject();
    j.key("claimed").boolean(store_->claimed());
    j.key("authenticated").boolean(s.valid);
    j.key("requiresCode").boolean(store_->requiresSetupCode());
    // The CSRF token and expiry are disclosed only to a valid session. Signed-out callers learn
    // only whether the device is claimed and whether a setup code is needed.
    if (s.valid) {
        j.key("csrf").string(s.session.csrf);
        j.key("sessionDays").integer(store_->sessionDays());
        j.key("expiresAt").string(formatTime(s.session.expires));
    }
    j.endObject();
    jsonResponse(w, 200, out);
}

bool Gateway::serveOwner(http::ResponseWriter& w, http::Request& r, const SessionState&, const std::string& token) {
    if (r.path == "/api/owner/logout") {
        if (r.method != "POST") {
            refuseMethod(w, "POST", "POST required");
        } else if (store_->logout(token)) {
            textError(w, 503, "Sign-out could not be saved. Try again after storage is repaired.");
        } else {
            clearSessionCookie(w);
            jsonResponse(w, 200, R"({"authenticated":false})");
        }
        return true;
    }
    if (r.path == "/api/owner/session-settings") {
        if (r.method != "PUT") {
            refuseMethod(w, "PUT", "PUT required");
            return true;
        }
        int64_t days = 0;
        if (!readJSON(w, r, [&](json::Value root) { return decodeDays(root, days); })) return true;
        // Days outside 1 to 90 are refused before the store is touched.
        if (days < 1 || days > 90) {
            textError(w, 400, "Choose a whole number from 1 to 90 days");
            return true;
        }
        auto updated = store_->configureSession(token, days);
        if (!updated) {
            textError(w, 503, "Session settings could not be saved. Sign in again to retry.");
            return true;
        }
        // The cookie is reissued with the new expiry so its lifetime follows the setting.
        setSessionCookie(w, token, updated->expires, store_->now());
        std::string out;
        json::Writer(out)
            .beginObject()
            .key("sessionDays")
            .integer(days)
            .key("expiresAt")
            .string(formatTime(updated->expires))
            .endObject();
        jsonResponse(w, 200, out);
        return true;
    }
    if (r.path == "/api/owner/desktop-connection") {
        if (r.method != "POST") {
            refuseMethod(w, "POST", "POST required");
            return true;
        }
        // The key is read from the runtime directory on each call. A missing or malformed file
        // gives 503 instead of returning an unusable key.
        auto key = readTrimmed(files::joinPath(config_.runtimeDirectory, "control-key"));
        if (!key || !validControlKey(*key)) {
            textError(w, 503, "Lighting access is unavailable");
            return true;
        }
        std::string out;
        json::Writer(out)
            .beginObject()
            .key("address")
            .string("http://" + currentHostname() + ".local:8080")
            .key("key")
            .string(*key)
            .endObject();
        jsonResponse(w, 200, out);
        return true;
    }
    // Only exact paths of non-prefix routes reach the caller's router. Anything else falls through
    // to the 404 in serve.
    if (ownerPaths_.count(r.path) != 0) {
        ownerRouter_->serve(w, r);
        return true;
    }
    return false;
}

void Gateway::proxy(http::ResponseWriter& w, http::Request& r) {
    http::ProxyOptions po;
    po.rewrite = [this](http::ClientRequest& out, const http::Request&) {
        // Host is forced to the checked loopback address, and the browser's Cookie and
        // Authorization are always removed.
        out.headers.set("Host", upstreamHost_);
        out.headers.erase("Cookie");
        out.headers.erase("Authorization");
        // The control key is read on each request. If the file can't be read, the request goes out
        // with no Authorization at all.
        if (auto key = readTrimmed(files::joinPath(config_.runtimeDirectory, "control-key")))
            out.headers.set("Authorization", "Bearer " + *key);
        out.headers.set("Origin", config_.upstream);
        out.headers.erase("Referer");
    };
    std::string path = r.path;
    // The path is captured by value so the filter does not depend on the request outliving the
    // call.
    po.modifyResponse = [path](int& status, http::Headers& h) { return filterResponse(path, status, h); };
    // Any proxy failure, including a rejection from filterResponse, gives the browser the same 503
    // text.
    po.errorHandler = [](http::ResponseWriter& ew, http::Request&, const Error&) {
        textError(ew, 503, "Lighting service unavailable");
    };
    http::ReverseProxy(client_, std::move(po)).serve(w, r);
}

void Gateway::serveAsset(http::ResponseWriter& w, http::Request& r, std::string_view name) {
    const embedded::File* f = config_.assets.find(name);
    if (!f) return textError(w, 404, kNotFound);
    http::serveFile(w, r, *f);
}

void Gateway::deskPage(http::ResponseWriter& w, http::Request& r) {
    if (mutating(r)) return refuseMethod(w, "GET, HEAD", "Read only");
    std::string path = r.path;
    // Aliases map onto top-level HTML pages. "/", "/desk" and "/device" all serve "index.html".
    if (path == "/" || path == "/desk" || path == "/device") path = "/index.html";
    if (path == "/pilot") path = "/pilot.html";
    if (path == "/screen") path = "/screen.html";
    std::string_view name = std::string_view(path).substr(1);
    // Only top-level names in the embedded tree are served. "/a/b" or a trailing slash gives 404.
    if (name.empty() || name.find('/') != std::string_view::npos) return textError(w, 404, kNotFound);
    if (path == "/rig.html") w.header().set("Content-Security-Policy", kRigCSP);
    serveAsset(w, r, name);
}

int runGateway(Config config, std::vector<http::Route> ownerRoutes) {
    auto fail = [](const char* line) {
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
        return 1;
    };
    auto gateway = Gateway::create(std::move(config), std::move(ownerRoutes));
    // A failed create has already closed its store, so there is nothing to close here.
    if (!gateway) return fail("Owner gateway cannot start; inspect provisioning locally");
    Gateway& g = **gateway;
    auto options = g.serverOptions();
    if (!options) {
        g.close();
        return fail("Owner gateway cannot start; inspect provisioning locally");
    }
    auto listener = http::listenTCP(g.config().address);
    if (!listener) {
        g.close();
        return fail("Owner HTTPS service failed");
    }
    StopSignal stop;
    http::Server server([&g](http::ResponseWriter& w, http::Request& r) { g.serve(w, r); }, *options);
    // Serves until the stop signal arrives, with five seconds of shutdown grace.
    auto served = http::serveUntilStopped(server, std::move(*listener), stop, std::chrono::seconds(5));
    g.close();
    // Exit status is 1 only when serving ended without a stop signal and with an error other than
    // the server being closed.
    if (!served.stopped && served.served && !http::isServerClosed(*served.served))
        return fail("Owner HTTPS service failed");
    return 0;
}

}  // namespace lumivar::owner
