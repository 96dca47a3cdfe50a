// File-system statistics of the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace lumivar::files {

struct FileSystemUsage {
    uint64_t totalBytes = 0;      // total blocks × block size
    uint64_t availableBytes = 0;  // blocks available to unprivileged users × block size
};

Result<FileSystemUsage> fileSystemUsage(const std::string& path);

}  // namespace lumivar::files
