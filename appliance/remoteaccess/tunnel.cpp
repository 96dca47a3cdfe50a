/*
 * Runs the SSH maintenance tunnel. tunnelArguments builds a fixed ssh command line that ignores
 * any config file and asks the gateway to forward one of its loopback ports to the device's SSH
 * port. Tunnel::start spawns that command in a new process group, and the Tunnel owns the child
 * until it is reaped. Agent::applyGrantLocked checks a grant against the saved identity and a
 * per-grant deadline, writes the private key and the gateway host key to files, and replaces any
 * running tunnel with one for the new grant.
 */
#include "remoteaccess/tunnel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/files.hpp"
#include "remoteaccess/agent.hpp"

namespace lumivar::remoteaccess {

std::vector<std::string> tunnelArguments(const std::string& gatewayHost, int gatewayPort, const std::string& keyPath,
                                         const std::string& knownHostsPath, int targetPort, const Grant& grant) {
    // -F /dev/null keeps any ssh config file out and -N runs no remote command. The login name is
    // "device_" followed by the grant id.
    std::vector<std::string> a{"-F", "/dev/null",         "-N", "-i", keyPath, "-p", std::to_string(gatewayPort),
                               "-l", "device_" + grant.id};
    // HostKeyAlias must match the "central-gateway" name that applyGrantLocked writes into the
    // known-hosts file, or strict host key checking fails. The keepalive settings end the session
    // after two unanswered 5-second probes.
    const std::string options[] = {"BatchMode=yes",
                                   "IdentitiesOnly=yes",
                                   "IdentityAgent=none",
                                   "ForwardAgent=no",
                                   "StrictHostKeyChecking=yes",
                                   "HostKeyAlias=central-gateway",
                                   "UserKnownHostsFile=" + knownHostsPath,
                                   "GlobalKnownHostsFile=/dev/null",
                                   "ExitOnForwardFailure=yes",
                                   "ConnectTimeout=5",
                                   "ServerAliveInterval=5",
                                   "ServerAliveCountMax=2"};
    for (const std::string& o : options) {
        a.push_back("-o");
        a.push_back(o);
    }
    a.push_back("-R");
    a.push_back("127.0.0.1:" + std::to_string(grant.port) + ":127.0.0.1:" + std::to_string(targetPort));
    a.push_back(gatewayHost);
    return a;
}

Result<std::unique_ptr<Tunnel>> Tunnel::start(const std::string& program, const std::vector<std::string>& args,
                                              std::string id, Instant deadline) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default dispositions keep the child from inheriting signals the parent
    // blocks or ignores.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Process group 0 makes the child lead a new group whose id is its own pid. That is what lets
    // stop kill -pid_ and reach ssh and anything ssh starts.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // argv[0] is the program path itself, followed by args.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : toolEnvironment()) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // A failed spawn leaves no child to reap, so no Tunnel is created.
    if (rc != 0) return Error("Cannot start the SSH connector");
    return std::unique_ptr<Tunnel>(new Tunnel(pid, std::move(id), deadline));
}

Tunnel::~Tunnel() { stop(); }

bool Tunnel::exited() {
    if (reaped_) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Once the child is reaped,
    // reaped_ stays true and the pid is never waited on again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

void Tunnel::stop() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    // The loop makes at most 200 polls of 5 ms, about one second. If the child has not exited by
    // then, stop returns with it unreaped, and a later exited or stop call can still reap it.
    for (int i = 0; i < 200 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Resetting destroys the Tunnel, and its destructor stops and reaps the child.
void Agent::stopTunnelLocked() { tunnel_.reset(); }

Err Agent::applyGrantLocked(const Grant& g, Instant now) {
    const auto& id = saved_.identity;
    // The port must lie in 30000 to 30999, and the grant's epoch must equal the saved identity's.
    // Any failure also stops a running tunnel.
    if (!isHex64(g.id) || g.port < 30000 || g.port > 30999 || !id || g.epoch != id->epoch) {
        stopTunnelLocked();
        return Error("Invalid SSH maintenance grant");
    }
    int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.wall).count();
    int64_t remaining = g.expires - nowSec;
    // Example: expires 120 s after now gives remaining 120 and passes. An expiry 301 s ahead, or
    // one already past, is refused and the tunnel is stopped.
    if (!(remaining > 0 && remaining <= 300)) {
        stopTunnelLocked();
        return Error("Expired SSH maintenance grant");
    }
    // The deadline is fixed the first time a grant id is seen, so later applications of the same
    // grant cannot extend it. Nothing here removes entries, hence the 512 cap.
    auto known = deadlines_.find(g.id);
    if (known == deadlines_.end()) {
        if (deadlines_.size() >= 512) return Error("Restart the connector before requesting more maintenance grants");
        known = deadlines_.emplace(g.id, now + std::chrono::seconds(remaining)).first;
    }
    // A known grant past its deadline stops the tunnel but is not an error.
    if (now >= known->second) {
        stopTunnelLocked();
        return {};
    }
    // Reapplying the grant that is already running keeps the existing child instead of restarting
    // ssh.
    if (tunnel_ && tunnel_->id() == g.id) return {};
    stopTunnelLocked();
    if (saved_.endpoint.gateway.empty())
        return Error("Add the SSH gateway and trusted host key in Remote access settings");
    auto key = publicKey(saved_.endpoint.gatewayKey);
    if (!key.ok()) return key.error();
    const std::string keyPath = files::joinPath(config_.Directory, "tunnel-key");
    const std::string knownPath = files::joinPath(config_.Directory, "known-hosts");
    // The key file and the known-hosts line are rewritten each time a new tunnel starts, so they
    // always match the current identity and gateway key.
    if (auto e = atomicWrite(keyPath, id->privateKey)) return e;
    if (auto e = atomicWrite(knownPath, "central-gateway " + *key + "\n")) return e;
    std::string host;
    int port = 0;
    if (!splitGateway(saved_.endpoint.gateway, host, port)) return Error("Use an SSH gateway hostname and port");
    // The tunnel ends at the grant's deadline or at the end of the maintenance window, whichever
    // comes first.
    Instant deadline = std::min(known->second, maintenanceUntil_);
    int target = (config_.Development && config_.TestSSHPort != 0) ? int(config_.TestSSHPort) : 22;
    auto t = Tunnel::start(kSsh, tunnelArguments(host, port, keyPath, knownPath, target, g), g.id, deadline);
    if (!t.ok()) return t.error();
    tunnel_ = std::move(*t);
    return {};
}

}  // namespace lumivar::remoteaccess
