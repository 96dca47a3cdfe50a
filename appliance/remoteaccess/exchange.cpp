// The conversation with the central service: one call, one exchange (tick),
// the loop with its back-off, and the owner's update decisions.
#include <sys/stat.h>

#include <random>
#include <regex>

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/tls_client.hpp"
#include "remoteaccess/agent.hpp"
#include "remoteaccess/tunnel.hpp"

namespace lumivar::remoteaccess {

namespace {

// Single message for every failure that is not an HTTP answer: a bad origin, a plain origin
// outside development, a failed round trip or a redirect.
constexpr const char* kUnreachable =
    "Cannot reach the central server securely. Check Internet access, its address, certificate and the Pi clock.";
// Whole-call limit used by both the plain and the TLS transport.
constexpr Duration kExchangeLimit = std::chrono::seconds(6);
// Longest wait in run between loop rounds, so supervise runs at least this often even without a
// wake.
constexpr Duration kTick = std::chrono::milliseconds(250);
// Delay after a successful exchange.
constexpr Duration kRhythm = std::chrono::seconds(2);
// Cap on the failure back-off, which doubles from 1 s as 1, 2, 4, 8, 16, 30, 30 s.
constexpr Duration kMaxBackoff = std::chrono::seconds(30);

// Maps a non-200, non-redirect status to the owner's message. For example, 401 asks for repair,
// while 500 falls to the default refusal text.
Error statusError(int status) {
    switch (status) {
        case 401: return Error("Device credentials were revoked. Use Repair enrollment.");
        case 409: return Error("The device link changed. Refresh or repair enrollment.");
        case 429: return Error("The central server is busy. Retrying automatically.");
        default: return Error("The central server refused the request. Check its configuration.");
    }
}

// Central calls over the platform's HTTP client. Only loopback development
// origins ("http://127.0.0.1:port") are plain; the validation of the
// endpoint refuses every other plain origin before a call is made.
class HttpTransport final : public CentralTransport {
public:
    explicit HttpTransport(bool development) : development_(development) {
        http::ClientOptions o;
        o.dialTimeout = std::chrono::seconds(3);
        o.responseHeaderTimeout = std::chrono::seconds(4);
        o.idleConnectionTimeout = std::chrono::seconds(30);
        client_ = std::make_unique<http::Client>(o);
    }
    // Parses the origin, hands https to callTLS, and sends a plain POST only in development mode.
    // Any body larger than 65536 bytes is reported as too large or incomplete.
    Result<std::string> call(const CentralCall& c, std::stop_token stop) override {
        auto origin = parseOrigin(c.origin);
        if (!origin.ok()) return Error(kUnreachable);
        if (origin->scheme == "https") return callTLS(*origin, c, stop);
        if (!development_) return Error(kUnreachable);
        http::ClientRequest req;
        req.method = "POST";
        req.target = "/api/device/" + c.operation;
        req.headers.set("Host", origin->host + ":" + std::to_string(origin->port));
        req.headers.set("Content-Type", "application/json");
        if (!c.credential.empty()) req.headers.set("Authorization", "Bearer " + c.credential);
        req.body = c.body;
        req.timeout = kExchangeLimit;
        req.stop = stop;
        auto res = client_->roundTrip(req, 65537);
        if (!res.ok()) return Error(kUnreachable);
        if (res->status >= 300 && res->status < 400) return Error(kUnreachable);  // redirects are refused
        if (res->status != 200) return statusError(res->status);
        if (res->body.size() > 65536) return Error("Central response is too large or incomplete");
        return std::move(res->body);
    }
    void closeIdle() override { client_->closeIdle(); }

