// The device status: the read-only report behind "/api/status", built afresh
// from operating-system files, the bootstrap state of the lighting state
// service and the service manager, plus the automatic setup checklist derived
// from it. Nothing here fails: a missing or malformed source leaves its field
// at the default. Requests that arrive while a collection runs share it
// (statusCollector), so the service manager runs at most once at a time
// however many status and health probes come in.
#pragma once

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/fsstat.hpp"
#include "platform/ip.hpp"

namespace lumivar::server {

struct networkLink {
    std::string name;
    std::string state;  // the kernel's operational state ("up", "down", ...)
    uint64_t receivedBytes = 0;
    uint64_t transmittedBytes = 0;
    bool operator==(const networkLink&) const = default;
};

struct networkAddress {
    std::string interface;
    std::string address;  // "192.168.1.20/24"
    bool operator==(const networkAddress&) const = default;
};

struct bootstrapState {
    std::string deviceId;  // omitted when empty
    std::string stage;
    bool outputEnabled = false;
    bool ready = false;
    std::string code;  // omitted when empty
    std::string serviceState;
    bool operator==(const bootstrapState&) const = default;
};

struct setupCheck {
    std::string id;
    std::string title;
    bool ready = false;
    std::string detail;
};

struct setupProgress {
    bool ready = false;
    std::vector<setupCheck> checks;
};

// Service unit name -> "unknown", "not-installed", "active", "inactive",
// "activating", "deactivating" or "failed".
using serviceStates = std::map<std::string, std::string>;

struct deviceStatus {
    bool hasDeskLogo = false;
    bool hasDeskIcon = false;
    std::string engineMode;
    std::vector<networkLink> links;
    std::string networkObservation = "interfaces";
    serviceStates services;
    setupProgress setup;
    bool developmentPreview = false;
    std::string requestId;
    Duration observedAt{0};  // wall-clock time since the Unix epoch
    std::string displayName = "Lumivar";
    std::string hostname;
    std::string model = "Not reported";
    std::string architecture;
    std::string os;
    std::optional<double> osUptimeSeconds;
    std::optional<uint64_t> memoryTotalBytes;
    std::optional<uint64_t> memoryAvailableBytes;
    std::optional<uint64_t> storageTotalBytes;
    std::optional<uint64_t> storageAvailableBytes;
    std::optional<uint64_t> factoryRootSizeBytes;
    std::vector<networkAddress> addresses;
    bootstrapState bootstrap;
    bool pairingImplemented = false;
    bool lightingEngineImplemented = false;
    bool configurationReadOnly = true;
};

// Where the status comes from. The defaults name the real system; tests
// point every path at a fixture tree and replace the functions.
struct statusSources {
    std::string deviceTreeModel = "/proc/device-tree/model";
    std::string uptime = "/proc/uptime";
    std::string meminfo = "/proc/meminfo";
    std::string storageRoot = "/";
    std::string factoryRootSize = "/etc/lumivar/factory-root-size-bytes";
    std::string netClass = "/sys/class/net";
    std::string serviceManager = "/usr/bin/systemctl";
    Duration serviceManagerLimit = std::chrono::seconds(1);

    std::function<std::string()> hostName;
    // The value of an environment variable, or none.
    std::function<std::optional<std::string>(const std::string&)> environment;
    std::function<Result<std::vector<net::ConfiguredAddress>>()> interfaceAddresses;
    std::function<Result<files::FileSystemUsage>(const std::string&)> fileSystemUsage;
    std::shared_ptr<const Clock> clock;
};

// The real system's sources.
statusSources systemStatusSources();

inline constexpr const char* kLumivarService = "lumivar.service";
inline constexpr const char* kSshService = "ssh.service";
inline constexpr const char* kAvahiService = "avahi-daemon.service";

deviceStatus collectStatus(const std::string& dataDir, const std::string& brandingPath, const std::string& requestId,
                           const statusSources& sources);
deviceStatus collectStatus(const std::string& dataDir, const std::string& brandingPath, const std::string& requestId);

// One collection at a time for one data directory and branding file: a
// request that finds a collection in flight waits for it and takes its
// result, with its own request ID, instead of starting another. Nothing is
// kept once a collection has ended; the next request collects afresh.
class statusCollector {
public:
    statusCollector(std::string dataDir, std::string brandingPath, statusSources sources);
    statusCollector(const statusCollector&) = delete;
    statusCollector& operator=(const statusCollector&) = delete;

    deviceStatus collect(const std::string& requestId);

    // How many requests are waiting for the collection in flight.
    size_t waiting() const;

private:
    struct flight {
        bool done = false;
        bool failed = false;
        deviceStatus result;
        size_t waiting = 0;
    };
    const std::string dataDir_;
    const std::string brandingPath_;
    const statusSources sources_;
    mutable std::mutex mu_;
    std::condition_variable finished_;
    std::shared_ptr<flight> inFlight_;
};

bootstrapState readBootstrap(const std::string& dataDir);

serviceStates applianceServiceStates(const std::string& serviceManager, Duration limit);
// The service manager's "show" output for the three units, read into states.
serviceStates parseServiceStates(const std::string& output);

setupProgress automaticSetup(const deviceStatus& status);

std::optional<uint64_t> readFactoryRootSize(const std::string& path);

std::vector<networkLink> readNetworkLinks(const std::string& root);

// The display name of the branding file, when it names one.
std::optional<std::string> readBrandingDisplayName(const std::string& path);

// The report as one compact JSON object (no line end).
std::string deviceStatusJSON(const deviceStatus& status);

// The processor architecture and operating system this program was built
// for, in their short lower-case forms ("amd64", "arm64"; "linux", "darwin").
const char* buildArchitecture();
const char* buildOS();

}  // namespace lumivar::server
