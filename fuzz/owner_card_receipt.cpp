// The host name read from an owner receipt left on a boot volume: any bytes
// either give a name that passes the host rule or the one refusal text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "owner/card.hpp"
#include "owner/host_name.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto name = lumivar::owner::receiptHostname(text);
    if (name) {
        if (!lumivar::owner::matchesHostPattern(*name)) std::abort();
    } else if (name.error().message() != "invalid existing card identity") {
        std::abort();
    }
    return 0;
}
