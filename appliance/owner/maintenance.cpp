/*
 * Serves the owner maintenance routes: network, Wi-Fi scan, SSH, remote connector and software
 * update. Reads report status JSON from the runtime directory and pass it on re-encoded. Writes
 * validate a JSON body, stamp it with a fresh id and save it as a request file in the
 * configuration directory for a helper to act on. Remote calls and update approvals are HTTP
 * exchanges with a connector over a Unix socket. routes binds handlers through shared_from_this,
 * so a Maintenance must come from create. Update posts are serialised by a mutex so that only one
 * update request file can exist at a time.
 */
#include "owner/maintenance.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "owner/host_name.hpp"
#include "owner/replies.hpp"
#include "owner/store.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/json_decode.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"
#include "remoteaccess/control_records.hpp"
#include "remoteaccess/software_status.hpp"

namespace lumivar::owner {
namespace {

using json::Value;
namespace remote = remoteaccess;

// Upper bound on a status file read from the runtime directory.
constexpr size_t kStatusFileCap = 1 << 20;
// Upper bound on the generation file read by postUpdate.
constexpr size_t kGenerationCap = 4096;

// ---------------------------------------------------------------------------
// Status files: any JSON, passed on re-encoded.

void writeValue(json::Writer& w, Value v) {
    switch (v.kind()) {
        case json::Kind::Null: w.null(); break;
        case json::Kind::False:
        case json::Kind::True: w.boolean(v.asBool()); break;
        // Numbers are copied as their source text, so large or precise values are not rounded by
        // conversion.
        case json::Kind::Number: w.raw(v.numberText()); break;
        case json::Kind::String: w.string(v.str()); break;
        case json::Kind::Array:
            w.beginArray();
            for (auto e : v.elements()) writeValue(w, e);
            w.endArray();
            break;
        case json::Kind::Object:
            w.beginObject();
            for (auto m : v.members()) {
                w.key(m.key.str());
                writeValue(w, m.value);
            }
            w.endObject();
            break;
    }
}

// Any parse error, including nesting deeper than 64 levels, yields nullopt. Otherwise the result
// is a fresh compact encoding of the same value, so no raw bytes from the file reach the browser.
std::optional<std::string> reencode(std::string_view text) {
    json::Document doc;
    json::ParseOptions options;
    options.maxDepth = 64;
    if (json::Document::parse(text, options, doc)) return std::nullopt;
    std::string out;
    json::Writer w(out);
    writeValue(w, doc.root());
    return out;
}

// ---------------------------------------------------------------------------
// Request bodies. Each refuses unknown members; keys match ignoring case.

struct NetworkRequest {
    std::string hostname, id, mode, ssid, password, country;
    bool hidden = false;
};

Err decodeNetwork(Value root, NetworkRequest& out) {
    if (!root.isObject()) return json::typeError("networkRequest", root, "object");
    static constexpr std::array<std::string_view, 7> names{"hostname", "id",      "mode",  "ssid",
                                                           "password", "country", "hidden"};
    // Indices 0 to 5 of names line up with these pointers. Index 6, "hidden", is handled as a
    // boolean.
    std::array<std::string*, 6> strings{&out.hostname, &out.id, &out.mode, &out.ssid, &out.password, &out.country};
    for (auto m : root.members()) {
        int f = json::fieldOf(m.key, names);
        if (f < 0) return json::unknownField(m.key);
        auto i = static_cast<size_t>(f);
        // fieldOf gives the position in names. For "SSID" that is 3, so the value is read as a
        // string into out.ssid.
        Err e = f == 6 ? json::getBool(m.value, names[6], out.hidden) : json::getString(m.value, names[i], *strings[i]);
        if (e) return e;
    }
    return {};
}

std::string encodeNetwork(const NetworkRequest& n) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("hostname").string(n.hostname);
    w.key("id").string(n.id);
    w.key("mode").string(n.mode);
    w.key("ssid").string(n.ssid);
    w.key("password").string(n.password);
    w.key("country").string(n.country);
    w.key("hidden").boolean(n.hidden);
    w.endObject();
    return out;
}

Err decodeEmpty(Value root) {
    if (!root.isObject()) return json::typeError("request", root, "object");
    // The body must be an empty object. The first member of any name is refused.
    for (auto m : root.members()) return json::unknownField(m.key);
    return {};
}

struct SSHRequest {
    bool enabled = false;
    std::vector<std::string> keys;
    // Set only when "keys" appeared in the body, so an absent list can be written as null rather
    // than an empty array.
    bool keysPresent = false;
};

Err decodeSSH(Value root, SSHRequest& out) {
    if (!root.isObject()) return json::typeError("sshRequest", root, "object");
    static constexpr std::array<std::string_view, 2> names{"enabled", "keys"};
    for (auto m : root.members()) {
        Err e;
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getBool(m.value, names[0], out.enabled); break;
            case 1: e = json::getStringList(m.value, names[1], out.keys, &out.keysPresent); break;
            default: return json::unknownField(m.key);
        }
        if (e) return e;
    }
    return {};
}

