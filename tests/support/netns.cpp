#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace support {

Err runShell(const std::string& command) {
    std::string full = command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (p == nullptr) return Error::fromErrno("run " + command, errno);
    std::string output;
    std::array<char, 512> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
    int status = ::pclose(p);
    if (status == -1) return Error::fromErrno("wait for " + command, errno);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(command + " failed: " + output);
    return std::nullopt;
}

Result<std::unique_ptr<TestNetns>> TestNetns::create(const std::string& name) {
    // A namespace of this name can only be a leftover of an earlier run of
    // this same test process id; remove it first. Usually there is none, so
    // the removal failing is the normal case.
    (void)runShell("ip netns del " + name);
    if (auto e = runShell("ip netns add " + name)) return *e;
    std::unique_ptr<TestNetns> ns(new TestNetns(name));
    if (auto e = ns->ip("link set lo up")) return *e;
    return ns;
}

// A namespace that could not be removed is removed by the next run of the
// same name before it adds its own (create above).
TestNetns::~TestNetns() { (void)runShell("ip netns del " + name_); }

Err TestNetns::ip(const std::string& args) const { return runShell("ip -n " + name_ + " " + args); }

Err linkNetns(const TestNetns& a, const std::string& aLink, const std::vector<std::string>& aAddresses,
              const TestNetns& b, const std::string& bLink, const std::vector<std::string>& bAddresses) {
    if (auto e = a.ip("link add " + aLink + " type veth peer name " + bLink + " netns " + b.name())) return e;
    for (const auto& address : aAddresses)
        if (auto e = a.ip("addr add " + address + " dev " + aLink)) return e;
    if (auto e = a.ip("link set " + aLink + " up")) return e;
    for (const auto& address : bAddresses)
        if (auto e = b.ip("addr add " + address + " dev " + bLink)) return e;
    if (auto e = b.ip("link set " + bLink + " up")) return e;
    // "up" only asks for the link; the kernel reports the carrier a moment
    // later, and a packet sent before that is dropped. Tests that send once
    // and wait briefly would then see nothing on a loaded machine.
    auto carrier = [](const TestNetns& ns, const std::string& link) {
        return !runShell("ip -n " + ns.name() + " -o link show dev " + link + " | grep -q LOWER_UP");
    };
    for (int i = 0; i < 500; ++i) {
        if (carrier(a, aLink) && carrier(b, bLink)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error("veth pair " + aLink + "/" + bLink + " has no carrier after 5 s");
}

Err enterNetns(const std::string& name) {
    std::string path = "/run/netns/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + path, errno);
    int r = ::setns(fd, CLONE_NEWNET);
    int err = errno;
    ::close(fd);
    if (r != 0) return Error::fromErrno("enter network namespace " + name, err);
    return std::nullopt;
}

Err runInNetns(const std::string& name, const std::function<void()>& fn) {
    Err failure;
    std::thread t([&] {
        failure = enterNetns(name);
        if (!failure) fn();
    });
    t.join();
    return failure;
}

}  // namespace support
