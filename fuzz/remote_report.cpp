// The connector's readers of what the central service answers: the heartbeat
// report and the answers whose members are ignored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remoteaccess/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto report = lumivar::remoteaccess::decodeReport(text);
    lumivar::Err answer = lumivar::remoteaccess::decodeAnswer(text);
    // A report that decodes is one JSON value, so the plain answer reader
    // accepts the same text.
    if (report.ok() && answer) std::abort();
    if (report.ok()) {
        for (const auto& g : report->grants) (void)g.id.size();
    }
    return 0;
}