struct UpdateBody {
    std::string action, release, jobId;
    bool confirmed = false;
};

Err decodeUpdate(Value root, UpdateBody& out) {
    if (!root.isObject()) return json::typeError("update", root, "object");
    static constexpr std::array<std::string_view, 4> names{"action", "release", "jobId", "confirmed"};
    std::array<std::string*, 3> strings{&out.action, &out.release, &out.jobId};
    for (auto m : root.members()) {
        int f = json::fieldOf(m.key, names);
        if (f < 0) return json::unknownField(m.key);
        auto i = static_cast<size_t>(f);
        Err e =
            f == 3 ? json::getBool(m.value, names[3], out.confirmed) : json::getString(m.value, names[i], *strings[i]);
        if (e) return e;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Validation

bool knownNetworkMode(std::string_view m) {
    return m == "ethernet" || m == "wifi" || m == "hotspot-on" || m == "hotspot-off";
}

// The first refusal of a network request, or nullptr.
const char* networkRefusal(const NetworkRequest& n) {
    // A hostname is optional, but a supplied one must fit the host pattern and must not be
    // "localhost".
    if (!n.hostname.empty() && (!matchesHostPattern(n.hostname) || n.hostname == "localhost"))
        return "Choose Ethernet or supply valid Wi-Fi details";
    // The client may not choose the id, because serveNetwork assigns it. The size caps are coarse
    // limits applied to every mode before the Wi-Fi rules.
    if (!n.id.empty() || !knownNetworkMode(n.mode) || n.ssid.size() > 32 || n.password.size() > 64 ||
        n.country.size() > 2)
        return "Choose Ethernet or supply valid Wi-Fi details";
    if (n.mode == "wifi") {
        if (!validWiFi(n.ssid, n.password, n.country))
            return "Use a network name of 1\u201332 UTF-8 bytes, an 8\u201363 character ASCII password (or 64 hex "
                   "digits), and a two-letter country code";
        return nullptr;
    }
    bool hotspot = n.mode == "hotspot-on" || n.mode == "hotspot-off";
    // Ethernet and hotspot modes must carry no Wi-Fi fields, and hotspot modes also no hostname.
    if (!n.ssid.empty() || !n.password.empty() || !n.country.empty() || n.hidden || (hotspot && !n.hostname.empty()))
        return "Unexpected Wi-Fi or hostname settings";
    return nullptr;
}

const char* sshRefusal(const SSHRequest& s) {
    // Enabling needs 1 to 16 keys. Disabling with an empty or absent list passes.
    if (s.keys.size() > 16 || (s.enabled && s.keys.empty()))
        return "Supply 1\u201316 plain Ed25519 public keys to enable SSH";
    for (const auto& k : s.keys)
        if (k.size() > 512 || k.find_first_of("\r\n") != std::string::npos || k.rfind("ssh-ed25519 ", 0) != 0)
            return "Plain Ed25519 public keys required";
    return nullptr;
}

bool acceptableUpdate(const UpdateBody& u) {
    // A check must not name a job. Its release is not validated here and is cleared by postUpdate.
    if (u.action == "check") return u.jobId.empty();
    if (u.action != "install" || !u.confirmed || !remote::isHex64(u.release)) return false;
    // An install needs confirmation and a 64-hex release. A job id is optional but must also be 64
    // hex.
    return u.jobId.empty() || remote::isHex64(u.jobId);
}

// ---------------------------------------------------------------------------
// The connector's control socket

enum class Exchange { Answered, NoAnswer, Unreadable };

struct ConnectorAnswer {
    Exchange outcome = Exchange::NoAnswer;
    int status = 0;
    std::string body;
};

ConnectorAnswer askConnector(const MaintenanceConfig& c, const std::string& method, const std::string* body) {
    http::ClientOptions options;
    // A new client is made per exchange over the configured Unix socket, with both time limits
    // taken from the configuration.
    options.unixSocketPath = c.remoteSocket;
    options.dialTimeout = c.connectTimeout;
    options.responseHeaderTimeout = c.exchangeTimeout;
    http::Client client(options);
    http::ClientRequest req;
    req.method = method;
    req.target = "/status";
    req.headers.set("Host", "connector");
    if (body) {
        req.headers.set("Content-Type", "application/json");
        req.body = *body;
    }
    req.timeout = c.exchangeTimeout;

    ConnectorAnswer answer;
    auto response = client.open(req);
    // Failing to open the exchange leaves the default NoAnswer outcome with status 0.
    if (!response) return answer;
    answer.status = (*response)->status();
    answer.outcome = Exchange::Answered;
    char buffer[4096];
    for (;;) {
        auto n = (*response)->read(buffer, sizeof buffer);
        // A read error, or a body that would pass kRemoteAnswerCap, marks the exchange Unreadable
        // and keeps the status already received.
        if (!n || answer.body.size() + *n > kRemoteAnswerCap) {
            answer.outcome = Exchange::Unreadable;
            break;
        }
        if (*n == 0) break;
        answer.body.append(buffer, *n);
    }
    // Releases the response before closeIdle so the connection can be closed and nothing is left
    // open between calls.
    response->reset();
    client.closeIdle();
    return answer;
}

void relayText(http::ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    http::writeBody(w, body);
}

}  // namespace

bool validWiFi(std::string_view ssid, std::string_view password, std::string_view country) {
    // The SSID must be 1 to 32 bytes of valid UTF-8, and every decoded character must be at least
    // 32 and not 127.
    if (ssid.empty() || ssid.size() > 32 || !text::validUTF8(ssid)) return false;
    for (size_t i = 0; i < ssid.size();) {
        char32_t r = text::decodeRune(ssid, i);
        if (r < 32 || r == 127) return false;
    }
    // The country must be exactly two upper-case ASCII letters, so "gb" is refused.
    if (country.size() != 2 || country[0] < 'A' || country[0] > 'Z' || country[1] < 'A' || country[1] > 'Z')
        return false;
    // A 64-character hex value is accepted first. Any other 64-character password then fails the
    // 63-character limit.
    if (password.size() == 64 && text::isHex(password)) return true;
    if (password.size() < 8 || password.size() > 63) return false;
    // Otherwise the password must be 8 to 63 printable ASCII bytes, from 32 to 126.
    for (char c : password)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
    return true;
}

std::shared_ptr<Maintenance> Maintenance::create(MaintenanceConfig config) {
    return std::shared_ptr<Maintenance>(new Maintenance(std::move(config)));
}

std::vector<http::Route> Maintenance::routes() {
    // Each handler holds a shared pointer to this object, so it stays alive as long as any route
    // does.
    auto self = shared_from_this();
    auto bind = [self](void (Maintenance::*serve)(http::ResponseWriter&, http::Request&)) {
        return [self, serve](http::ResponseWriter& w, http::Request& r) { ((*self).*serve)(w, r); };
    };
    std::vector<http::Route> out;
    out.push_back({"owner.network", "/api/owner/network", http::only({"GET", "PUT"}, "GET or PUT required"),
                   bind(&Maintenance::serveNetwork)});
    out.push_back({"owner.wifi_scan", "/api/owner/wifi-scan", http::only({"GET", "POST"}, "GET or POST required"),
                   bind(&Maintenance::serveWiFiScan)});
    out.push_back({"owner.ssh", "/api/owner/ssh", http::only({"GET", "PUT"}, "GET or PUT required"),
                   bind(&Maintenance::serveSSH)});
    out.push_back({"owner.remote", "/api/owner/remote", http::only({"GET", "POST"}, "GET or POST required"),
                   bind(&Maintenance::serveRemote)});
    // The update route checks for the update service before the method.
    out.push_back({"owner.update", "/api/owner/update", http::anyMethod(), bind(&Maintenance::serveUpdate)});
    return out;
}

Result<std::string> Maintenance::freshId() const {
    // A configured generator takes precedence over the built-in random source.
    if (config_.randomHex) return config_.randomHex();
    return randomHex(32);
}

Err Maintenance::writeRequest(std::string_view name, std::string_view bytes) const {
    std::string path = files::joinPath(config_.directory, name);
    // A configured writer takes precedence over the built-in atomic write.
    if (config_.writeFile) return config_.writeFile(path, bytes);
    return atomicWrite(path, bytes);
}

void Maintenance::serveStatusFile(http::ResponseWriter& w, std::string_view name, std::string_view unreadable,
                                  std::string_view invalid) const {
    auto text = files::readFile(files::joinPath(config_.runtimeDirectory, name), kStatusFileCap);
    // An unreadable file and a file that isn't JSON give 503 with different messages chosen by the
    // caller.
    if (!text) return textError(w, 503, unreadable);
    auto encoded = reencode(*text);
    if (!encoded) return textError(w, 503, invalid);
    jsonResponse(w, 200, *encoded);
}

void Maintenance::serveNetwork(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET")
        return serveStatusFile(w, "network-status.json", "Network setup service is starting",
                               "Network status unavailable");
    NetworkRequest n;
    if (!readJSON(w, r, [&](Value root) { return decodeNetwork(root, n); })) return;
    if (const char* refusal = networkRefusal(n)) return textError(w, 400, refusal);
    auto id = freshId();
    if (!id) return textError(w, 503, "Request unavailable");
    // The server-made id replaces the empty one, so the client can match its request to a later
    // status.
    n.id = *id;
    // A non-empty Err from writeRequest means the request was not saved.
    if (writeRequest("network-request.json", encodeNetwork(n))) return textError(w, 503, "Cannot save network request");
    std::string out;
    json::Writer(out)
        .beginObject()
        .key("state")
        .string("pending")
        .key("id")
        .string(n.id)
        .key("hostname")
        .string(n.hostname)
        .endObject();
    jsonResponse(w, 202, out);
}

void Maintenance::serveWiFiScan(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
        const std::string path = files::joinPath(config_.runtimeDirectory, "wifi-scan-status.json");
        auto text = files::readFile(path, kStatusFileCap);
        // A status file that does not exist yet is reported as an empty scan, not an error. Any
        // other read failure gives 503.
        if (!text && text.error().sysErrno() == ENOENT) return jsonResponse(w, 200, R"({"id":"","networks":[]})");
        auto encoded = text ? reencode(*text) : std::nullopt;
        if (!encoded) return textError(w, 503, "Wi-Fi discovery unavailable");
        return jsonResponse(w, 200, *encoded);
    }
    if (!readJSON(w, r, decodeEmpty)) return;
    auto id = freshId();
    if (!id) return textError(w, 503, "Request unavailable");
    std::string out;
    json::Writer(out).beginObject().key("id").string(*id).endObject();
    // The request file and the 202 answer are the same bytes, holding only the new id.
    if (writeRequest("wifi-scan-request.json", out)) return textError(w, 503, "Cannot request Wi-Fi discovery");
    jsonResponse(w, 202, out);
}

