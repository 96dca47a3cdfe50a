// The RTSP message reader over arbitrary bytes, as a camera might send them:
// it must neither crash nor read past the buffer, never claim more bytes than
// it was given, and keep every message inside its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "camera/rtsp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view buffer(reinterpret_cast<const char*>(data), size);
    // Read messages one after another, as the relay does.
    while (!buffer.empty()) {
        auto r = lumivar::camera::readProtectRTSP(buffer);
        if (!r.ok() || !r->has_value()) break;
        const auto& read = **r;
        if (read.consumed == 0 || read.consumed > buffer.size()) std::abort();
        const auto& m = read.message;
        if (m.interleaved && (m.payload.empty() || m.payload.size() > 65535)) std::abort();
        if (!m.interleaved && m.body.size() > lumivar::camera::kMaxRTSPBody) std::abort();
        buffer.remove_prefix(read.consumed);
    }
    // The SETUP answer's header checks see the same bytes.
    (void)lumivar::camera::parseSessionHeader(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)lumivar::camera::transportAccepted(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
