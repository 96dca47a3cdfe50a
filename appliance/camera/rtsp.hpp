// The RTSP side of the live relay that needs no connection: reading one
// message (an interleaved media packet or a text answer) from the front of a
// byte buffer, and composing a request.
//
// readProtectRTSP never reads past the buffer: it answers "need more bytes"
// until a whole message is there, and refuses a header section over 32 KiB,
// a body over 64 KiB, an empty interleaved packet or any format violation
// with errCameraVideo. The caller owns the buffer and drops the bytes a
// message consumed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace lumivar::camera {

inline constexpr size_t kMaxRTSPHeader = 32768;
inline constexpr size_t kMaxRTSPBody = 65536;

struct rtspMessage {
    bool interleaved = false;
    // Interleaved packet.
    uint8_t channel = 0;
    std::string payload;
    // Text answer.
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct rtspRead {
    rtspMessage message;
    size_t consumed = 0;
};

// A whole message from the front of buffer, nothing while more bytes are
// needed, or errCameraVideo.
Result<std::optional<rtspRead>> readProtectRTSP(std::string_view buffer);

// "METHOD target RTSP/1.0", CSeq, User-Agent, Session (when known), the
// extra headers, an empty line.
std::string composeRTSPRequest(std::string_view method, std::string_view target, uint32_t cseq,
                               std::string_view session,
                               const std::vector<std::pair<std::string, std::string>>& headers);

// The SETUP answer's checks. The session ID and keep-alive interval in
// seconds from a "Session" header, or errCameraVideo.
struct rtspSessionHeader {
    std::string id;
    int keepAliveSeconds = 20;
};
Result<rtspSessionHeader> parseSessionHeader(std::string_view value);
// Whether a "Transport" answer confirms interleaved channels 0 and 1 over TCP.
bool transportAccepted(std::string_view value);

}  // namespace lumivar::camera
