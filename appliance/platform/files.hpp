// File helpers for private state: bounded reads, exclusive and crash-safe
// creation, atomic replacement with directory sync, and an lstat-style look
// at a path.
//
// Errors carry the operating system's text with the operation and the path,
// e.g. "open /x/y: No such file or directory", and keep errno (sysErrno) so a
// caller can tell ENOENT or EEXIST apart.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace lumivar::files {

// Flushes a folder's entries to storage. Operations that take one use
// syncDirectory when given an empty function.
using SyncDirectoryFunc = std::function<Err(const std::string& directory)>;

// dir and name with one slash between them; a dir that already ends in a
// slash (or an empty one, read as the root) gets none added.
std::string joinPath(std::string_view dir, std::string_view name);

// The whole file, refused (errno EFBIG) when it holds more than maxBytes. A
// missing file gives an error with sysErrno ENOENT.
Result<std::string> readFile(const std::string& path, size_t maxBytes);

// Creates the folder and any missing parents with the given mode (less the
// umask). An existing folder is fine; an existing non-folder is ENOTDIR.
Err mkdirAll(const std::string& path, unsigned mode);

// Creates a new file (write-only, create, fail if it exists) and writes the
// bytes. A write failure is reported before a close failure; a file this call
// created but could not fill is removed again.
Err createExclusive(const std::string& path, std::string_view bytes, unsigned mode);

// Creates a file once, safely against a power cut at any moment: the bytes go
// to a temporary file in the same folder, which is fsynced and then hard-linked
// into place (an existing file is never replaced: EEXIST is reported), the
// temporary name is removed and the folder synced with syncDir. Afterwards
// the path holds either nothing or the complete bytes.
Err createOnceDurable(const std::string& path, std::string_view bytes, unsigned mode, const SyncDirectoryFunc& syncDir);

struct ReplaceOutcome {
    bool replaced = false;  // the new bytes are in place under the path
    Err err;                // the failure, also when replaced (the folder sync)
};

// Replaces a file atomically: a temporary file named tempPrefix plus a random
// suffix in the same folder (created 0600, then given `mode`), write, fsync,
// close, rename over the path, then sync the folder with syncDir. A failure
// before the rename closes and removes the temporary file and leaves the old
// file as it was (not replaced). After the rename the outcome is replaced and
// carries the sync's error, if any.
ReplaceOutcome replaceFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                                 std::string_view tempPrefix, const SyncDirectoryFunc& syncDir);

// Opens the folder read-only, fsyncs it and closes it; the fsync error is
// reported before the close error.
Err syncDirectory(const std::string& path);

// Creates or truncates the file and writes the bytes (the mode applies only
// when the file is created). A write failure is reported before a close failure.
Err writeFileTruncate(const std::string& path, std::string_view bytes, unsigned mode);

enum class FileKind { Missing, Socket, Regular, Directory, Other };

// What is at the path, without following a final symbolic link (a link is
// Other). Only a missing path maps to Missing; other failures are errors.
Result<FileKind> fileKind(const std::string& path);

// The folder part of a path: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string parentDirectory(const std::string& path);

}  // namespace lumivar::files