void Maintenance::serveSSH(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET")
        return serveStatusFile(w, "ssh-status.json", "SSH maintenance helper unavailable", "Invalid SSH status");
    SSHRequest s;
    if (!readJSON(w, r, [&](Value root) { return decodeSSH(root, s); })) return;
    if (const char* refusal = sshRefusal(s)) return textError(w, 400, refusal);
    auto id = freshId();
    if (!id) return textError(w, 503, "Request unavailable");
    std::string file;
    json::Writer f(file);
    f.beginObject().key("id").string(*id).key("enabled").boolean(s.enabled).key("keys");
    // Keys left out of the body are written as null, which differs from an empty array.
    if (s.keysPresent) {
        f.beginArray();
        for (const auto& k : s.keys) f.string(k);
        f.endArray();
    } else {
        f.null();
    }
    f.endObject();
    if (writeRequest("ssh-request.json", file)) return textError(w, 503, "Cannot save SSH request");
    std::string out;
    json::Writer(out).beginObject().key("state").string("pending").key("id").string(*id).endObject();
    jsonResponse(w, 202, out);
}

void Maintenance::serveRemote(http::ResponseWriter& w, http::Request& r) {
    // Without a connector socket every method gets 503.
    if (config_.remoteSocket.empty()) return textError(w, 503, "Remote connector is not installed in this image");
    std::optional<std::string> body;
    if (r.method == "POST") {
        remote::Action action;
        if (!readJSON(w, r, [&](Value root) { return remote::decodeAction(root, action); })) return;
        // The action is decoded and encoded again, so only fields the decoder knows reach the
        // connector.
        body = remote::encodeAction(action);
    }
    // GET is forwarded with no body. POST carries the re-encoded action.
    ConnectorAnswer answer = askConnector(config_, r.method, body ? &*body : nullptr);
    if (answer.outcome == Exchange::NoAnswer)
        return textError(w, 503, "Remote connector unavailable. Check that this image includes the remote service.");
    if (answer.outcome == Exchange::Unreadable) return textError(w, 503, "Remote status unavailable");
    // A connector refusal keeps its status and is passed through as plain text.
    if (answer.status != 200) return relayText(w, answer.status, answer.body);
    // A 200 answer is parsed and encoded again, so only recognised status fields reach the
    // browser.
    auto status = remote::parseStatus(answer.body);
    if (!status) return textError(w, 503, "Invalid remote status");
    jsonResponse(w, 200, remote::encodeStatus(*status));
}

