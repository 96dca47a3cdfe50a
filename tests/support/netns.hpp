// Network namespaces that a test creates for itself and removes again, so
// that real packets can travel between private test addresses without
// touching the machine's own networks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace support {

using lumivar::Err;
using lumivar::Error;
using lumivar::Result;

// Runs a shell command; an error (with its output) when it does not exit 0.
Err runShell(const std::string& command);

// One namespace, removed (with every interface in it) on destruction.
class TestNetns {
public:
    // Creates the namespace with its loopback interface up. Fails when the
    // process may not create namespaces.
    static Result<std::unique_ptr<TestNetns>> create(const std::string& name);
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    const std::string& name() const { return name_; }
    // Runs "ip -n <name> <args>".
    Err ip(const std::string& args) const;

private:
    explicit TestNetns(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Joins a and b with a veth pair: the end aLink in a holds aAddresses, the
// end bLink in b holds bAddresses (like "192.168.77.1/24"), and both ends are
// up with carrier. Removing either namespace removes the pair.
Err linkNetns(const TestNetns& a, const std::string& aLink, const std::vector<std::string>& aAddresses,
              const TestNetns& b, const std::string& bLink, const std::vector<std::string>& bAddresses);

// Moves the calling thread (only it) into the named namespace; sockets and
// interface lists made by the thread afterwards belong to that namespace.
Err enterNetns(const std::string& name);

// Runs fn on a new thread inside the named namespace and waits for it.
Err runInNetns(const std::string& name, const std::function<void()>& fn);

}  // namespace support
