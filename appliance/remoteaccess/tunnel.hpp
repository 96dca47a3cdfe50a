// The maintenance tunnel: the system's ssh client run as a child process that
// forwards a port on the central gateway back to the device's SSH server.
// At most one runs per agent; the agent's mutex guards it. Stopping kills the
// child's process group and reaps it, waiting at most about a second.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "remoteaccess/decode.hpp"

namespace lumivar::remoteaccess {

std::vector<std::string> tunnelArguments(const std::string& gatewayHost, int gatewayPort, const std::string& keyPath,
                                         const std::string& knownHostsPath, int targetPort, const Grant& grant);

class Tunnel {
public:
    // Starts program with args, standard streams on /dev/null and the fixed
    // tool environment.
    static Result<std::unique_ptr<Tunnel>> start(const std::string& program, const std::vector<std::string>& args,
                                                 std::string id, Instant deadline);
    ~Tunnel();
    const std::string& id() const { return id_; }
    Instant deadline() const { return deadline_; }
    bool exited();
    void stop();

private:
    Tunnel(pid_t pid, std::string id, Instant deadline) : pid_(pid), id_(std::move(id)), deadline_(deadline) {}
    pid_t pid_;
    bool reaped_ = false;
    std::string id_;
    Instant deadline_;
};

}  // namespace lumivar::remoteaccess
