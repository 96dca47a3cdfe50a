/*
 * Drives the remote-access agent against a scripted central service and a manual clock. The
 * fixture builds the agent from files on disk, records each call it makes to the central service,
 * and lets tests script an answer per operation. Tests move the agent with tick for heartbeats,
 * apply for user actions, supervise for tunnel checks and serveHTTP for the control socket, then
 * read status. State saved in the configuration directory survives resetting and recreating the
 * agent, which several tests use as a restart.
 */
#include <sys/stat.h>

#include <thread>

#include "fixture.hpp"
#include "support/http_recorder.hpp"

namespace remotetest {
namespace {

struct AgentTest : ::testing::Test {
    Files f;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Non-owning pointer into the transport handed to the agent. It is valid while agent lives and
    // is replaced by each start().
    ScriptedCentral* central = nullptr;
    std::unique_ptr<Agent> agent;
    bool confirmed = false;  // the scripted central service has seen "confirm"

    // Creates a fresh scripted transport and agent over the same files. Calling it again after
    // agent.reset() models a restart that reads whatever the previous agent saved.
    void start() {
        auto t = std::make_unique<ScriptedCentral>();
        central = t.get();
        auto a = Agent::New(f.config, clock, std::move(t));
        ASSERT_TRUE(a.ok()) << a.error().message();
        agent = std::move(*a);
    }
    // Applies one named action with an optional nonce; a null Err means the action succeeded.
    Err act(const std::string& action, const std::string& nonce = "") {
        Action a;
        a.action = action;
        a.nonce = nonce;
        return agent->apply(a);
    }
    std::string message() { return agent->status().message; }
    int64_t nowSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(clock->now().wall).count(); }
    // Replaces the heartbeat answer; every later tick uses it until it is replaced again.
    void answerHeartbeat(std::function<std::string(const CentralCall&)> fn) {
        central->answers["heartbeat"] = [fn](const CentralCall& c) -> Result<std::string> { return fn(c); };
    }
    // Enrols, confirms the candidate and sees the link: a linked agent.
    void link() {
        // The confirm answer sets confirmed, and the heartbeat report's linked flag follows it, so
        // the link shows up only on the heartbeat after the confirm was sent.
        central->answers["confirm"] = [this](const CentralCall&) -> Result<std::string> {
            confirmed = true;
            return std::string("{}");
        };
        answerHeartbeat([this](const CentralCall& c) {
            return report(c, confirmed,
                          "\"candidate\":{\"person\":\"Ann\",\"group\":\"Venue\",\"nonce\":\"" + kNonce + "\"}");
        });
        // The first tick registers and sends a heartbeat, which brings the candidate whose nonce
        // the confirm must quote.
        ASSERT_FALSE(agent->tick({}));
        ASSERT_FALSE(act("confirm", kNonce));
        ASSERT_FALSE(agent->tick({}));  // confirm sent, report still unlinked
        ASSERT_FALSE(agent->tick({}));  // linked
        ASSERT_TRUE(agent->status().linked);
    }
};

TEST_F(AgentTest, EnrolsRegistersAndLinksThroughConfirmation) {
    start();
    answerHeartbeat([](const CentralCall& c) {
        return report(c, false, "\"candidate\":{\"person\":\"Ann\",\"group\":\"Venue\",\"nonce\":\"" + kNonce + "\"}");
    });
    ASSERT_FALSE(agent->tick({}));
    auto s = agent->status();
    EXPECT_EQ(s.message, "Waiting for account linking. Enter the code in your central account.");
    EXPECT_TRUE(isHex32(s.deviceID));
    EXPECT_TRUE(isHex32(s.claim));
    ASSERT_TRUE(s.candidate);
    EXPECT_EQ(s.candidate->person, "Ann");
    // The first tick makes exactly two calls, register then heartbeat.
    EXPECT_EQ(central->operations(), (std::vector<std::string>{"register", "heartbeat"}));

    // The register call carries the identity, without a bearer credential;
    // the heartbeat carries one, the consent and the software report.
    const CentralCall reg = central->calls[0];
    auto body = json::parse(reg.body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(reg.credential, "");
    EXPECT_EQ(body->root().get("schema").raw(), "1");
    EXPECT_EQ(body->root().get("name").str(), "pi-test");
    EXPECT_EQ(body->root().get("claim").str(), s.claim);
    EXPECT_EQ(body->root().get("hostKey").str(), sampleKey());
    const CentralCall hb = central->calls[1];
    EXPECT_TRUE(isHex64(hb.credential));
    // The heartbeat body is compared as exact text, which fixes the field order, the false consent
    // and the empty software fields.
    EXPECT_EQ(hb.body,
              "{\"schema\":1,\"id\":\"" + s.deviceID +
                  "\",\"maintenanceConsent\":false,\"software\":{\"state\":\"\",\"jobId\":\"\",\"release\":\"\","
                  "\"sourceCommit\":\"" +
                  sourceCommit() + "\"}}");

    // A nonce that is not the candidate's is refused, and the same refusal comes back on a second
    // try.
    EXPECT_TRUE(act("confirm", std::string(64, 'd')));
    Err wrong = act("confirm", std::string(64, 'd'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->message(), "Refresh and verify the current account before confirming");
    link();
    s = agent->status();
    EXPECT_EQ(s.message, "Connected to your central account.");
    EXPECT_EQ(s.person, "Ann");
    EXPECT_EQ(s.group, "Venue");
    // Once the agent is linked, the claim is cleared.
    EXPECT_EQ(s.claim, "");
    // Saved: a restart keeps the link.
    agent.reset();
    start();
    EXPECT_TRUE(agent->status().linked);
}

TEST_F(AgentTest, CentralStatusesBecomeMessages) {
    start();
    struct Case {
        int status;
        std::string message;
    } cases[] = {
        {401, "Device credentials were revoked. Use Repair enrollment."},
        {409, "The device link changed. Refresh or repair enrollment."},
        {429, "The central server is busy. Retrying automatically."},
        {500, "The central server refused the request. Check its configuration."},
    };
    // The scripted transport hands back the error text the real one makes
    // for a status; here the agent must pass it through unchanged and save
    // nothing from the failed exchange.
    for (const auto& c : cases) {
        // Registration fails every time, so the agent never gets past it, and nothing from the
        // failed exchanges may be saved.
        central->answers["register"] = [c](const CentralCall&) -> Result<std::string> { return Error(c.message); };
        Err e = agent->tick({});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), c.message);
    }
    // The saved identity still records registered false after all four failures; 16384 is the size
    // limit for the read.
    auto text = files::readFile(f.config.Directory + "/identity.json", 16384);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"registered\":false"), std::string::npos);
}

