/*
 * Resolves, creates, vets and locks the simulation's directory, and checks the address its website
 * may bind. prepareSimulationDirectory runs every step in order and stops at the first error. It
 * resolves the parent so it lies under the resolved temporary folder. It creates the directory
 * with mode 0700 or reuses it, and requires a directory of the effective user with no group or
 * other bits. It writes the marker only into a directory it just made, refuses symlinks among the
 * state names, and requires the marker's exact text. Only then does it take the non-blocking flock
 * and write the device ID.
 */
#include "simulation/directory.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/files.hpp"
#include "platform/ip.hpp"
#include "platform/random.hpp"

namespace lumivar::simulation {

namespace {

constexpr const char* kOutsideTemp = "simulation state must be inside the system temporary directory";
constexpr const char* kNotPrivate = "simulation directory must be a private real directory";

// The names the simulation and its store use inside the directory.
constexpr std::array<const char*, 9> kStateNames = {
    "loopback-test-only",   "device-id",           "simulation.lock",          "status.json",          "lighting",
    "lighting/control-key", "lighting/state.json", "lighting/desk-brand.json", "lighting/control.sock"};

// Resolves every symlink, "." and ".." in path. A path that does not exist fails with realpath's
// errno, and the caller reports that as the outside-temp refusal.
Result<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return Error::fromErrno("realpath " + path, errno);
    return std::string(buffer);
}

Result<std::string> absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return Error::fromErrno("getcwd", errno);
    return files::joinPath(buffer, path);
}

// The directory with its last component only (no trailing slashes).
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Compares whole components: with folder "/tmp", both "/tmp" and "/tmp/a" are inside, but "/tmpx"
// is not, because the prefix compared is "/tmp/". Folder "/" already ends in a slash, so it
// contains every absolute path.
bool inside(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    std::string prefix = folder == "/" ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// A new directory gets the marker first, then its device ID, each written
// once and crash-safely.
Err fillNewDirectory(const std::string& dir) {
    if (Err err = files::createOnceDurable(files::joinPath(dir, "loopback-test-only"), kSimulationMarker, 0600, {}))
        return err;
    return {};
}

// A new random value is drawn on each call. If device-id already exists, createOnceDurable fails
// with EEXIST, which counts as success, so the first identity written is kept.
Err ensureDeviceID(const std::string& dir) {
    auto id = randomHex(16);
    if (!id) return id.error();
    Err err = files::createOnceDurable(files::joinPath(dir, "device-id"), *id, 0600, {});
    if (err && err->sysErrno() == EEXIST) return {};
    return err;
}

Err checkPrivateDirectory(const std::string& dir) {
    struct stat st {};
    // lstat does not follow a symlink at dir, so a symlink fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) return Error::fromErrno("lstat " + dir, errno);
    // Owned by the effective user too: in a shared temporary folder another
    // user could have made the directory beforehand and know what is in it.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return Error(kNotPrivate);
    return {};
}

// Each known name may be missing, but any that exists must not be a symlink itself. "lighting"
// comes before the names inside it, so a bad lighting entry is refused before its contents are
// looked at.
Err checkStateNames(const std::string& dir) {
    for (const char* name : kStateNames) {
        auto kind = files::fileKind(files::joinPath(dir, name));
        if (!kind) return kind.error();
        if (*kind == files::FileKind::Missing) continue;
        struct stat st {};
        std::string path = files::joinPath(dir, name);
        if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat " + path, errno);
        if (S_ISLNK(st.st_mode)) return Error("simulation state must not contain symlinks: " + std::string(name));
        if (std::string_view(name) == "lighting" && *kind != files::FileKind::Directory)
            return Error("invalid lighting directory");
    }
    return {};
}

Result<SimulationDirectoryLock> lockDirectory(const std::string& dir) {
    std::string path = files::joinPath(dir, "simulation.lock");
    // O_NOFOLLOW refuses a symlink at the lock path. O_CREAT makes the file with owner-only
    // permissions on first use.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::fromErrno("open " + path, errno);
    // The descriptor is wrapped before flock, so each error return below closes it.
    SimulationDirectoryLock lock(fd);
    // LOCK_NB makes a second simulation on the same directory fail at once instead of waiting. The
    // lock lasts as long as the descriptor stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Error("simulation state already owned");
        return Error::fromErrno("flock " + path, errno);
    }
    return lock;
}

}  // namespace

SimulationDirectoryLock& SimulationDirectoryLock::operator=(SimulationDirectoryLock&& o) noexcept {
    if (this != &o) {
        // The descriptor this object already holds is closed first, which drops the lock it stood
        // for. Then o is emptied so only one destructor closes the new one.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

SimulationDirectoryLock::~SimulationDirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string systemTemporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

Result<SimulationDirectoryLock> prepareSimulationDirectory(const std::string& directory,
                                                           const std::string& temporaryDirectory) {
    // Trailing slashes are removed first, so the last component of "/tmp/sim/" is "sim" and not an
    // empty name.
    auto absolute = absolutePath(withoutTrailingSlashes(directory));
    if (!absolute) return absolute.error();
    // Only the parent is resolved. The last component is kept as given, so a symlink there reaches
    // checkPrivateDirectory and is refused instead of followed.
    auto parent = realPath(files::parentDirectory(*absolute));
    auto temp = realPath(temporaryDirectory);
    if (!parent || !temp || !inside(*parent, *temp)) return Error(kOutsideTemp);
    std::string base = absolute->substr(absolute->rfind('/') + 1);
    // "." or ".." would name the checked parent or something above it. A path of "/" leaves an
    // empty base.
    if (base.empty() || base == "." || base == "..") return Error(kOutsideTemp);
    const std::string dir = files::joinPath(*parent, base);

    // EEXIST means the directory is reused and gets the same checks, but only a directory created
    // here gets the marker written.
    bool created = ::mkdir(dir.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return Error::fromErrno("mkdir " + dir, errno);
    if (Err err = checkPrivateDirectory(dir)) return *err;
    if (created)
        if (Err err = fillNewDirectory(dir)) return *err;
    if (Err err = checkStateNames(dir)) return *err;
    // Reading up to one byte more than the marker means a file longer than the marker cannot
    // compare equal to it.
    auto marker = files::readFile(files::joinPath(dir, "loopback-test-only"), kSimulationMarker.size() + 1);
    if (!marker || *marker != kSimulationMarker) return Error("refusing existing appliance/non-test state");
    auto lock = lockDirectory(dir);
    if (!lock) return lock.error();
    // Under the lock: a directory whose first start stopped between the
    // marker and the identity gets its identity now.
    if (Err err = ensureDeviceID(dir)) return *err;
    return lock;
}

Err validateSimulationListen(std::string_view address) {
    static constexpr const char* kRefusal =
        "simulation requires numeric IPv4 loopback website bind and explicit port >=1024";
    auto hp = net::splitHostPort(address);
    if (!hp) return Error(kRefusal);
    auto ip = net::parseIP(hp->host);
    if (!ip || !ip->is4() || !ip->isLoopback()) return Error(kRefusal);
    const std::string& port = hp->port;
    // Allowing at most five digits and nothing else keeps strtol in range and rejects signs or
    // spaces. "01024" still reads as 1024 and passes, while "80" or "65536" fail the range test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return Error(kRefusal);
    long n = std::strtol(port.c_str(), nullptr, 10);
    if (n < 1024 || n > 65535) return Error(kRefusal);
    return {};
}

}  // namespace lumivar::simulation
