/*
 * Frames and parses the RTSP side of a camera connection. readProtectRTSP takes the front of a
 * receive buffer and returns an interleaved '$' packet, a status line with headers and body, or
 * nothing when more bytes are needed. composeRTSPRequest builds requests, and parseSessionHeader
 * and transportAccepted check the SETUP answer. Malformed input gives errCameraVideo. Callers
 * append bytes and call again with the whole buffer, so a header block is parsed from its start
 * each time.
 */
#include "camera/rtsp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "camera/settings.hpp"
#include "platform/unicode.hpp"

namespace lumivar::camera {

namespace {

std::string_view trim(std::string_view s) { return text::trimASCIISpace(s); }

std::string lower(std::string_view s) { return text::asciiLower(s); }

// The whole string must be a decimal integer: empty, "+5", " 5" and "5a" give nullopt; a leading
// minus is accepted, so callers check ranges.
std::optional<int64_t> integer(std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Layout is '$', a channel byte, a big-endian 16-bit length, then the payload. Example: '$', 0x00,
// 0x05, 0xDC give channel 0 and a 1500-byte payload, consuming 1504. A shorter buffer waits;
// length 0 is refused.
Result<std::optional<rtspRead>> readInterleaved(std::string_view buffer) {
    if (buffer.size() < 4) return std::optional<rtspRead>();
    const size_t length = (size_t(uint8_t(buffer[2])) << 8) | uint8_t(buffer[3]);
    if (length == 0) return errCameraVideo();
    if (buffer.size() < 4 + length) return std::optional<rtspRead>();
    rtspRead r;
    r.message.interleaved = true;
    r.message.channel = uint8_t(buffer[1]);
    r.message.payload = std::string(buffer.substr(4, length));
    r.consumed = 4 + length;
    return std::optional<rtspRead>(std::move(r));
}

Err parseStatusLine(std::string_view line, rtspMessage& m) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Only the version and status code count; the reason phrase is ignored.
    if (fields.size() < 2 || fields[0] != "RTSP/1.0") return errCameraVideo();
    auto status = integer(fields[1]);
    if (!status || *status < 0 || *status > 999) return errCameraVideo();
    m.status = int(*status);
    return {};
}

Err parseHeaderLine(std::string_view line, rtspMessage& m) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return errCameraVideo();
    std::string name = lower(trim(line.substr(0, colon)));
    // Names are trimmed and lower-cased, and a repeated name is an error, so two CSeq or
    // Content-Length headers refuse the message; a line without a colon is an error too.
    if (!m.headers.emplace(name, std::string(trim(line.substr(colon + 1)))).second) return errCameraVideo();
    return {};
}

}  // namespace

Result<std::optional<rtspRead>> readProtectRTSP(std::string_view buffer) {
    if (buffer.empty()) return std::optional<rtspRead>();
    if (buffer[0] == '$') return readInterleaved(buffer);
    rtspRead r;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        size_t lf = buffer.find('\n', pos);
        // The header block, through each line's LF, must fit in kMaxRTSPHeader bytes: past that
        // the message is refused, below it the caller waits.
        if (lf == std::string_view::npos || lf + 1 > kMaxRTSPHeader) {
            if (buffer.size() >= kMaxRTSPHeader) return errCameraVideo();
            return std::optional<rtspRead>();
        }
        // Each line must end in CRLF; the lf == pos test also keeps lf - 1 in range for a bare LF.
        if (lf == pos || buffer[lf - 1] != '\r') return errCameraVideo();
        std::string_view line = buffer.substr(pos, lf - 1 - pos);
        pos = lf + 1;
        // The first empty line after the status line ends the headers; an empty first line goes to
        // parseStatusLine and fails.
        if (line.empty() && !first) break;
        if (auto e = first ? parseStatusLine(line, r.message) : parseHeaderLine(line, r.message)) return *e;
        first = false;
    }
    size_t length = 0;
    if (auto it = r.message.headers.find("content-length"); it != r.message.headers.end()) {
        auto n = integer(it->second);
        if (!n || *n < 0 || *n > int64_t(kMaxRTSPBody)) return errCameraVideo();
        length = size_t(*n);
    }
    // Without Content-Length the body is empty; otherwise the whole body must have arrived before
    // anything is consumed.
    if (buffer.size() < pos + length) return std::optional<rtspRead>();
    r.message.body = std::string(buffer.substr(pos, length));
    r.consumed = pos + length;
    return std::optional<rtspRead>(std::move(r));
}

std::string composeRTSPRequest(std::string_view method, std::string_view target, uint32_t cseq,
                               std::string_view session,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out;
    out.append(method).append(" ").append(target).append(" RTSP/1.0\r\n");
    out.append("CSeq: ").append(std::to_string(cseq)).append("\r\n");
    out.append("User-Agent: Lumivar\r\n");
    // The Session header is added only once SETUP has given an ID.
    if (!session.empty()) out.append("Session: ").append(session).append("\r\n");
    for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n");
    return out;
}

Result<rtspSessionHeader> parseSessionHeader(std::string_view value) {
    rtspSessionHeader h;
    size_t semi = value.find(';');
    h.id = std::string(value.substr(0, semi));
    // The ID is what comes before the first ';': 1 to 256 letters, digits, or _ . ~ -.
    if (h.id.empty() || h.id.size() > 256) return errCameraVideo();
    for (char c : h.id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '~' && c != '-')
            return errCameraVideo();
    }
    while (semi != std::string_view::npos) {
        value = value.substr(semi + 1);
        semi = value.find(';');
        std::string_view part = trim(value.substr(0, semi));
        size_t eq = part.find('=');
        if (lower(part.substr(0, eq)) != "timeout") continue;
        auto n = integer(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!n || *n < 4) return errCameraVideo();
        // Only timeout counts and must be an integer of at least 4; the period is half of it below
        // 40, else 20. Examples: 60 gives 20, 30 gives 15, 5 gives 2, 3 fails. A later timeout
        // overrides an earlier one.
        h.keepAliveSeconds = *n < 40 ? int(*n / 2) : 20;
    }
    return h;
}

bool transportAccepted(std::string_view value) {
    std::string t;
    for (char c : value) {
        if (c != ' ') t += char(std::tolower(static_cast<unsigned char>(c)));
    }
    // Spaces are dropped and case folded; wrapping in ';' matches interleaved=0-1 only as a whole
    // parameter, so interleaved=0-10 is refused.
    return t.starts_with("rtp/avp/tcp;") && (";" + t + ";").find(";interleaved=0-1;") != std::string::npos;
}

}  // namespace lumivar::camera
