// RTP depacketising of H.264 and H.265 over arbitrary packets: the first
// byte picks the codec, the rest is split into packets by 2-byte lengths.
// Nothing may read outside a packet, and every access unit returned is
// whole Annex B data within the cap; the codec string and the frame clock
// run on what comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "camera/media.hpp"

using namespace lumivar::camera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    protectVideoTrack track;
    track.codec = (data[0] & 1) ? videoCodec::h265 : videoCodec::h264;
    track.payloadType = 96;
    protectDepacketizer depacketizer(track);
    frameClock clock;
    size_t i = 1;
    while (i + 2 <= size) {
        const size_t n = size_t(data[i]) << 8 | data[i + 1];
        i += 2;
        if (n > size - i) break;
        auto unit = depacketizer.push(std::span<const uint8_t>(data + i, n));
        i += n;
        if (!unit.ok()) break;
        if (!unit->has_value()) continue;
        const protectAccessUnit& au = **unit;
        if (au.data.size() < 5 || au.data.size() > kMaxAccessUnit || au.data.compare(0, 4, "\0\0\0\1", 4) != 0)
            std::abort();
        (void)track.browserCodec();
        (void)clock.next(au.timestamp);
    }
    return 0;
}