TEST_F(AgentTest, ReportChecks) {
    start();
    struct Case {
        std::function<std::string(const CentralCall&)> answer;
        std::string error;
    } cases[] = {
        {[](const CentralCall&) {
             // A report for another device id, missing the fields of a normal report, is invalid.
             return std::string("{\"id\":\"other\",\"linked\":false,\"epoch\":\"") + kEpoch + "\"}";
         },
         "Invalid device status"},
        {[](const CentralCall& c) { return report(c, false).replace(report(c, false).find(kEpoch), 64, "short"); },
         "Invalid device status"},
        {[](const CentralCall& c) {
             // The same grant listed twice makes the report invalid.
             std::string g = "{\"id\":\"" + kGrantId + "\",\"port\":30001,\"expires\":1,\"epoch\":\"" + kEpoch + "\"}";
             return report(c, false, "\"grants\":[" + g + "," + g + "]");
         },
         "Invalid device status"},
        {[](const CentralCall& c) {
             // A candidate whose nonce is not the expected form has its own error message.
             return report(c, false, "\"candidate\":{\"person\":\"A\",\"group\":\"B\",\"nonce\":\"x\"}");
         },
         "Invalid linking candidate"},
        {[](const CentralCall& c) { return report(c, false) + " {}"; }, "Invalid central server response"},
    };
    // Each case is a heartbeat answer the agent must reject with the paired message. The epoch cut
    // to "short" and the trailing "{}" show that epoch length and trailing data are checked.
    for (auto& c : cases) {
        answerHeartbeat(c.answer);
        Err e = agent->tick({});
        ASSERT_TRUE(e) << c.error;
        EXPECT_EQ(e->message(), c.error);
    }
}

