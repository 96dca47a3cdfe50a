#include "remoteaccess/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "remoteaccess/tunnel.hpp"

namespace lumivar::remoteaccess {

namespace {

constexpr const char* kOwnerChanged = "Owner identity changed. Restart the connector and repair enrollment.";
constexpr const char* kStorageFailed = "Remote storage unavailable. Repair storage before retrying.";

// The file's trimmed content when it names a generation, else empty.
std::string readGeneration(const std::string& path) {
    auto text = files::readFile(path, 4096);
    if (!text.ok()) return {};
    std::string g(text::trimSpace(*text));
    return isHex64(g) ? g : std::string();
}

// "identity.json" is trusted only as a small private regular file.
Result<SavedState> readStateFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid() || st.st_size > 16384)
        return Error("remote state file refused");
    auto text = files::readFile(path, 16384);
    if (!text.ok()) return text.error();
    return decodeState(*text);
}

std::string formatTime(Duration wall) {
    if (wall.count() == 0) return "0001-01-01T00:00:00Z";
    return log::formatRFC3339(wall);
}

}  // namespace

Agent::Agent(Config config, std::shared_ptr<const Clock> clock, std::unique_ptr<CentralTransport> transport)
    : config_(std::move(config)), clock_(std::move(clock)), transport_(std::move(transport)) {}

Agent::~Agent() { close(); }

Result<std::unique_ptr<Agent>> Agent::New(const Config& config, std::shared_ptr<const Clock> clock,
                                          std::unique_ptr<CentralTransport> transport) {
    if (config.TestSSHPort != 0 && !(config.Development && config.TestSSHPort >= 1024 && config.TestSSHPort <= 65535))
        return Error("Alternate SSH targets require explicit loopback development");
    auto fd = lockState(config.Directory);
    if (!fd.ok()) return fd.error();
    if (!transport) transport = newCentralTransport(config.Development);
    std::unique_ptr<Agent> agent(new Agent(config, std::move(clock), std::move(transport)));
    agent->lockFd_ = *fd;  // released by close(), also when loading fails below
    if (auto e = agent->load()) return *e;
    return agent;
}

Err Agent::load() {
    auto defaults = loadDefaults(config_.Defaults, config_.Development);
    if (!defaults.ok()) return Error("Invalid image remote defaults");
    std::string generation = readGeneration(config_.Generation);
    if (generation.empty()) return Error("Owner generation unavailable");

    std::lock_guard<std::mutex> l(mu_);
    saved_ = SavedState{1, generation, *defaults, !defaults->origin.empty(), std::nullopt};
    const std::string path = files::joinPath(config_.Directory, "identity.json");
    auto kind = files::fileKind(path);
    if (!kind.ok()) return kind.error();
    if (*kind == files::FileKind::Missing) return saveLocked();

    auto state = readStateFile(path);
    if (state.ok() && state->schema == 1 && !validateEndpoint(state->endpoint, config_.Development) &&
        validIdentity(state->identity)) {
        saved_ = *state;
    } else if (!state.ok() && state.error().sysErrno() != 0) {
        return state.error();
    } else {
        saved_.enabled = false;
        damaged_ = true;
        message_ = "Remote identity is damaged. Use Repair enrollment to create a new link.";
        return {};
    }
    if (saved_.generation != generation) {
        saved_.generation = generation;
        saved_.enabled = false;
        saved_.identity.reset();
        message_ = "Owner recovery disabled remote access. Repair enrollment to link again.";
        return saveLocked();
    }
    return {};
}

Err Agent::saveLocked() {
    Err e = atomicWrite(files::joinPath(config_.Directory, "identity.json"), encodeState(saved_));
    if (!e) return {};
    stopTunnelLocked();
    storageFailed_ = true;
    message_ = kStorageFailed;
    return e;
}

bool Agent::ownerGenerationLocked() {
    std::string g = readGeneration(config_.Generation);
    if (!g.empty() && g == saved_.generation) return true;
    stopTunnelLocked();
    maintenanceUntil_ = Instant{};
    connected_ = false;
    damaged_ = true;
    message_ = kOwnerChanged;
    return false;
}

bool Agent::sshAllowed() const {
    auto text = files::readFile(config_.AuthorizedKeys, 16383);
    return text.ok() && !text->empty() && text->find("ssh-ed25519 ") != std::string::npos;
}

Status Agent::status() {
    std::lock_guard<std::mutex> l(mu_);
    return statusLocked();
}

Status Agent::statusLocked() const {
    Status s;
    const auto& id = saved_.identity;
    bool linked = id && !id->epoch.empty();
    if (connected_ && saved_.enabled && validUpdate(pendingUpdate_, clock_->now())) s.pendingUpdate = pendingUpdate_;
    s.endpoint = saved_.endpoint;
    s.enabled = saved_.enabled;
    s.deviceID = id ? id->id : "";
    s.linked = linked;
    bool showClaim = id && !linked && saved_.enabled && id->registered && !id->retry;
    if (showClaim) {
        s.claim = id->claim;
        s.candidate = candidate_;
    }
    if (linked) {
        s.person = id->person;
        s.group = id->group;
    }
    s.message = message_;
    if (!saved_.enabled && !damaged_ && !storageFailed_)
        s.message = "Remote access is off. Local control stays available.";
    s.lastContact = formatTime(lastContact_.isZero() ? Duration{0} : lastContact_.wall);
    s.maintenanceUntil = formatTime(maintenanceUntil_.isZero() ? Duration{0} : maintenanceUntil_.wall);
    s.tunnel = tunnel_ != nullptr;
    s.needsRepair = damaged_ || storageFailed_;
    return s;
}

void Agent::close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    ++version_;
    stopTunnelLocked();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    if (transport_) transport_->closeIdle();
}

void Agent::wake() {
    {
        std::lock_guard<std::mutex> l(wakeMu_);
        wakePending_ = true;
    }
    wakeCv_.notify_all();
}

}  // namespace lumivar::remoteaccess
