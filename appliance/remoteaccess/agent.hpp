// The connector's agent: one per process. It owns the saved state, talks to
// the central service (register, linking codes, heartbeat every 2 s with
// back-off on failure), keeps the linking candidate and the pending update
// request, and carries out the owner's actions from the control socket.
//
// One mutex guards every field but the configuration. It is held for state
// changes only, never during a central call, except while a new identity is
// made and saved. A configuration change raises `version`, so an exchange that
// started before it drops its result instead of overwriting the change.
// Serve opens the owner control socket and runs the loop until stopped.
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "remoteaccess/config.hpp"
#include "remoteaccess/decode.hpp"

namespace lumivar::http {
class Client;
}

namespace lumivar::remoteaccess {

class Tunnel;

// One central call: the operation's fields as a JSON object body (without
// `schema` and `id`, which the agent adds), the answer's body on 200.
struct CentralCall {
    std::string origin;
    std::string operation;
    std::string credential;  // empty for "register"
    std::string body;
};
// Sends a central call and returns the body of a 200 answer, or the
// owner-facing error. Replaceable so tests can count and fail calls.
class CentralTransport {
public:
    virtual ~CentralTransport() = default;
    virtual Result<std::string> call(const CentralCall& c, std::stop_token stop) = 0;
    virtual void closeIdle() {}
};
// The HTTPS client of the agent (plain HTTP only for loopback development).
std::unique_ptr<CentralTransport> newCentralTransport(bool development);

// The delay before the next exchange: 2 s after a success (the back-off
// returns to 1 s); after a failure the back-off plus jitter, and the back-off
// doubles up to 30 s.
Duration nextExchangeDelay(bool succeeded, Duration& backoff, Duration jitter);

class Agent {
public:
    static Result<std::unique_ptr<Agent>> New(const Config& config, std::shared_ptr<const Clock> clock,
                                              std::unique_ptr<CentralTransport> transport = nullptr);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    void serveHTTP(http::ResponseWriter& w, http::Request& r);
    Err apply(const Action& action, std::stop_token stop = {});
    Status status();
    // One exchange with the central service.
    Err tick(std::stop_token stop);
    // The loop: every 250 ms supervision, exchanges when due; returns when
    // stop is requested.
    void run(std::stop_token stop);
    void wake();
    // One supervision pass of the loop: owner generation, maintenance
    // window, login policy and the tunnel's child and deadline.
    void supervise();
    void close();
    bool sshAllowed() const;
    std::string softwareReport() const;

private:
    explicit Agent(Config config, std::shared_ptr<const Clock> clock, std::unique_ptr<CentralTransport> transport);
    Err load();
    Err saveLocked();
    bool ownerGenerationLocked();
    void stopTunnelLocked();
    Status statusLocked() const;
    Err applyLocked(const Action& action, bool& newEnrolment, Instant now);
    void newEnrolmentLocked(const Endpoint& endpoint);
    Err approveUpdate(const Action& action, std::stop_token stop);
    Err applyGrantLocked(const Grant& grant, Instant now);
    void superviseLocked(Instant now);
    Result<std::string> request(const SavedState& state, const std::string& operation, const std::string& fields,
                                std::stop_token stop);
    Err exchange(SavedState& copy, bool consent, Report& report, std::stop_token stop);
    bool validUpdate(const std::optional<UpdateRequest>& u, Instant now) const;

    const Config config_;
    std::shared_ptr<const Clock> clock_;
    std::unique_ptr<CentralTransport> transport_;

    mutable std::mutex mu_;
    SavedState saved_;
    int lockFd_ = -1;
    uint64_t version_ = 0;
    bool storageFailed_ = false, damaged_ = false, connected_ = false, closed_ = false;
    std::string message_ = "Connecting to the central server…";
    std::optional<Candidate> candidate_;
    std::optional<UpdateRequest> pendingUpdate_;
    Instant lastContact_{};
    Instant maintenanceUntil_{};
    std::unique_ptr<Tunnel> tunnel_;
    std::map<std::string, Instant> deadlines_;

    std::mutex wakeMu_;
    std::condition_variable_any wakeCv_;
    bool wakePending_ = false;
};

// Runs the connector until stop is requested: the agent, the owner control
// socket and the loop. Errors only when it cannot start or the server fails.
Err Serve(std::stop_token stop, const Config& config);

}  // namespace lumivar::remoteaccess
