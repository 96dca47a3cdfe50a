// Runs a helper program with a time limit and captures its standard output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar {

struct CommandOutput {
    int exitStatus = 0;  // the exit status, or 128 + signal when a signal ended it
    std::string out;     // standard output, at most the cap
};

// Runs program directly (no shell, arguments passed as they are) with
// standard input and standard error on /dev/null, and waits for it. The
// program runs in a process group of its own; when the limit passes the
// whole group is killed and a time-out error is returned. Output beyond
// maxOutput bytes is discarded. Safe to call from many threads at once.
Result<CommandOutput> runCommand(const std::string& program, const std::vector<std::string>& args, Duration limit,
                                 size_t maxOutput = 64 * 1024);

// As runCommand, but the program sees exactly the given environment
// ("NAME=value" entries) instead of this process's own.
Result<CommandOutput> runCommandWithEnvironment(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<std::string>& environment, Duration limit,
                                                size_t maxOutput = 64 * 1024);

}  // namespace lumivar