Err Maintenance::approveUpdate(const std::string& jobId, const std::string& release) {
    if (config_.remoteSocket.empty()) return Error("Remote connector unavailable");
    remote::Action action;
    action.jobId = jobId;
    action.release = release;
    action.action = "approve-update";
    const std::string body = remote::encodeAction(action);
    // Asks the connector to approve the job before the request file is written.
    ConnectorAnswer answer = askConnector(config_, "POST", &body);
    if (answer.outcome == Exchange::NoAnswer)
        return Error("Cannot verify the central update request. Retry when connected");
    const Error changed("The request expired or changed. Refresh before approving");
    // Any answer other than a readable 200 is treated as a changed request, with the same message.
    if (answer.outcome != Exchange::Answered || answer.status != 200) return changed;
    auto status = remote::parseStatus(answer.body);
    if (!status || !status->pendingUpdate) return changed;
    const auto& p = *status->pendingUpdate;
    // The connector must report this exact job and release as approved. A mismatch means the
    // pending job changed since the page loaded.
    if (p.id != jobId || p.release != release || p.state != "approved") return changed;
    return {};
}

void Maintenance::serveUpdate(http::ResponseWriter& w, http::Request& r) {
    // Both the update directory and the generation file path must be configured for any method.
    if (config_.updateDirectory.empty() || config_.generation.empty())
        return textError(w, 503, "This image needs the software-update service");
    if (r.method == "GET")
        return jsonResponse(w, 200, remote::encodeSoftwareStatus(remote::readSoftwareStatus(config_.updateDirectory)));
    if (r.method != "POST") {
        w.header().set("Allow", "GET, POST");
        return textError(w, 405, "GET or POST required");
    }
    postUpdate(w, r);
}

