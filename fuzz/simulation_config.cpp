// The loopback simulation's routes file over arbitrary bytes: decoding never
// crashes or hangs, and a decoded route always has a loopback-checkable
// destination text that decodes back to the same route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "simulation/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumivar;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = simulation::decodeSimulationConfig(text);
    if (!config) {
        if (config.error().message().empty()) std::abort();
        return 0;
    }
    for (const auto& r : config->Routes) {
        std::string out;
        json::Writer w(out);
        simulation::writeSimulationRoute(w, r);
        simulation::simulationRoute back;
        if (simulation::UnmarshalJSON(out, back) || !(back == r)) std::abort();
    }
    return 0;
}
