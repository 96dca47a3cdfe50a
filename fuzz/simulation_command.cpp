// The simulation panel's policy command bodies over arbitrary bytes, capped
// as the website caps them: decoding never crashes or hangs, and an accepted
// command has schema 2 and a route identity whenever it releases.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "simulation/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumivar::simulation;
    if (size > kMaxPolicyCommandBody) return 0;
    auto c = decodeSimulationCommand(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!c) {
        if (c.error().message().empty()) std::abort();
        return 0;
    }
    if (c->Schema != 2) std::abort();
    auto a = authorityCommand(*c, "");
    if (a.Kind != c->Action || a.Sequence != c->Sequence) std::abort();
    return 0;
}