TEST_F(AgentTest, LinkedDeviceLosingItsLinkAsksForRepair) {
    start();
    link();
    // A linked agent that gets a report saying unlinked asks for repair instead of enrolling
    // again.
    answerHeartbeat([](const CentralCall& c) { return report(c, false); });
    Err e = agent->tick({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "The approved link is missing. Repair enrollment.");
    // A linked report with a different epoch also asks for repair; the epoch must match the
    // approved link.
    answerHeartbeat([](const CentralCall& c) {
        std::string r = report(c, true);
        return r.replace(r.find(kEpoch), 64, std::string(64, '9'));
    });
    e = agent->tick({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "Ownership differs from this Pi's approved link. Repair enrollment.");
}

TEST_F(AgentTest, UpdateRequestsShownOnlyWhenValid) {
    start();
    link();
    // Builds a pending update that expires ahead seconds after the manual clock's current time.
    auto update = [this](int64_t ahead, std::string version) {
        return "\"pendingUpdate\":{\"id\":\"" + kJob + "\",\"release\":\"" + kRelease + "\",\"version\":\"" + version +
               "\",\"expires\":" + std::to_string(nowSeconds() + ahead) + ",\"state\":\"requested\"}";
    };
    struct Case {
        int64_t ahead;
        std::string version;
        bool shown;
    } cases[] = {{7200, "1.4.0", true},
                 {7201, "1.4.0", false},
                 {0, "1.4.0", false},
                 {60, "1.4.0-rc.1", true},
                 {60, "v1.4", false}};
    // The cases bound the expiry: 7200 s ahead is shown, 7201 and 0 are not. A prerelease version
    // is shown and a "v"-prefixed one is not. An invalid request is dropped quietly, since tick
    // still succeeds.
    for (const auto& c : cases) {
        answerHeartbeat([&](const CentralCall& call) { return report(call, true, update(c.ahead, c.version)); });
        ASSERT_FALSE(agent->tick({}));
        EXPECT_EQ(agent->status().pendingUpdate.has_value(), c.shown) << c.ahead << " " << c.version;
    }
}

// An approval that lands while a heartbeat is on its way must survive that
// heartbeat's (older) answer.
TEST_F(AgentTest, ApprovalIsNotUndoneByAHeartbeatInFlight) {
    start();
    link();
    std::string pending = "\"pendingUpdate\":{\"id\":\"" + kJob + "\",\"release\":\"" + kRelease +
                          "\",\"version\":\"1.4.0\",\"expires\":" + std::to_string(nowSeconds() + 600) +
                          ",\"state\":\"requested\"}";
    answerHeartbeat([&](const CentralCall& c) { return report(c, true, pending); });
    ASSERT_FALSE(agent->tick({}));
    ASSERT_EQ(agent->status().pendingUpdate->state, "requested");

    Action approve;
    approve.action = "approve-update";
    approve.jobId = kJob;
    approve.release = kRelease;
    bool approvedDuringHeartbeat = false;
    // The approval is applied from inside the central call, before this heartbeat's answer (still
    // "requested") is processed; that answer must not roll the state back.
    answerHeartbeat([&](const CentralCall& c) {
        if (!approvedDuringHeartbeat) {
            approvedDuringHeartbeat = true;
            EXPECT_FALSE(agent->apply(approve));
        }
        return report(c, true, pending);
    });
    ASSERT_FALSE(agent->tick({}));
    ASSERT_TRUE(approvedDuringHeartbeat);
    auto s = agent->status();
    ASSERT_TRUE(s.pendingUpdate);
    EXPECT_EQ(s.pendingUpdate->state, "approved");
    auto ops = central->operations();
    // The approval was also sent to the central service.
    EXPECT_NE(std::find(ops.begin(), ops.end(), "update-approval"), ops.end());

    // A decision about another job is refused.
    approve.jobId = std::string(64, '3');
    Err e = agent->apply(approve);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "Refresh the current update request before approving it");
}

TEST_F(AgentTest, MaintenanceNeedsLinkGatewayAndLoginPolicy) {
    start();
    // The same refusal covers every missing condition: no link, no gateway or no acceptable local
    // key.
    const std::string refused = "Connect a linked device, configure its SSH gateway, and enable local SSH keys first";
    Err e = act("maintenance-on");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), refused);
    link();
    // A key file holding only an RSA key does not satisfy the login policy, so maintenance stays
    // refused even after linking.
    writeFile(f.config.AuthorizedKeys, "ssh-rsa AAAA only-rsa\n");
    e = act("maintenance-on");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), refused);
    // A line with the sample key satisfies the policy, and maintenance can be turned on.
    writeFile(f.config.AuthorizedKeys, sampleKey() + " admin\n");
    ASSERT_FALSE(act("maintenance-on"));
    EXPECT_EQ(agent->status().maintenanceUntil, "2026-01-01T00:15:00Z");  // the manual clock starts at midnight
    ASSERT_FALSE(act("maintenance-off"));
    // Turning maintenance off resets the window end to the zero time value.
    EXPECT_EQ(agent->status().maintenanceUntil, "0001-01-01T00:00:00Z");
}

