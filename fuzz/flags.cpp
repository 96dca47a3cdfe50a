// Command-line parsing and the mode choice over arbitrary argument lists.
// The input is split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.hpp"
#include "flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }

    lumivar::FlagSet flags = lumivar::newFlagSet();
    auto outcome = flags.parse(args);
    if (outcome.status == lumivar::FlagSet::Status::Failed && outcome.error.empty()) std::abort();
    if (outcome.status == lumivar::FlagSet::Status::Ok) {
        auto decision = lumivar::chooseMode(lumivar::commandLineFrom(flags));
        // Either a mode or a refusal with a message and a non-zero status.
        if (!decision.mode && (decision.exitStatus == 0 || decision.message.empty())) std::abort();
    }

    // An accepted integer reads back the same from its decimal text.
    for (const auto& a : args) {
        int64_t v = 0;
        if (lumivar::parseIntText(a, v) == lumivar::IntParse::Ok) {
            int64_t again = 1;
            if (lumivar::parseIntText(std::to_string(v), again) != lumivar::IntParse::Ok || again != v) std::abort();
        }
    }
    return 0;
}