    // A zero port in the origin means the default 443. The client's size error, or an error
    // message beginning with "incomplete", means the server answered badly; every other failure
    // counts as unreachable.
    static Result<std::string> callTLS(const Origin& origin, const CentralCall& c, std::stop_token stop) {
        tls::ClientRequest req;
        req.host = origin.host;
        req.port = origin.port ? origin.port : 443;
        req.target = "/api/device/" + c.operation;
        req.headers.set("Content-Type", "application/json");
        if (!c.credential.empty()) req.headers.set("Authorization", "Bearer " + c.credential);
        req.body = c.body;
        req.totalTimeout = kExchangeLimit;
        req.maxBody = 65536;
        req.stop = stop;
        auto res = tls::roundTrip(req);
        if (!res.ok()) {
            bool answered =
                res.error().sysErrno() == tls::kResponseTooLarge || res.error().message().rfind("incomplete", 0) == 0;
            return Error(answered ? "Central response is too large or incomplete" : kUnreachable);
        }
        if (res->status >= 300 && res->status < 400) return Error(kUnreachable);  // redirects are refused
        if (res->status != 200) return statusError(res->status);
        return std::move(res->body);
    }

private:
    bool development_;
    std::unique_ptr<http::Client> client_;
};

// An absent candidate passes. A present one needs a nonce accepted by isHex64 and person and group
// of at most 240 bytes each.
bool validCandidate(const std::optional<Candidate>& c) {
    return !c || (isHex64(c->nonce) && c->person.size() <= 240 && c->group.size() <= 240);
}

}  // namespace

std::unique_ptr<CentralTransport> newCentralTransport(bool development) {
    return std::make_unique<HttpTransport>(development);
}

// Builds {"schema":1,"id":<id>, fields}, where fields is a comma-joined list of members without
// braces. Example: fields "\"claim\":\"x\"" gives {"schema":1,"id":"…","claim":"x"}. The register
// call carries no credential, so no Authorization header is sent.
Result<std::string> Agent::request(const SavedState& state, const std::string& operation, const std::string& fields,
                                   std::stop_token stop) {
    if (!state.identity) return Error("Device identity unavailable");
    const Identity& id = *state.identity;
    std::string body = "{\"schema\":1,\"id\":";
    json::appendString(body, id.id);
    if (!fields.empty()) body += "," + fields;
    body += "}";
    CentralCall c{state.endpoint.origin, operation, operation == "register" ? "" : id.credential, body};
    return transport_->call(c, stop);
}

// Reports the update directory's software state, with "idle" sent as an empty state.
std::string Agent::softwareReport() const {
    SoftwareStatus s = readSoftwareStatus(config_.UpdateDirectory);
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("state").string(s.state == "idle" ? "" : s.state);
    w.key("jobId").string(s.jobId);
    w.key("release").string(s.release);
    w.key("sourceCommit").string(sourceCommit());
    w.endObject();
    return out;
}

// Accepts only a request with ids passing isHex64, a semantic-version string of at most 80 bytes,
// state "requested" or "approved", and expiry within the next two hours. Example: with now at 1000
// s, expires 1001 through 8200 pass, and 1000 or 8201 fail.
bool Agent::validUpdate(const std::optional<UpdateRequest>& u, Instant now) const {
    static const std::regex version(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[a-z0-9.-]+)?$)");
    if (!u || !isHex64(u->id) || !isHex64(u->release)) return false;
    if (u->version.size() > 80 || !std::regex_match(u->version, version)) return false;
    if (u->state != "requested" && u->state != "approved") return false;
    int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.wall).count();
    return nowSec < u->expires && u->expires <= nowSec + 7200;
}

