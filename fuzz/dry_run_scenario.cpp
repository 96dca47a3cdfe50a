// The dry-run scenario file over arbitrary bytes: decoding and running never
// crash or hang, a run either fails with a message or yields a report, and
// every captured packet is a whole ArtDmx packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "simulation/dry_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto report = lumivar::simulation::simulateLightingText(text);
    if (!report) {
        if (report.error().message().empty()) std::abort();
        return 0;
    }
    if (report->Events.empty() && report->CapturedPackets.empty()) std::abort();  // at least one command ran
    for (const auto& p : report->CapturedPackets)
        if (p.PacketHex.size() != 1060 || p.PacketHex.compare(0, 16, "4172742d4e657400") != 0) std::abort();
    return 0;
}