void Maintenance::postUpdate(http::ResponseWriter& w, http::Request& r) {
    UpdateBody u;
    if (!readJSON(w, r, [&](Value root) { return decodeUpdate(root, u); })) return;
    if (!acceptableUpdate(u)) return textError(w, 422, "Choose and confirm an exact release");
    // A check names no release: nothing unchecked reaches the helper.
    if (u.action == "check") u.release.clear();

    // The lock covers the in-progress check, the approval and the write, so two concurrent posts
    // cannot both find no pending file and both write one.
    std::lock_guard<std::mutex> lock(updateMu_);
    for (const char* name : {"update-request.json", "update-working.json"}) {
        auto kind = files::fileKind(files::joinPath(config_.directory, name));
        // An existing file, or a failure to inspect either file, counts as an operation already in
        // progress.
        if (!kind || *kind != files::FileKind::Missing)
            return textError(w, 409, "An update operation is already in progress");
    }
    auto generationText = files::readFile(config_.generation, kGenerationCap);
    std::string generation = generationText ? std::string(text::trimSpace(*generationText)) : std::string();
    // An unreadable file and malformed contents both give 503.
    if (!remote::isHex64(generation)) return textError(w, 503, "Owner identity unavailable");
    if (!u.jobId.empty())
        if (Err e = approveUpdate(u.jobId, u.release)) return textError(w, 409, e->message());
    auto id = freshId();
    if (!id) return textError(w, 503, "Cannot create update request");
    // createdAt is wall-clock seconds from the configured clock.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(config_.clock->now().wall).count();
    std::string file;
    json::Writer(file)
        .beginObject()
        .key("id")
        .string(*id)
        .key("action")
        .string(u.action)
        .key("release")
        .string(u.release)
        .key("jobId")
        .string(u.jobId)
        .key("generation")
        .string(generation)
        .key("createdAt")
        .integer(now)
        .endObject();
    // If the write fails, no request file exists and a later post can try again.
    if (writeRequest("update-request.json", file)) return textError(w, 503, "Cannot save update request");
    std::string out;
    json::Writer(out)
        .beginObject()
        .key("state")
        .string("queued")
        .key("message")
        .string("Request saved. Waiting for the update service.")
        .key("id")
        .string(*id)
        .endObject();
    jsonResponse(w, 202, out);
}

}  // namespace lumivar::owner
