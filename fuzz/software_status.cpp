// The update service's software status over arbitrary bytes: the result is
// either the idle fallback or a status within the accepted limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remoteaccess/software_status.hpp"

namespace remote = lumivar::remoteaccess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    remote::SoftwareStatus s = remote::softwareStatusFromText(text);
    if (s.state == "idle") {
        if (remote::encodeSoftwareStatus(s) != remote::encodeSoftwareStatus(remote::idleSoftwareStatus())) std::abort();
        return 0;
    }
    if (s.message.size() > 300 || s.version.size() > 80) std::abort();
    if ((!s.release.empty() && !remote::isHex64(s.release)) || (!s.jobId.empty() && !remote::isHex64(s.jobId)))
        std::abort();
    return 0;
}
