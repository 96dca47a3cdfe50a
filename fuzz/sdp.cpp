// The session description reader over arbitrary text: it must neither crash
// nor hang, and a track it gives has a supported payload type and parameter
// sets within their limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "camera/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto track = lumivar::camera::parseProtectSDP(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!track.ok()) return 0;
    if (track->payloadType < 0 || track->payloadType > 127) std::abort();
    for (const auto& set : track->parameterSets) {
        if (set.size() > lumivar::camera::kMaxParameterSet) std::abort();
    }
    // The codec string reads the parameter sets the description carried.
    (void)track->browserCodec();
    return 0;
}
