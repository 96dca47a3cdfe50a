/*
 * Runs a program as a child process by fork and execv, with its standard output and standard error
 * on two pipes that two reader threads drain into buffers guarded by one mutex. The condition
 * variable wakes waitForLine whenever output arrives or standard output reaches end of file. The
 * exit status is reaped by polling waitpid and cached in status_, and signal and kill do nothing
 * once it is set. The destructor kills first, so that the pipes' write ends close and both readers
 * reach end of file before they are joined.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace support {

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these ends from surviving exec in any child; on failure pid_ stays -1, so
    // wait returns nothing and signal and kill do nothing.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    // argv is built before fork because the child of a multithreaded process should only make
    // async-signal-safe calls, and building the vector allocates.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Signals the test process blocks must not stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Descriptors made by dup2 do not carry close-on-exec, so only 1 and 2 survive execv while
        // the original pipe ends close.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Standard input comes from /dev/null, so the program never reads the test's own input.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(program.c_str(), argv.data());
        // _exit rather than exit skips the parent's atexit handlers and stdio buffers; wait then
        // reports 127 for a program that could not start.
        _exit(127);
    }
    // The parent must drop its write ends, or the readers would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // The threads capture this, which stays valid because Child cannot be copied and the
    // destructor joins both threads.
    outThread_ = std::thread([this] { reader(outFd_, true); });
    errThread_ = std::thread([this] { reader(errFd_, false); });
}

Child::~Child() {
    kill();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

// Reads until end of file or error (n <= 0). Only the closing of standard output is recorded,
// because only waitForLine waits on it.
void Child::reader(int fd, bool isOut) {
    char buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> l(mu_);
        (isOut ? out_ : err_).append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    if (isOut) outClosed_ = true;
    cv_.notify_all();
}

// Each wake-up rescans from the start, so a second call with the same text returns the first
// matching line again. Only newline-terminated lines count. The wait also ends when standard
// output closes without a match, and then the result is empty, as it is on time-out.
std::optional<std::string> Child::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<std::string> found;
    auto search = [&] {
        size_t start = 0;
        while (start < out_.size()) {
            size_t end = out_.find('\n', start);
            if (end == std::string::npos) break;
            std::string line = out_.substr(start, end - start);
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
            start = end + 1;
        }
        return outClosed_;
    };
    cv_.wait_for(l, limit, search);
    return found;
}

std::string Child::out() const {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
}

std::string Child::err() const {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
}

// A trailing piece without a newline is left out.
std::vector<std::string> Child::outLines() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = out_.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(out_.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Nothing is sent once the child is reaped, because by then the pid may belong to another process.
void Child::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls with WNOHANG every 5 ms up to the deadline; a child killed by SIGKILL (9) reports 128 + 9
// = 137.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reaps for up to 5 s after SIGKILL, so the status is cached and no zombie is left behind.
void Child::kill() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

}  // namespace support
