// A program started in the background for a test: its standard output and
// standard error are collected as they arrive, lines can be awaited, and it
// can be signalled, waited for or killed. The process is killed when the
// object goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

class Child {
public:
    // Starts program with args (no shell). Fails the calling test on error.
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }

    // Waits until a line of standard output contains text; returns that line.
    std::optional<std::string> waitForLine(const std::string& text,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Everything collected so far.
    std::string out() const;
    std::string err() const;
    std::vector<std::string> outLines() const;

    void signal(int sig);
    // Waits for the exit; the status (or 128 + signal), or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void kill();

private:
    void reader(int fd, bool isOut);
    int pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    bool outClosed_ = false;
    std::optional<int> status_;
    std::thread outThread_;
    std::thread errThread_;
};

}  // namespace support
