// The video side of the live relay that needs no connection: the SDP's
// video track, RTP depacketising of H.264 (RFC 6184) and H.265 (RFC 7798)
// into whole Annex B access units, the browser decoder's codec string, frame
// times and the browser stream's records.
//
// Every parser here takes bytes from the camera and bounds what it keeps:
// access units at 4 MiB, parameter sets at 64 KiB. Any malformed input gives
// errCameraVideo; none reads outside what it was given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace lumivar::camera {

inline constexpr size_t kMaxAccessUnit = 4194304;
inline constexpr size_t kMaxParameterSet = 65536;
inline constexpr uint32_t kMaxFrameStep = 900000;  // 10 s at 90 kHz

enum class videoCodec { h264, h265 };

struct protectVideoTrack {
    videoCodec codec = videoCodec::h264;
    int payloadType = 0;
    std::string control;
    // H.264: 0 SPS, 1 PPS. H.265: 0 VPS, 1 SPS, 2 PPS. Empty when unknown.
    std::array<std::string, 3> parameterSets;

    // Keeps a copy of a parameter set NAL unit; other units are ignored.
    void remember(std::string_view nal);
    // "avc1.PPCCLL" or the hev1 string of ISO/IEC 14496-15; errCameraVideo
    // until every parameter set of the codec is known.
    Result<std::string> browserCodec() const;
    // The parameter sets in decoding order, each after a 4-byte start code.
    std::string parameterSetsAnnexB() const;
};

// The first usable H.264 or H.265 video track of a session description.
Result<protectVideoTrack> parseProtectSDP(std::string_view body);

struct protectAccessUnit {
    std::string data;  // Annex B
    uint32_t timestamp = 0;
    bool key = false;
};

class protectDepacketizer {
public:
    explicit protectDepacketizer(protectVideoTrack& track) : track_(track) {}
    // One RTP packet; a whole access unit when this packet completes one.
    Result<std::optional<protectAccessUnit>> push(std::span<const uint8_t> packet);

private:
    Err addNAL(std::string_view nal);
    Err readPayload(std::string_view payload);
    Err readAggregate(std::string_view units);
    Err readFragment(std::string_view payload);
    void startUnit(uint32_t timestamp);

    protectVideoTrack& track_;
    uint32_t ssrc_ = 0;
    bool seen_ = false;
    bool waitingKey_ = true;
    uint16_t lastSequence_ = 0;
    uint32_t timestamp_ = 0;
    std::string data_;
    std::optional<std::string> fragment_;
    bool damaged_ = false;
    bool key_ = false;
    bool slice_ = false;
};

// Presentation times of emitted frames: the first is 0, each later one adds
// the RTP timestamp step (at most 10 s) to a running sum in 90 kHz ticks.
class frameClock {
public:
    // Microseconds for a frame with this RTP timestamp; errCameraVideo when
    // the step from the previous frame is more than 10 s.
    Result<uint64_t> next(uint32_t timestamp);

private:
    bool started_ = false;
    uint32_t previous_ = 0;
    uint64_t sum_ = 0;
};

// sum 90 kHz ticks as whole microseconds, without overflow for any sum.
uint64_t ticksToMicros(uint64_t ticks);

// The browser stream's records: length, type, content.
std::string codecRecord(std::string_view codec);
std::string frameRecord(bool key, uint64_t micros, std::string_view annexB);

}  // namespace lumivar::camera
