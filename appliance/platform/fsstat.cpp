#include "platform/fsstat.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace lumivar::files {

Result<FileSystemUsage> fileSystemUsage(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return Error::fromErrno("statfs " + path, errno);
    FileSystemUsage u;
    // The fragment size is the unit of the block counts.
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    u.totalBytes = uint64_t(st.f_blocks) * unit;
    u.availableBytes = uint64_t(st.f_bavail) * unit;
    return u;
}

}  // namespace lumivar::files
