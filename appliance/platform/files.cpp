/*
 * Implements the file helpers on raw POSIX descriptors: open is retried on EINTR, and every
 * failure becomes an Error reading "op path: reason" that keeps its errno. New files go through
 * writeNewFile, which opens exclusively, writes, optionally fsyncs, closes, and removes the file
 * again on any failure. createOnceDurable and replaceFileAtomic build on it by writing a randomly
 * named temporary file in the target's folder, then linking or renaming it into place and syncing
 * the folder. mkdirAll walks upward through parentDirectory and creates the missing levels from
 * the top down.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivar::files {

namespace {

// Random lower-case hex for temporary names.
Result<std::string> randomSuffix(size_t bytes) {
    unsigned char buf[32];
    // A request above the 32-byte buffer is cut to 32 bytes, so the result is at most 64 hex
    // characters; the callers here ask for 8 bytes, which gives 16 characters.
    if (bytes > sizeof buf) bytes = sizeof buf;
    if (RAND_bytes(buf, static_cast<int>(bytes)) != 1) return Error("cannot read from the cryptographic random source");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (size_t i = 0; i < bytes; ++i) {
        // The high nibble comes first: byte 0x3c gives '3' and then 'c'.
        out += digits[buf[i] >> 4];
        out += digits[buf[i] & 0xf];
    }
    return out;
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // A path without a slash is returned whole; a trailing slash gives "", as in "a/" -> "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error errnoError(std::string_view op, const std::string& path, int err) {
    std::string what(op);
    what += ' ';
    what += path;
    return Error::fromErrno(what, err);
}

// Writes every byte, retrying after interruptions and short writes.
Err writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("write", path, errno);
        }
        // A short write returns fewer bytes than asked; remove_prefix skips the bytes already
        // written and the loop writes the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Err closeFd(int fd, const std::string& path) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) return errnoError("close", path, errno);
    return {};
}

int openRetry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        // Only EINTR is retried; any other failure returns -1 and leaves errno for the caller.
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates `path` exclusively and writes, fsyncs (when asked) and closes it.
// On any failure the file is removed again.
Err writeNewFile(const std::string& path, std::string_view bytes, unsigned createMode, bool sync, unsigned finalMode) {
    // O_EXCL makes an existing name fail with EEXIST instead of being overwritten, so the unlink
    // below only removes a file this call created.
    int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd < 0) return errnoError("open", path, errno);
    Err err;
    // fchmod runs only when the modes differ, as in replaceFileAtomic, which creates with 0600 and
    // switches to the target mode before any byte is written; fchmod is not reduced by the umask
    // the way open's mode is.
    if (finalMode != createMode && ::fchmod(fd, finalMode) != 0) err = errnoError("chmod", path, errno);
    if (!err) err = writeAll(fd, bytes, path);
    if (!err && sync && ::fsync(fd) != 0) err = errnoError("sync", path, errno);
    // The descriptor is closed whatever happened, and an earlier error takes precedence over a
    // close error.
    Err closeErr = closeFd(fd, path);
    if (!err) err = closeErr;
    if (err) ::unlink(path.c_str());
    return err;
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string p(dir);
    // An empty dir becomes "/", so joinPath("", "x") is "/x", while "a/" and "x" give "a/x".
    if (p.empty() || p.back() != '/') p.push_back('/');
    p += name;
    return p;
}

std::string parentDirectory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;  // "a//b" -> "a"
    // Only slashes stand before the last one, so "/b" and "//b" both give "/".
    if (end == 0) return "/";
    return path.substr(0, end);
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
    int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return errnoError("open", path, errno);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return errnoError("read", path, e);
        }
        if (n == 0) break;
        // The check runs before appending, so a file of exactly maxBytes is accepted; with
        // maxBytes 10, reads of 8 and then 3 bytes give 11 > 10 and the file is refused.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return Error("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Err mkdirAll(const std::string& path, unsigned mode) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return errnoError("mkdir", path, ENOTDIR);
    }
    // Create the parents first (trailing slashes do not make a new level).
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // Trailing slashes are trimmed first: "a/b/" becomes "a/b" with parent "a", whereas
    // parentDirectory("a/b/") would return "a/b" itself.
    std::string parent = parentDirectory(trimmed);
    // Recursion stops at "." and "/"; the parent != trimmed test also stops on "/", whose parent
    // is itself.
    if (parent != trimmed && parent != "." && parent != "/") {
        if (Err e = mkdirAll(parent, mode)) return e;
    }
    if (::mkdir(trimmed.c_str(), mode) != 0) {
        // errno is saved because the lstat below can overwrite it.
        int e = errno;
        // Someone else may have made it meanwhile.
        if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return errnoError("mkdir", path, e);
    }
    return {};
}

Err createExclusive(const std::string& path, std::string_view bytes, unsigned mode) {
    // The creation mode and the final mode are the same, so no fchmod runs, and no fsync is asked
    // for.
    return writeNewFile(path, bytes, mode, /*sync=*/false, mode);
}

