// Runs a program to completion with the given standard input and collects
// its exit status, standard output and standard error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace support {

struct ProcessResult {
    int exitStatus = -1;  // the exit status, or 128 + signal when killed
    bool timedOut = false;
    std::string out;
    std::string err;
};

// program is run directly (no shell); args exclude the program itself. A run
// longer than limit is killed and reported as timedOut.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = {}, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace support