// Steps with the agent's mutex released: the calls and the checks of the
// report, on a copy of the state.
Err Agent::exchange(SavedState& copy, bool consent, Report& report, std::stop_token stop) {
    // tick creates the identity before copying, so copy.identity is set. Every change here is made
    // to the copy only, and tick saves it afterwards.
    Identity& id = *copy.identity;
    if (!id.registered) {
        std::string f;
        json::Writer w(f);
        w.beginObject().key("credential").string(id.credential).key("claim").string(id.claim);
        w.key("name").string(config_.Name).key("tunnelKey").string(id.tunnelKey);
        w.key("hostKey").string(id.hostKey).endObject();
        // The writer produced a full object; substr strips its braces so request can splice the
        // members into its own body.
        auto r = request(copy, "register", f.substr(1, f.size() - 2), stop);
        if (!r.ok()) return r.error();
        if (auto e = decodeAnswer(*r)) return Error("Invalid central server response");
        id.registered = true;
    }
    if (id.retry) {
        std::string f = "\"claim\":";
        json::appendString(f, id.claim);
        auto r = request(copy, "retry-link", f, stop);
        if (!r.ok()) return r.error();
        if (auto e = decodeAnswer(*r)) return Error("Invalid central server response");
        id.retry = false;
    }
    // Consent is sent on every heartbeat together with the current software report.
    std::string f = std::string("\"maintenanceConsent\":") + (consent ? "true" : "false") + ",\"software\":";
    f += softwareReport();
    auto r = request(copy, "heartbeat", f, stop);
    if (!r.ok()) return r.error();
    auto decoded = decodeReport(*r);
    if (!decoded.ok()) return Error("Invalid central server response");
    report = std::move(*decoded);
    // The report must name this device, carry an epoch passing isHex64, and hold at most one
    // grant.
    if (report.id != id.id || !isHex64(report.epoch) || report.grants.size() > 1) return Error("Invalid device status");
    // A pending confirm nonce is sent again on each heartbeat until a report says linked.
    if (!id.confirm.empty() && !report.linked) {
        std::string cf = "\"nonce\":";
        json::appendString(cf, id.confirm);
        auto c = request(copy, "confirm", cf, stop);
        if (!c.ok()) return c.error();
        if (auto e = decodeAnswer(*c)) return Error("Invalid central server response");
    }
    // The first linked report seen while confirming fixes the epoch. From then on, a linked report
    // with another epoch, or an unlinked one, is an error.
    if (report.linked) {
        if (id.epoch.empty() && !id.confirm.empty()) {
            id.epoch = report.epoch;
            id.confirm.clear();
        }
        if (id.epoch != report.epoch)
            return Error("Ownership differs from this Pi's approved link. Repair enrollment.");
    } else if (!id.epoch.empty()) {
        return Error("The approved link is missing. Repair enrollment.");
    }
    if (!validCandidate(report.candidate)) return Error("Invalid linking candidate");
    return {};
}

// Copies the state under mu_, runs the network exchange without the lock, then applies the result
// only if version_ and the agent's health did not change in between. Returning no error when there
// is nothing to do makes run treat the round as a success.
Err Agent::tick(std::stop_token stop) {
    SavedState copy;
    uint64_t version = 0;
    bool consent = false;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_ || !ownerGenerationLocked() || storageFailed_ || damaged_ || !saved_.enabled ||
            saved_.endpoint.origin.empty())
            return {};
        // The identity is created and saved before any call, so what the central service is told
        // matches what is on disk.
        if (!saved_.identity) {
            auto fresh = newIdentity(config_);
            if (!fresh.ok()) return fresh.error();
            saved_.identity = *fresh;
            if (auto e = saveLocked()) return e;
        }
        copy = saved_;
        version = version_;
        // Consent requires an open maintenance window, SSH allowed and an already connected agent.
        consent = clock_->now() < maintenanceUntil_ && sshAllowed() && connected_;
    }
    Report report;
    if (auto e = exchange(copy, consent, report, stop)) return e;

    std::lock_guard<std::mutex> l(mu_);
    // A decision made meanwhile, such as approveUpdate raising version_, discards this stale
    // report without an error.
    if (version != version_ || damaged_ || storageFailed_ || !ownerGenerationLocked()) return {};
    // Saves only when the exchange changed the identity, for example by setting registered or
    // adopting the epoch.
    if (!(*copy.identity == *saved_.identity)) {
        saved_.identity = copy.identity;
        if (auto e = saveLocked()) return e;
    }
    Instant now = clock_->now();
    connected_ = true;
    lastContact_ = now;
    candidate_ = report.candidate;
    // Any earlier request is dropped; a new one is kept only when the device is linked and
    // validUpdate accepts it.
    pendingUpdate_.reset();
    if (report.linked && validUpdate(report.pendingUpdate, now)) pendingUpdate_ = report.pendingUpdate;
    const Identity& id = *saved_.identity;
    message_ = !id.epoch.empty()     ? "Connected to your central account."
               : !id.confirm.empty() ? "Confirming the account link…"
                                     : "Waiting for account linking. Enter the code in your central account.";
    // Consent is checked again against the current time, and a grant is applied only with exactly
    // one grant. In every other case the tunnel is stopped.
    if (consent && now < maintenanceUntil_ && sshAllowed() && report.linked && report.grants.size() == 1)
        return applyGrantLocked(report.grants[0], now);
    stopTunnelLocked();
    return {};
}

