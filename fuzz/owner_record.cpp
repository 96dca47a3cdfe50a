// The owner record reader over arbitrary bytes: it must neither crash nor
// hang, and a record it accepts must write out as a text that reads back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "owner/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = lumivar::owner::parseRecord(text);
    if (!record) {
        if (record.error().message().empty()) std::abort();
        return 0;
    }
    std::string once = lumivar::owner::encodeRecord(*record);
    auto again = lumivar::owner::parseRecord(once);
    if (!again) std::abort();
    if (lumivar::owner::encodeRecord(*again) != once) std::abort();
    return 0;
}