TEST_F(AgentTest, GrantLimits) {
    start();
    link();
    writeFile(f.config.AuthorizedKeys, sampleKey() + " admin\n");
    ASSERT_FALSE(act("maintenance-on"));
    ASSERT_FALSE(agent->tick({}));  // consent needs a connected agent before the exchange
    struct Case {
        int64_t port;
        int64_t ahead;
        std::string error;
    } cases[] = {
        {31000, 60, "Invalid SSH maintenance grant"},
        {29999, 60, "Invalid SSH maintenance grant"},
        {30999, 301, "Expired SSH maintenance grant"},
        {30999, 0, "Expired SSH maintenance grant"},
        {30999, 300, ""},
    };
    // Ports 31000 and 29999 are refused as invalid; expiries 301 s and 0 s ahead are refused as
    // expired. Port 30999 for 300 s is accepted and brings the tunnel up.
    for (const auto& c : cases) {
        answerHeartbeat([&](const CentralCall& call) {
            std::string g = "{\"id\":\"" + kGrantId + "\",\"port\":" + std::to_string(c.port) +
                            ",\"expires\":" + std::to_string(nowSeconds() + c.ahead) + ",\"epoch\":\"" + kEpoch + "\"}";
            return report(call, true, "\"grants\":[" + g + "]");
        });
        Err e = agent->tick({});
        EXPECT_EQ(e ? e->message() : "", c.error) << c.port << " " << c.ahead;
    }
    EXPECT_TRUE(agent->status().tunnel);
    // The accepted grant writes the gateway host key to known-hosts and a tunnel key that only its
    // owner can read or write (mode 0600).
    auto key = files::readFile(f.config.Directory + "/known-hosts", 4096);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, "central-gateway " + sampleKey() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((f.config.Directory + "/tunnel-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A heartbeat without a grant ends the tunnel.
    answerHeartbeat([](const CentralCall& c) { return report(c, true); });
    ASSERT_FALSE(agent->tick({}));
    EXPECT_FALSE(agent->status().tunnel);
}

// The tunnel lives no longer than the owner's window, the login policy and
// the owner generation, whatever the grant says.
TEST_F(AgentTest, SupervisionEndsTheTunnel) {
    start();
    link();
    struct Case {
        std::string name;
        std::function<void()> change;
        bool windowCleared;
    } cases[] = {
        {"window ends", [&] { clock->advance(std::chrono::minutes(15)); }, true},
        {"policy removed", [&] { writeFile(f.config.AuthorizedKeys, ""); }, true},
        {"owner recovered", [&] { writeFile(f.config.Generation, std::string(64, '7')); }, true},
    };
    // Each round restores the login policy, reopens maintenance, brings the tunnel up with a fresh
    // grant id, applies one change and runs supervise. All three changes end the tunnel and clear
    // the window.
    for (auto& c : cases) {
        writeFile(f.config.AuthorizedKeys, sampleKey() + " admin\n");
        ASSERT_FALSE(act("maintenance-on")) << c.name;
        answerHeartbeat([&](const CentralCall& call) {
            std::string g = "{\"id\":\"" + token(32) +
                            "\",\"port\":30500,\"expires\":" + std::to_string(nowSeconds() + 300) + ",\"epoch\":\"" +
                            kEpoch + "\"}";
            return report(call, true, "\"grants\":[" + g + "]");
        });
        ASSERT_FALSE(agent->tick({})) << c.name;
        ASSERT_TRUE(agent->status().tunnel) << c.name;
        c.change();
        agent->supervise();
        auto s = agent->status();
        EXPECT_FALSE(s.tunnel) << c.name;
        EXPECT_EQ(s.maintenanceUntil == "0001-01-01T00:00:00Z", c.windowCleared) << c.name;
    }
    // After the last round, in which the owner generation changed, the agent needs repair.
    EXPECT_TRUE(agent->status().needsRepair);
}

TEST_F(AgentTest, StartsDamagedFromAStateFileOthersCanRead) {
    start();
    agent.reset();
    // Making identity.json group-readable (0640) causes the next start to treat the identity as
    // damaged.
    ASSERT_EQ(::chmod((f.config.Directory + "/identity.json").c_str(), 0640), 0);
    start();
    auto s = agent->status();
    EXPECT_TRUE(s.needsRepair);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.message, "Remote identity is damaged. Use Repair enrollment to create a new link.");
    // Retry is refused while the identity is damaged; repair clears the device id and enables the
    // agent again.
    Err e = act("retry");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "Use Repair enrollment for a damaged identity");
    ASSERT_FALSE(act("repair"));
    s = agent->status();
    EXPECT_FALSE(s.needsRepair);
    EXPECT_EQ(s.deviceID, "");
    EXPECT_TRUE(s.enabled);
}