// Allowed only for the pending update the agent currently holds, on a connected, linked device;
// otherwise the owner is asked to refresh.
Err Agent::approveUpdate(const Action& a, std::stop_token stop) {
    const Error refresh("Refresh the current update request before approving it");
    SavedState copy;
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> l(mu_);
        bool ok = !closed_ && ownerGenerationLocked() && !storageFailed_ && !damaged_ && connected_ && saved_.enabled &&
                  saved_.identity && !saved_.identity->epoch.empty() && validUpdate(pendingUpdate_, clock_->now()) &&
                  pendingUpdate_->id == a.jobId && pendingUpdate_->release == a.release;
        if (!ok) return refresh;
        copy = saved_;
        version = version_;
    }
    // Any action other than "approve-update" is sent as a refusal.
    bool approved = a.action == "approve-update";
    std::string f = "\"jobId\":";
    json::appendString(f, a.jobId);
    f += ",\"release\":";
    json::appendString(f, a.release);
    f += std::string(",\"approved\":") + (approved ? "true" : "false");
    auto r = request(copy, "update-approval", f, stop);
    if (!r.ok()) return r.error();
    if (auto e = decodeAnswer(*r)) return Error("Invalid central server response");
    {
        std::lock_guard<std::mutex> l(mu_);
        // The lock was released during the call, so a changed version_ means the link state moved
        // and the local decision is not applied.
        if (version != version_ || !ownerGenerationLocked()) return Error("The device link changed during approval");
        if (pendingUpdate_ && pendingUpdate_->id == a.jobId) {
            if (approved)
                pendingUpdate_->state = "approved";
            else
                pendingUpdate_.reset();
        }
        // A heartbeat already in flight carries the report from before this
        // decision; it must not put the request back to "requested".
        ++version_;
    }
    wake();
    return {};
}

// Caller holds mu_. Ends an expired maintenance window, or one SSH no longer allows, and stops a
// tunnel that exited or passed its deadline.
void Agent::superviseLocked(Instant now) {
    if (!ownerGenerationLocked()) return;
    if (!maintenanceUntil_.isZero() && (now >= maintenanceUntil_ || !sshAllowed())) {
        maintenanceUntil_ = Instant{};
        stopTunnelLocked();
    }
    if (tunnel_ && (tunnel_->exited() || now >= tunnel_->deadline())) stopTunnelLocked();
}

void Agent::supervise() {
    std::lock_guard<std::mutex> l(mu_);
    superviseLocked(clock_->now());
}

// On success the back-off resets to 1 s and the next exchange is 2 s away. On failure the current
// back-off plus jitter is returned before the back-off doubles. Example with 100 ms jitter: 1.1 s,
// 2.1 s, 4.1 s, and so on up to 30.1 s.
Duration nextExchangeDelay(bool succeeded, Duration& backoff, Duration jitter) {
    if (succeeded) {
        backoff = std::chrono::seconds(1);
        return kRhythm;
    }
    Duration delay = backoff + jitter;
    backoff = std::min(backoff * 2, kMaxBackoff);
    return delay;
}

// Each round waits for a wake or kTick, supervises, and runs tick once the due time has passed. A
// wake makes an exchange due at once. A failed tick marks the agent disconnected, stops the tunnel
// and shows the error. Jitter is 0 to 499 ms.
void Agent::run(std::stop_token stop) {
    std::mt19937_64 jitter{std::random_device{}()};
    Instant due = clock_->now();
    Duration backoff = std::chrono::seconds(1);
    while (!stop.stop_requested()) {
        {
            std::unique_lock<std::mutex> l(wakeMu_);
            wakeCv_.wait_for(l, stop, kTick, [&] { return wakePending_; });
            if (wakePending_) due = clock_->now();
            wakePending_ = false;
        }
        if (stop.stop_requested()) break;
        supervise();
        if (clock_->now() < due) continue;
        Err e = tick(stop);
        if (e) {
            std::lock_guard<std::mutex> l(mu_);
            connected_ = false;
            stopTunnelLocked();
            message_ = e->message();
        }
        due = clock_->now() + nextExchangeDelay(!e, backoff, std::chrono::milliseconds(jitter() % 500));
    }
    // Stops any tunnel on the way out, since the loop no longer supervises it.
    std::lock_guard<std::mutex> l(mu_);
    stopTunnelLocked();
}

}  // namespace lumivar::remoteaccess
