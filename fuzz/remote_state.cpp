// The connector's strict reader of its own state file "identity.json":
// whatever it accepts must write back and read again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remoteaccess/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ra = lumivar::remoteaccess;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = ra::decodeState(text);
    if (state.ok()) {
        auto again = ra::decodeState(ra::encodeState(*state));
        if (!again.ok() || ra::encodeState(*again) != ra::encodeState(*state)) std::abort();
    }
    return 0;
}
