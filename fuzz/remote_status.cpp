// The connector's Status answer and the owner's Action body over arbitrary
// bytes: what decodes encodes to a text that decodes to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remoteaccess/control_records.hpp"

namespace remote = lumivar::remoteaccess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto status = remote::parseStatus(text)) {
        std::string once = remote::encodeStatus(*status);
        auto again = remote::parseStatus(once);
        if (!again || remote::encodeStatus(*again) != once) std::abort();
    }
    if (auto action = remote::parseAction(text)) {
        std::string once = remote::encodeAction(*action);
        auto again = remote::parseAction(once);
        if (!again || remote::encodeAction(*again) != once) std::abort();
    }
    return 0;
}
