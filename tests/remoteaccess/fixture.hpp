// A connector's files in a temporary folder (private state directory,
// defaults, owner generation, host key, login policy, update receipts) and
// a scripted central service that answers the agent's calls in memory.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "remoteaccess/agent.hpp"
#include "support/temp_dir.hpp"

namespace remotetest {

using namespace lumivar;
using namespace lumivar::remoteaccess;

inline const std::string kGeneration(64, 'a');
inline const std::string kEpoch(64, 'e');
inline const std::string kNonce(64, 'c');
inline const std::string kGrantId(64, 'b');
inline const std::string kJob(64, '1');
inline const std::string kRelease(64, '2');

// A valid Ed25519 key line (the blob of 32 zero key bytes).
inline std::string sampleKey() {
    return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
}

inline void writeFile(const std::string& path, const std::string& text, unsigned mode = 0600) {
    ASSERT_FALSE(files::writeFileTruncate(path, text, mode));
}

struct Files {
    support::TempDir tmp;
    Config config;
    Files() {
        config.Directory = tmp.file("state");
        config.Socket = tmp.file("run/owner.sock");
        config.Defaults = tmp.file("defaults.json");
        config.Generation = tmp.file("generation");
        config.HostKey = tmp.file("host.pub");
        config.AuthorizedKeys = tmp.file("authorized");
        config.Name = "pi-test";
        config.UpdateDirectory = tmp.file("update");
        config.Development = true;
        EXPECT_FALSE(files::mkdirAll(config.Directory, 0700));
        EXPECT_FALSE(files::mkdirAll(tmp.file("run"), 0750));
        EXPECT_FALSE(files::mkdirAll(config.UpdateDirectory, 0755));
        writeFile(config.Defaults, "{\"origin\":\"http://127.0.0.1:9\",\"gateway\":\"127.0.0.1:9\",\"gatewayKey\":\"" +
                                       sampleKey() + "\"}");
        writeFile(config.Generation, kGeneration + "\n");
        writeFile(config.HostKey, sampleKey() + " root@pi\n");
    }
};

// Answers calls from a script: by operation, a function returning the body
// or an error. Every call is recorded.
class ScriptedCentral final : public CentralTransport {
public:
    using Answer = std::function<Result<std::string>(const CentralCall&)>;
    std::map<std::string, Answer> answers;
    std::vector<CentralCall> calls;
    std::mutex mu;

    Result<std::string> call(const CentralCall& c, std::stop_token) override {
        Answer a;
        {
            std::lock_guard<std::mutex> l(mu);
            calls.push_back(c);
            auto it = answers.find(c.operation);
            if (it == answers.end()) return std::string("{}");
            a = it->second;
        }
        return a(c);
    }
    std::vector<std::string> operations() {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> ops;
        for (const auto& c : calls) ops.push_back(c.operation);
        return ops;
    }
};

// The `id` the agent sends in a call's body.
inline std::string bodyId(const CentralCall& c) {
    auto doc = json::parse(c.body);
    return doc.ok() ? doc->root().get("id").str() : "";
}

// A heartbeat report for the calling device.
inline std::string report(const CentralCall& c, bool linked, const std::string& extra = "") {
    std::string r =
        "{\"id\":\"" + bodyId(c) + "\",\"linked\":" + (linked ? "true" : "false") + ",\"epoch\":\"" + kEpoch + "\"";
    if (!extra.empty()) r += "," + extra;
    return r + "}";
}

}  // namespace remotetest