TEST_F(AgentTest, OwnerRecoveryDisablesAndRefusesActions) {
    start();
    link();
    agent.reset();
    // An owner generation changed before start disables remote access and drops the device id.
    writeFile(f.config.Generation, std::string(64, 'f'));
    start();
    auto s = agent->status();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.deviceID, "");
    EXPECT_EQ(s.message, "Remote access is off. Local control stays available.");

    // Changed again while running: the next check marks the agent damaged.
    writeFile(f.config.Generation, std::string(64, '0'));
    // Every action, known or not, is refused with the same message, and that check marks the agent
    // as needing repair.
    for (std::string action : {"retry", "configure", "disable", "maintenance-off", "bogus"}) {
        Err e = act(action);
        ASSERT_TRUE(e) << action;
        EXPECT_EQ(e->message(), "Owner identity changed; restart the connector first") << action;
    }
    s = agent->status();
    EXPECT_TRUE(s.needsRepair);
    EXPECT_EQ(s.message, "Owner identity changed. Restart the connector and repair enrollment.");
}

TEST_F(AgentTest, StartRefusals) {
    struct Case {
        std::function<void(Files&)> setup;
        std::string error;
    } cases[] = {
        {[](Files& x) { x.config.TestSSHPort = 2222, x.config.Development = false; },
         "Alternate SSH targets require explicit loopback development"},
        {[](Files& x) { x.config.TestSSHPort = 1023; }, "Alternate SSH targets require explicit loopback development"},
        {[](Files& x) { (void)::chmod(x.config.Directory.c_str(), 0750); }, "Remote state must be a private directory"},
        {[](Files& x) { writeFile(x.config.Defaults, "{\"origin\":\"x\",\"more\":1}"); },
         "Invalid image remote defaults"},
        {[](Files& x) { writeFile(x.config.Defaults, "{} {}"); }, "Invalid image remote defaults"},
        {[](Files& x) { writeFile(x.config.Generation, "not-hex"); }, "Owner generation unavailable"},
    };
    // Each case starts from fresh files with one change: an alternate SSH port without loopback
    // development, a state directory others can read, defaults with an extra field or two
    // documents, or a generation that is not hex.
    for (auto& c : cases) {
        Files x;
        c.setup(x);
        auto a = Agent::New(x.config, clock, std::make_unique<ScriptedCentral>());
        ASSERT_FALSE(a.ok()) << c.error;
        EXPECT_EQ(a.error().message(), c.error);
        // A refusal after the lock releases it again.
        auto lock = lockState(x.config.Directory);
        // When the lock can be taken, its descriptor is closed again so the next case starts
        // clean.
        if (lock.ok()) ::close(*lock);
    }
}

