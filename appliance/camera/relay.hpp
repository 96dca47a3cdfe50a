// Live video from a camera's RTSPS stream to the browser, without
// transcoding: one TLS connection to the console's stream port per viewer,
// RTSP DESCRIBE, SETUP and PLAY with media interleaved on that connection,
// RTP taken apart into access units (media.hpp) and each unit written and
// flushed to the browser as one record as soon as its last packet arrives.
//
// A session is read by the relay's thread only; requests are written by the
// relay during setup and by the keep-alive watcher afterwards, one at a time
// under the session's write mutex, and the TLS stream itself never runs two
// library calls at once. At most two viewers run per relay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "camera/console.hpp"
#include "camera/media.hpp"
#include "camera/rtsp.hpp"
#include "camera/settings.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/tls_stream.hpp"

namespace lumivar::camera {

inline constexpr uint16_t kStreamPort = 7441;

class protectRTSPSession {
public:
    protectRTSPSession(std::unique_ptr<tls::ClientStream> stream, std::string url, protectSettings settings);

    // Sends one request; the CSeq number it carried.
    Result<uint32_t> write(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Sends one request and reads its answer (interleaved packets before it
    // are skipped): a 2xx answer with the same CSeq, or errCameraVideo.
    Result<rtspMessage> request(std::string_view method, std::string_view target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});
    // The next message from the connection, waiting at most timeout.
    Result<rtspMessage> read(Duration timeout);
    // Ends the connection; safe from any thread.
    void close() { stream_->close(); }

    const std::string& url() const { return url_; }
    const protectSettings& settings() const { return settings_; }
    int keepAliveSeconds() const { return keepAlive_; }

private:
    friend Result<protectVideoTrack> startProtectRTSP(protectRTSPSession& s);
    std::unique_ptr<tls::ClientStream> stream_;
    std::string url_;
    protectSettings settings_;
    std::string buffer_;  // read and not yet parsed; the relay's thread only
    std::string sessionID_;
    int keepAlive_ = 20;
    std::mutex writeMu_;  // cseq_, sessionID_ as written, and every write
    uint32_t cseq_ = 0;
};

// A verified TLS connection to the stream's host at the stream port.
Result<std::unique_ptr<tls::ClientStream>> dialProtectStream(const protectSettings& s, std::string_view url,
                                                             const consoleDialer& d, Duration timeout);

// DESCRIBE, SETUP and PLAY; the track the session plays.
Result<protectVideoTrack> startProtectRTSP(protectRTSPSession& s);

// Relays until the stream fails, stop() turns true, 10 s pass without a
// frame or emit fails; emit writes one record.
Err relayProtectVideo(protectRTSPSession& s, protectVideoTrack& track,
                      const std::function<Err(std::string_view record)>& emit, const std::function<bool()>& stop,
                      const Clock& clock);

// The live route with its two viewer slots.
class protectLiveRelay {
public:
    explicit protectLiveRelay(consoleDialer dialer = {}, std::shared_ptr<const Clock> clock = nullptr);
    // "/api/protect/live" (the caller has checked the control key).
    void serve(http::ResponseWriter& w, http::Request& r, const std::string& dataDir);

private:
    consoleDialer dialer_;
    std::shared_ptr<const Clock> clock_;
    std::atomic<int> slots_{2};
};

}  // namespace lumivar::camera
