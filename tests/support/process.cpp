/*
 * Starts a program with fork and execv on three pipes, then feeds its standard input and drains
 * its output and error in a single poll loop. The loop runs until both output pipes reach end of
 * file or the time limit passes. Finally it reaps the child and turns the wait status into
 * exitStatus.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {

// Setting fd to -1 marks it closed for the poll set and the final cleanup, so a second call closes
// nothing.
void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         std::chrono::milliseconds limit) {
    // A child that exits without reading its input must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the executed program; the dup2 copies on 0, 1
    // and 2 lose the flag and stay open. A child still holding inPipe[1] would never see end of
    // file on its input.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The test program may block signals (a stop-signal test); the child
        // starts with default delivery.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Non-blocking, so a write into a full pipe returns a partial count and the loop keeps reading
    // the child's output.
    int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);

    ProcessResult r;
    size_t written = 0;
    // With no input the child sees end of file at once.
    if (input.empty()) closeIfOpen(inFd);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (outFd >= 0 || errFd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the child is killed; SIGKILL then gives exitStatus 128 + 9 = 137.
        if (left.count() <= 0) {
            r.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        // Waits at most the time left; on EINTR the remaining time is recomputed.
        if (::poll(fds, n, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) closeIfOpen(inFd);
                continue;
            }
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            // End of file or a read error closes that stream; the loop ends once both outputs are
            // closed, even if input is still unwritten.
            if (got <= 0) {
                if (fds[i].fd == outFd)
                    closeIfOpen(outFd);
                else
                    closeIfOpen(errFd);
                continue;
            }
            (fds[i].fd == outFd ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
    }
    closeIfOpen(inFd);
    closeIfOpen(outFd);
    closeIfOpen(errFd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status))
        r.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.exitStatus = 128 + WTERMSIG(status);
    return r;
}

}  // namespace support