Err createOnceDurable(const std::string& path, std::string_view bytes, unsigned mode,
                      const SyncDirectoryFunc& syncDir) {
    const std::string dir = parentDirectory(path);
    // Eight random bytes give 16 hex characters, so "/d/f" is staged as "/d/.f.tmp-" followed by
    // them.
    auto suffix = randomSuffix(8);
    if (!suffix) return suffix.error();
    const std::string temp = joinPath(dir, "." + baseName(path) + ".tmp-" + *suffix);
    if (Err e = writeNewFile(temp, bytes, mode, /*sync=*/true, mode)) return e;
    // link(2) never replaces an existing name, so a file that appeared
    // meanwhile (or was there all along) is left alone.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return errnoError("link", path, e);
    }
    // The link has already succeeded, so the path holds the full bytes even when removing the
    // temporary name fails; that error is then returned without a folder sync.
    if (::unlink(temp.c_str()) != 0) return errnoError("remove", temp, errno);
    // An empty syncDir falls back to syncDirectory; syncing the folder makes the new name itself
    // durable.
    return syncDir ? syncDir(dir) : syncDirectory(dir);
}

ReplaceOutcome replaceFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                                 std::string_view tempPrefix, const SyncDirectoryFunc& syncDir) {
    const std::string dir = parentDirectory(path);
    auto suffix = randomSuffix(8);
    if (!suffix) return ReplaceOutcome{false, suffix.error()};
    const std::string temp = joinPath(dir, std::string(tempPrefix) + *suffix);
    // writeNewFile creates the file as 0600, applies mode with fchmod, and fsyncs it before the
    // rename.
    if (Err e = writeNewFile(temp, bytes, 0600, /*sync=*/true, mode)) return ReplaceOutcome{false, e};
    // rename replaces an existing path in one step, so a reader sees either the old bytes or the
    // new ones.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return ReplaceOutcome{false, errnoError("rename", path, e)};
    }
    // From here on replaced is true; err only reports whether the folder entry was synced.
    return ReplaceOutcome{true, syncDir ? syncDir(dir) : syncDirectory(dir)};
}

Err syncDirectory(const std::string& path) {
    // O_DIRECTORY makes open fail on a path that is not a folder.
    int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return errnoError("open", path, errno);
    Err err;
    if (::fsync(fd) != 0) err = errnoError("sync", path, errno);
    Err closeErr = closeFd(fd, path);
    return err ? err : closeErr;
}

Err writeFileTruncate(const std::string& path, std::string_view bytes, unsigned mode) {
    // Unlike writeNewFile, a failure here leaves the truncated or partly written file in place.
    int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errnoError("open", path, errno);
    Err err = writeAll(fd, bytes, path);
    Err closeErr = closeFd(fd, path);
    return err ? err : closeErr;
}

Result<FileKind> fileKind(const std::string& path) {
    struct stat st;
    // lstat does not follow a final symbolic link, so a link falls through to Other.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return FileKind::Missing;
        return errnoError("lstat", path, errno);
    }
    if (S_ISSOCK(st.st_mode)) return FileKind::Socket;
    if (S_ISREG(st.st_mode)) return FileKind::Regular;
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    return FileKind::Other;
}

}  // namespace lumivar::files
