/*
 * Runs an external program without a shell, collects its standard output through a pipe up to a
 * cap, and waits for it under a deadline. The two public entry points differ only in the
 * environment array they pass to runProgram. runProgram spawns the child in a new process group,
 * reads until end of file or the deadline, then reaps the child. A time-out at either stage kills
 * the whole group and becomes an ETIMEDOUT error instead of an exit status.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace lumivar {

namespace {

Result<CommandOutput> runProgram(const std::string& program, const std::vector<std::string>& args, char** envp,
                                 Duration limit, size_t maxOutput);

// Closes its descriptor on every return path, including the early error returns of runProgram.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Maps a wait status to one number: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137, and
// anything else gives -1.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

Result<CommandOutput> runCommand(const std::string& program, const std::vector<std::string>& args, Duration limit,
                                 size_t maxOutput) {
    return runProgram(program, args, environ, limit, maxOutput);
}

Result<CommandOutput> runCommandWithEnvironment(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<std::string>& environment, Duration limit,
                                                size_t maxOutput) {
    std::vector<char*> envp;
    // These pointers are valid only while environment lives, which covers the runProgram call.
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return runProgram(program, args, envp.data(), limit, maxOutput);
}

namespace {

Result<CommandOutput> runProgram(const std::string& program, const std::vector<std::string>& args, char** envp,
                                 Duration limit, size_t maxOutput) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 onto descriptor 1,
    // so only the child's stdout holds the write end.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", errno);
    Fd readEnd{pipeFds[0]};
    Fd writeEnd{pipeFds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so a time-out also ends whatever the program started;
    // default signal mask and dispositions, whatever the caller blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error::fromErrno("run " + program, rc);
    ::close(writeEnd.fd);
    writeEnd.fd = -1;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    CommandOutput result;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{readEnd.fd, POLLIN, 0};
        // Adds one millisecond so the wake-up lands after the deadline rather than just before it.
        // The cap of 60000 keeps the value within an int.
        int n = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 60000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            timedOut = true;  // cannot wait any more: treat like a time-out
            break;
        }
        if (n == 0) continue;
        ssize_t got = ::read(readEnd.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (got == 0) break;  // every writer closed its end
        // Reading continues past the cap so the child never blocks on a full pipe, and the excess
        // is dropped. With maxOutput 10 and 8 bytes held, a 4096-byte read keeps 2.
        size_t room = maxOutput > result.out.size() ? maxOutput - result.out.size() : 0;
        result.out.append(buffer, std::min(room, size_t(got)));
    }

    if (timedOut) ::kill(-pid, SIGKILL);
    int raw = 0;
    for (;;) {
        // After a kill the wait blocks. Otherwise WNOHANG polls, so a child that closed stdout but
        // keeps running is still bound by the deadline.
        pid_t w = ::waitpid(pid, &raw, timedOut ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Error::fromErrno("wait for " + program, errno);
        // Output closed but the program has not ended yet: give it the rest
        // of the limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            timedOut = true;
            continue;
        }
        ::usleep(2000);
    }
    if (timedOut) return Error(program + ": time limit exceeded", ETIMEDOUT);
    result.exitStatus = statusOf(raw);
    return result;
}

}  // namespace

}  // namespace lumivar