// An action of exactly n bytes.
std::string padded(size_t n) {
    std::string head = "{\"action\":\"retry\",\"nonce\":\"", tail = "\"}";
    // n must be at least the head plus tail length. padded(4096) gives a 4096-byte retry action
    // whose nonce is filled with 'n'.
    return head + std::string(n - head.size() - tail.size(), 'n') + tail;
}

TEST_F(AgentTest, ControlSocketRequests) {
    start();
    struct Case {
        std::string method, path, type, body;
        int status;
        std::string text;
    } cases[] = {
        {"GET", "/status", "", "", 200, ""},
        {"GET", "/other", "", "", 404, "404 page not found\n"},
        {"PUT", "/status", "", "", 405, "GET or POST required\n"},
        {"POST", "/status", "text/plain", "{}", 415, "JSON required\n"},
        {"POST", "/status", "application/json", "{\"action\":\"retry\",\"x\":1}", 400, "Invalid remote request\n"},
        {"POST", "/status", "application/json", "{\"action\":\"retry\"} {}", 400, "Invalid remote request\n"},
        {"POST", "/status", "application/json", padded(4097), 400, "Invalid remote request\n"},
        {"POST", "/status", "application/json", padded(4096), 200, ""},
        {"POST", "/status", "application/json", "{\"action\":\"nothing\"}", 409, "Unknown remote action\n"},
        {"POST", "/status", "application/json", "{\"action\":\"disable\"}", 200, ""},
    };
    // Every answer must carry Cache-Control no-store. The 4096 and 4097 cases put the body limit
    // at 4096 bytes; extra fields and a second document are refused as invalid.
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!c.type.empty()) h.push_back({"Content-Type", c.type});
        // An empty body string means the request has no body at all.
        auto req = support::makeRequest(c.method, c.path, h, c.body.empty() ? std::nullopt : std::optional(c.body));
        support::RecordingResponseWriter w;
        agent->serveHTTP(w, req);
        EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
        if (!c.text.empty()) {
            EXPECT_EQ(w.body(), c.text);
        }
        if (c.status == 200) {
            // A 200 answer is the status JSON, beginning with pendingUpdate and then endpoint.
            EXPECT_EQ(w.body().rfind("{\"pendingUpdate\":null,\"endpoint\":{", 0), 0u) << w.body();
        }
    }
    // The final disable case turned the agent off.
    EXPECT_FALSE(agent->status().enabled);
}

}  // namespace
}  // namespace remotetest
