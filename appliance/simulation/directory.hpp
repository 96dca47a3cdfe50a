// The loopback simulation's throw-away directory: where it may lie, what it
// may hold, and the lock that keeps one simulation per directory.
//
// The directory must sit directly or further down inside the system's
// temporary folder, be a real directory of the effective user with no
// permission for group or others, carry the marker file that only a
// simulation writes (so a real appliance's data directory is never used),
// and contain no symbolic link where the simulation's files belong. A new
// directory gets the marker and a device ID, each created once and
// crash-safely. The returned lock is held until the object goes away.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace lumivar::simulation {

inline constexpr std::string_view kSimulationMarker = "lumivar-loopback-only-v1\n";

// An exclusive advisory lock on "<directory>/simulation.lock"; released when
// destroyed.
class SimulationDirectoryLock {
public:
    SimulationDirectoryLock() = default;
    explicit SimulationDirectoryLock(int fd) : fd_(fd) {}
    SimulationDirectoryLock(SimulationDirectoryLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SimulationDirectoryLock& operator=(SimulationDirectoryLock&& o) noexcept;
    SimulationDirectoryLock(const SimulationDirectoryLock&) = delete;
    SimulationDirectoryLock& operator=(const SimulationDirectoryLock&) = delete;
    ~SimulationDirectoryLock();

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The temporary folder: TMPDIR, or "/tmp" when it is empty. Read once per
// call from the environment as the process started with it.
std::string systemTemporaryDirectory();

// Checks (and on first use creates) the simulation directory and takes its
// lock. temporaryDirectory is the folder it must lie in (normally
// systemTemporaryDirectory()). The refusals, in order of the checks:
//   "simulation state must be inside the system temporary directory"
//   "simulation directory must be a private real directory"
//   "simulation state must not contain symlinks: <name>"
//   "invalid lighting directory"
//   "refusing existing appliance/non-test state"
//   "simulation state already owned"
// and the operating system's own texts for other failures.
Result<SimulationDirectoryLock> prepareSimulationDirectory(const std::string& directory,
                                                           const std::string& temporaryDirectory);

// The website's address: a numeric IPv4 loopback address and an explicit port
// of at least 1024, else "simulation requires numeric IPv4 loopback website
// bind and explicit port >=1024".
Err validateSimulationListen(std::string_view address);

}  // namespace lumivar::simulation
