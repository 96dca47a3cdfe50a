/*
 * Runs the helpers from platform/files against real files in a temporary folder. It covers capped
 * reads, nested folder creation, exclusive and durable one-time creation, atomic replacement,
 * truncating writes, folder sync, kind detection without following links, and parent-path
 * splitting. Small local helpers list a folder, read permission bits and contents, and write raw
 * bytes. FileSizeLimit lowers the process file-size limit so that a write fails partway.
 * SyncRecorder stands in for the folder-sync callback, so a test can see which folders were synced
 * and can inject a sync error. Each test builds its own TempDir, so tests share no files.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;

namespace {

// Returns the names in dir without "." and "..", sorted so that tests can compare against a fixed
// vector whatever order readdir gives. A folder that cannot be opened yields an empty list, so a
// missing folder compares equal to an empty one.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Masks st_mode with 07777 to keep the permission, setuid, setgid and sticky bits and drop the
// file-type bits, so a regular file created with 0600 compares equal to 0600u. A failed stat
// records a test failure and then reads the zeroed struct, giving 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Reads through files::readFile with a cap of 1 << 20 = 1048576 bytes. On failure it records a
// test failure and returns an empty string, so the calling expectation still runs.
std::string contents(const std::string& path) {
    auto r = files::readFile(path, 1 << 20);
    EXPECT_TRUE(r.ok()) << path;
    return r.ok() ? *r : std::string();
}

// The temporary ofstream is flushed and closed at the end of the statement, before the next line
// touches the file; write errors are not checked.
void put(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

// Makes every file write of this process fail beyond `bytes` (EFBIG), for
// provoking a write failure in the middle of an operation.
class FileSizeLimit {
public:
    // Saves the old limit and ignores SIGXFSZ before lowering it, so that a write beyond the limit
    // fails with EFBIG instead of ending the process. Only the soft limit rlim_cur changes; the
    // hard limit is kept.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Restores the saved limit and the previous handler, so tests hold this object in an inner
    // block and the limit is lifted before they check the folder.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

// Each call of the handed-out function appends the folder path to calls and returns result, which
// is an empty Err unless a test sets it. The lambda captures this, so the recorder must outlive
// every use of that function.
struct SyncRecorder {
    std::vector<std::string> calls;
    Err result;
    files::SyncDirectoryFunc func() {
        return [this](const std::string& d) -> Err {
            calls.push_back(d);
            return result;
        };
    }
};

// The cap is inclusive: a 5-byte file reads with a cap of 5 but fails with EFBIG at a cap of 4. A
// missing path reports ENOENT with "open <path>: " before the system text, and a folder reports
// EISDIR.
TEST(ReadFile, ContentsLimitsAndMissingFiles) {
    support::TempDir dir;
    put(dir.file("a"), "hello");
    auto r = files::readFile(dir.file("a"), 5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "hello");

    r = files::readFile(dir.file("a"), 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sysErrno(), EFBIG);

    r = files::readFile(dir.file("missing"), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sysErrno(), ENOENT);
    EXPECT_EQ(r.error().message(), "open " + dir.file("missing") + ": No such file or directory");

    r = files::readFile(dir.path(), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sysErrno(), EISDIR);
}

// Creating a/b/c also creates a and a/b with the given mode. An existing folder, with or without a
// trailing slash, counts as success (an empty Err). A regular file at the path, or as one of its
// parents, gives ENOTDIR.
TEST(MkdirAll, CreatesParentsAndAcceptsExistingFolders) {
    support::TempDir dir;
    const std::string deep = dir.file("a/b/c");
    ASSERT_FALSE(files::mkdirAll(deep, 0700));
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_FALSE(files::mkdirAll(deep, 0700));
    EXPECT_FALSE(files::mkdirAll(deep + "/", 0700));
    EXPECT_FALSE(files::mkdirAll(dir.file("a/b/d/"), 0700));
    EXPECT_EQ(modeOf(dir.file("a/b/d")), 0700u);

    put(dir.file("file"), "x");
    Err e = files::mkdirAll(dir.file("file"), 0700);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysErrno(), ENOTDIR);
    e = files::mkdirAll(dir.file("file/sub"), 0700);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysErrno(), ENOTDIR);
}

// A second call on an existing path fails with EEXIST and a "open <path>: " message, and the first
// contents stay as they were.
TEST(CreateExclusive, NeverTouchesAnExistingFile) {
    support::TempDir dir;
    const std::string path = dir.file("device-id");
    ASSERT_FALSE(files::createExclusive(path, "abc", 0600));
    EXPECT_EQ(contents(path), "abc");
    EXPECT_EQ(modeOf(path), 0600u);

    Err e = files::createExclusive(path, "other", 0600);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysErrno(), EEXIST);
    EXPECT_EQ(e->message(), "open " + path + ": File exists");
    EXPECT_EQ(contents(path), "abc");
}

// With writes capped at 4 bytes, the 10-byte write fails with EFBIG. The empty folder afterwards
// shows the partly written file is removed.
TEST(CreateExclusive, AFailedWriteLeavesNoPartialFile) {
    support::TempDir dir;
    const std::string path = dir.file("device-id");
    Err e;
    {
        FileSizeLimit limit(4);
        e = files::createExclusive(path, "0123456789", 0600);
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysErrno(), EFBIG);
    // rfind(prefix, 0) == 0 is a starts-with test, so only the prefix "write <path>: " is fixed
    // and the system text may vary.
    EXPECT_EQ(e->message().rfind("write " + path + ": ", 0), 0u) << e->message();
    EXPECT_TRUE(entries(dir.path()).empty());
}

// On success the folder holds only the final name, and the sync callback runs once with the parent
// folder. A link count of 1 shows that no second name still points at the file.
TEST(CreateOnceDurable, CreatesTheCompleteFileAndSyncsTheFolder) {
    support::TempDir dir;
    ASSERT_FALSE(files::mkdirAll(dir.file("lighting"), 0700));
    const std::string path = dir.file("lighting/control-key");
    SyncRecorder sync;
    ASSERT_FALSE(files::createOnceDurable(path, "k3y", 0600, sync.func()));
    EXPECT_EQ(contents(path), "k3y");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(entries(dir.file("lighting")), std::vector<std::string>{"control-key"});
    EXPECT_EQ(sync.calls, std::vector<std::string>{dir.file("lighting")});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the temporary name must be gone";
}

// An existing target gives EEXIST, keeps its contents, leaves no other entry in the folder, and
// triggers no folder sync.
TEST(CreateOnceDurable, NeverReplacesAnExistingFile) {
    support::TempDir dir;
    const std::string path = dir.file("device-id");
    put(path, "original");
    SyncRecorder sync;
    Err e = files::createOnceDurable(path, "replacement", 0600, sync.func());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysErrno(), EEXIST);
    EXPECT_EQ(contents(path), "original");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"device-id"});
    EXPECT_TRUE(sync.calls.empty());
}

TEST(CreateOnceDurable, FailuresLeaveNothingBehind) {
    support::TempDir dir;
    const std::string path = dir.file("device-id");
    {
        FileSizeLimit limit(4);
        // The 16-byte content over a 4-byte limit fails with EFBIG, and the check after the block
        // shows nothing remains.
        Err e = files::createOnceDurable(path, "0123456789abcdef", 0600, {});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->sysErrno(), EFBIG);
    }
    EXPECT_TRUE(entries(dir.path()).empty());

    // A missing parent folder gives ENOENT.
    Err e = files::createOnceDurable(dir.file("missing/device-id"), "x", 0600, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysErrno(), ENOENT);

    // A folder sync failure is reported; the file itself is complete.
    SyncRecorder sync;
    // The callback error has no errno and is returned as it is. path is free again here because
    // the failed first call left nothing behind, so the file is created in full with "id" before
    // the sync fails.
    sync.result = Error("sync failed");
    e = files::createOnceDurable(path, "id", 0600, sync.func());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "sync failed");
    EXPECT_EQ(contents(path), "id");
}

// The replacement ends with the requested 0600 even though the old file was 0644, so the mode
// comes from the call and not from the old file. After success the ".state-" temporary name is
// gone, and the parent folder is synced once.
TEST(ReplaceFileAtomic, ReplacesAndSyncsTheFolder) {
    support::TempDir dir;
    const std::string path = dir.file("state.json");
    put(path, "old");
    ::chmod(path.c_str(), 0644);
    SyncRecorder sync;
    auto out = files::replaceFileAtomic(path, "new contents", 0600, ".state-", sync.func());
    EXPECT_TRUE(out.replaced);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(contents(path), "new contents");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(sync.calls, std::vector<std::string>{dir.path()});

    // A new file is created the same way.
    out = files::replaceFileAtomic(dir.file("routes.json"), "[]", 0600, ".state-", sync.func());
    EXPECT_TRUE(out.replaced);
    EXPECT_EQ(contents(dir.file("routes.json")), "[]");
}

// replaced stays true when the sync after the rename fails, because the new contents are already
// in place. err carries the callback's EIO, so callers must check both fields.
TEST(ReplaceFileAtomic, ASyncFailureAfterTheRenameStillCountsAsReplaced) {
    support::TempDir dir;
    const std::string path = dir.file("state.json");
    put(path, "old");
    SyncRecorder sync;
    sync.result = Error("sync " + dir.path() + ": Input/output error", EIO);
    auto out = files::replaceFileAtomic(path, "new", 0600, ".state-", sync.func());
    EXPECT_TRUE(out.replaced);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->sysErrno(), EIO);
    EXPECT_EQ(contents(path), "new");
}

// With a 4-byte limit, filling the temporary file fails. Its name starts with the folder, a slash
// and the prefix ".state-". The old contents, the listing and the lack of sync calls show that no
// rename happened.
TEST(ReplaceFileAtomic, AFailureBeforeTheRenameKeepsTheOldFile) {
    support::TempDir dir;
    const std::string path = dir.file("state.json");
    put(path, "old");
    SyncRecorder sync;
    files::ReplaceOutcome out;
    {
        FileSizeLimit limit(4);
        out = files::replaceFileAtomic(path, "a much longer new snapshot", 0600, ".state-", sync.func());
    }
    EXPECT_FALSE(out.replaced);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->sysErrno(), EFBIG);
    EXPECT_EQ(out.err->message().rfind("write " + dir.path() + "/.state-", 0), 0u) << out.err->message();
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_TRUE(sync.calls.empty());

    // The rename itself failing (a folder in the way) also leaves no temporary file.
    ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0700), 0);
    put(dir.file("taken/inner"), "x");
    out = files::replaceFileAtomic(dir.file("taken"), "new", 0600, ".state-", sync.func());
    EXPECT_FALSE(out.replaced);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->message().rfind("rename " + dir.file("taken") + ": ", 0), 0u) << out.err->message();
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"state.json", "taken"}));
}

// Success returns an empty Err. A missing folder fails at open, with the system's error text after
// "open <path>: ".
TEST(SyncDirectory, ReportsTheOperatingSystemText) {
    support::TempDir dir;
    EXPECT_FALSE(files::syncDirectory(dir.path()));
    Err e = files::syncDirectory(dir.file("missing"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "open " + dir.file("missing") + ": No such file or directory");
}

// The mode argument applies only on creation: after a chmod to 0640, a second write keeps 0640.
// The shorter text replaces the longer one completely, so the file is truncated. A missing parent
// gives ENOENT.
TEST(WriteFileTruncate, CreatesWithModeAndTruncatesKeepingTheMode) {
    support::TempDir dir;
    const std::string path = dir.file("status.json");
    ASSERT_FALSE(files::writeFileTruncate(path, "a longer first text", 0600));
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_FALSE(files::writeFileTruncate(path, "short", 0600));
    EXPECT_EQ(contents(path), "short");
    EXPECT_EQ(modeOf(path), 0640u);
    Err e = files::writeFileTruncate(dir.file("missing/x"), "x", 0600);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sysErrno(), ENOENT);
}

// Kinds come from lstat: a symlink to a regular file reports Other, not Regular, and a fifo also
// reports Other. A missing path is a successful Missing result, whereas a path below a regular
// file is an error with lstat's "Not a directory" text.
TEST(FileKind, TellsWhatIsThereWithoutFollowingLinks) {
    support::TempDir dir;
    put(dir.file("regular"), "x");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("regular").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Binding the Unix socket creates the socket file that fileKind must report as Socket.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir.file("control.sock");
    // The strict less-than leaves room in sun_path for the terminating zero, which the
    // zero-initialised addr already holds.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string name;
        files::FileKind kind;
    };
    const std::vector<Case> cases = {
        {"missing", files::FileKind::Missing},  {"regular", files::FileKind::Regular},
        {"folder", files::FileKind::Directory}, {"link", files::FileKind::Other},
        {"fifo", files::FileKind::Other},       {"control.sock", files::FileKind::Socket},
    };
    for (const auto& c : cases) {
        auto k = files::fileKind(dir.file(c.name));
        ASSERT_TRUE(k.ok()) << c.name;
        EXPECT_EQ(*k, c.kind) << c.name;
    }
    ::close(s);

    auto k = files::fileKind(dir.file("regular/below"));
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), "lstat " + dir.file("regular/below") + ": Not a directory");
}

// Repeated slashes before the last part are dropped ("a//b" gives "a"), a bare name gives ".", and
// a name directly under the root gives "/".
TEST(ParentDirectory, Cases) {
    EXPECT_EQ(files::parentDirectory("a/b"), "a");
    EXPECT_EQ(files::parentDirectory("a//b"), "a");
    EXPECT_EQ(files::parentDirectory("b"), ".");
    EXPECT_EQ(files::parentDirectory("/b"), "/");
    EXPECT_EQ(files::parentDirectory("/var/lib/lumivar/device-id"), "/var/lib/lumivar");
}

}  // namespace
