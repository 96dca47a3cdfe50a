// The pump's two decoders of the state service's answer over arbitrary
// bytes: neither may crash or hang. What the compact decoder accepts must
// encode back to exactly the same bytes, and what the JSON decoder accepts
// must survive a round trip through both forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "output/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto compact = lumivar::output::decodePumpFramesCompact(bytes);
    if (compact) {
        auto again = lumivar::output::encodePumpFramesCompact(*compact);
        if (!again || *again != bytes) std::abort();
    } else if (compact.error().message().empty()) {
        std::abort();
    }

    auto json = lumivar::output::decodePumpFrames(bytes);
    if (json) {
        auto back = lumivar::output::decodePumpFrames(lumivar::output::encodePumpFrames(*json));
        if (!back || !(*back == *json)) std::abort();
        if (auto c = lumivar::output::encodePumpFramesCompact(*json)) {
            auto fromCompact = lumivar::output::decodePumpFramesCompact(*c);
            if (!fromCompact || !(*fromCompact == *json)) std::abort();
        }
    } else if (json.error().message().empty()) {
        std::abort();
    }
    return 0;
}
