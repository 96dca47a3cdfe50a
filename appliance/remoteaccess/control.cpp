// The owner's side of the agent: actions and the "/status" resource.
#include "platform/json.hpp"
#include "remoteaccess/agent.hpp"

namespace lumivar::remoteaccess {

namespace {

constexpr Duration kMaintenanceWindow = std::chrono::minutes(15);

bool endsAccess(const std::string& a) { return a == "disable" || a == "maintenance-off"; }

std::string consentOffFields() { return "\"maintenanceConsent\":false"; }

}  // namespace

void Agent::newEnrolmentLocked(const Endpoint& endpoint) {
    stopTunnelLocked();
    maintenanceUntil_ = Instant{};
    connected_ = false;
    candidate_.reset();
    lastContact_ = Instant{};
    saved_.endpoint = endpoint;
    saved_.enabled = !endpoint.origin.empty();
    saved_.identity.reset();
    damaged_ = false;
    message_ = "Creating a new enrollment. Confirm its account link before access is allowed.";
}

Err Agent::applyLocked(const Action& a, bool& newEnrolment, Instant now) {
    auto& id = saved_.identity;
    const std::string& act = a.action;
    if (act == "retry") {
        if (damaged_) return Error("Use Repair enrollment for a damaged identity");
        if (saved_.endpoint.origin.empty()) return Error("Set a central server address first");
        saved_.enabled = true;
        message_ = "Retrying the existing connection…";
    } else if (act == "configure" || act == "repair" || act == "defaults") {
        Endpoint e = saved_.endpoint;
        if (act == "configure") e = a.endpoint;
        if (act == "defaults") {
            auto d = loadDefaults(config_.Defaults, config_.Development);
            if (!d.ok()) return Error("Image defaults unavailable");
            e = *d;
        }
        if (auto err = validateEndpoint(e, config_.Development)) return err;
        newEnrolmentLocked(e);
        newEnrolment = true;
    } else if (act == "confirm") {
        bool ok = saved_.enabled && id && id->epoch.empty() && candidate_ && candidate_->nonce == a.nonce &&
                  !a.nonce.empty() && !damaged_;
        if (!ok) return Error("Refresh and verify the current account before confirming");
        id->confirm = a.nonce;
        id->person = candidate_->person;
        id->group = candidate_->group;
        message_ = "Confirming this account…";
    } else if (act == "disable") {
        stopTunnelLocked();
        maintenanceUntil_ = Instant{};
        saved_.enabled = false;
        connected_ = false;
        candidate_.reset();
    } else if (act == "retry-link") {
        if (!(id && id->epoch.empty() && saved_.enabled && !damaged_))
            return Error("Only a pending enrollment can get a new linking code");
        id->claim = token(16);
        id->retry = true;
        id->confirm.clear();
        candidate_.reset();
    } else if (act == "maintenance-on") {
        bool ok = connected_ && saved_.enabled && id && !id->epoch.empty() && sshAllowed() &&
                  !saved_.endpoint.gateway.empty() && !damaged_;
        if (!ok) return Error("Connect a linked device, configure its SSH gateway, and enable local SSH keys first");
        maintenanceUntil_ = now + kMaintenanceWindow;
    } else if (act == "maintenance-off") {
        stopTunnelLocked();
        maintenanceUntil_ = Instant{};
    } else {
        return Error("Unknown remote action");
    }
    return {};
}

Err Agent::apply(const Action& a, std::stop_token stop) {
    if (a.action == "approve-update" || a.action == "decline-update") return approveUpdate(a, stop);
    SavedState before;
    bool newEnrolment = false;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) return Error("Remote connector is stopping");
        if (!ownerGenerationLocked()) return Error("Owner identity changed; restart the connector first");
        if (storageFailed_) return Error("Repair storage and restart the connector first");
        ++version_;
        before = saved_;
        if (auto e = applyLocked(a, newEnrolment, clock_->now())) return e;
        if (saveLocked()) return Error("Cannot save remote settings");
    }
    wake();
    // Tell the central service with the identity that was registered before
    // the change; its answer changes nothing here.
    bool registered = before.identity && before.identity->registered;
    if (registered && newEnrolment) (void)request(before, "disconnect", "", stop);
    if (registered && endsAccess(a.action)) (void)request(before, "heartbeat", consentOffFields(), stop);
    return {};
}

void Agent::serveHTTP(http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    if (r.path != "/status") return http::error(w, "404 page not found", 404);
    if (r.method == "POST") {
        if (r.headers.get("Content-Type") != "application/json") return http::error(w, "JSON required", 415);
        auto body = r.readBody(4096);
        if (!body.ok()) return http::error(w, "Invalid remote request", 400);
        auto action = parseAction(*body);
        if (!action.ok()) return http::error(w, "Invalid remote request", 400);
        if (Err e = apply(*action)) return http::error(w, e->message(), 409);
    } else if (r.method != "GET") {
        w.header().set("Allow", "GET, POST");
        return http::error(w, "GET or POST required", 405);
    }
    http::writeJSON(w, 200, encodeStatus(status()));
}

}  // namespace lumivar::remoteaccess
