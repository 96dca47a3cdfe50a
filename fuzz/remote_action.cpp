// The connector's strict readers of the owner's actions and of its own state
// file, which must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remoteaccess/config.hpp"
#include "remoteaccess/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ra = lumivar::remoteaccess;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ra::decodeAction(text);
    auto state = ra::decodeState(text);
    if (state.ok()) {
        auto again = ra::decodeState(ra::encodeState(*state));
        if (!again.ok() || ra::encodeState(*again) != ra::encodeState(*state)) std::abort();
    }
    return 0;
}
