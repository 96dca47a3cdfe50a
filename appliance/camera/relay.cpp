/*
 * Serves one browser's live view. It checks the request, takes one of the relay's two viewer
 * slots, finds and dials the camera's stream, and runs DESCRIBE, SETUP and PLAY on one
 * protectRTSPSession. It then relays frames as records until something ends the view. The relaying
 * thread owns the session's read side and buffer. A keepAliveWatcher thread touches the session
 * only through write and close, and it sets a cancelled flag that the relay's stop check reads.
 * serve starts the watcher only after startProtectRTSP has stored the session ID and keep-alive
 * period, so the watcher's OPTIONS requests carry that ID and its waits use the camera's period.
 */
#include "camera/relay.hpp"

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "camera/url.hpp"
#include "platform/data_paths.hpp"
#include "platform/files.hpp"

namespace lumivar::camera {

namespace {

using std::chrono::seconds;

// Bytes asked for per TLS read; whatever arrives is appended to the session buffer and the whole
// buffer is parsed again.
constexpr size_t kReadChunk = 32768;
// The relay gives up when this long passes after the last emitted frame, even if packets keep
// arriving without completing a unit.
constexpr Duration kNoFrameLimit = seconds(10);
// Longest view; it is counted from when the viewer slot is taken, so the camera setup time counts
// too.
constexpr Duration kViewLimit = seconds(600);

// An unreadable key file gives an empty string, which the watcher treats as a changed key, ending
// the view.
std::string readControlKey(const std::string& dataDir) {
    auto key = files::readFile(paths::controlKeyPath(dataDir), 4096);
    return key.ok() ? *key : std::string();
}

// Ends the view when the settings or the control key change, and keeps the
// camera's session alive otherwise; one thread per viewer.
class keepAliveWatcher {
public:
    keepAliveWatcher(protectRTSPSession& s, std::string dataDir, std::string authorization,
                     std::atomic<bool>& cancelled)
        : thread_([this, &s, dataDir = std::move(dataDir), authorization = std::move(authorization),
                   &cancelled](std::stop_token stop) {
              std::mutex mu;
              std::condition_variable_any cv;
              for (;;) {
                  std::unique_lock<std::mutex> l(mu);
                  // The predicate never holds, so each wait ends only when the keep-alive period
                  // passes or stop is requested, which the jthread's destructor does before
                  // joining.
                  cv.wait_for(l, stop, seconds(s.keepAliveSeconds()), [] { return false; });
                  if (stop.stop_requested()) return;
                  auto now = readCameraSettings(files::joinPath(dataDir, "lighting"));
                  const std::string key = readControlKey(dataDir);
                  // A settings file that differs or can't be read, a missing key, or an
                  // Authorization header other than "Bearer " plus the current key ends the view;
                  // otherwise the OPTIONS request serves as the camera keep-alive, and its failure
                  // also ends the view.
                  bool same = now.ok() && *now == s.settings() && !key.empty() && authorization == "Bearer " + key;
                  if (!same || !s.write("OPTIONS", s.url()).ok()) {
                      // The relay's stop check sees cancelled before its next read; close ends the
                      // camera connection in case the relay is waiting in a read.
                      cancelled = true;
                      s.close();
                      return;
                  }
              }
          }) {}

private:
    std::jthread thread_;
};

}  // namespace

protectRTSPSession::protectRTSPSession(std::unique_ptr<tls::ClientStream> stream, std::string url,
                                       protectSettings settings)
    : stream_(std::move(stream)), url_(std::move(url)), settings_(std::move(settings)) {}

Result<uint32_t> protectRTSPSession::write(std::string_view method, std::string_view target,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
    // Holding writeMu_ keeps the CSeq increment, the Session ID and the stream write together, so
    // the watcher's OPTIONS and the relay's requests never interleave or share a number; each
    // write gets 3 s.
    std::lock_guard<std::mutex> l(writeMu_);
    const uint32_t cseq = ++cseq_;
    if (auto e = stream_->write(composeRTSPRequest(method, target, cseq, sessionID_, headers), seconds(3))) return *e;
    return cseq;
}

Result<rtspMessage> protectRTSPSession::read(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Already buffered bytes are parsed before reading, since one TLS read can bring several
    // messages; the deadline bounds the whole call, not each read.
    for (;;) {
        auto parsed = readProtectRTSP(buffer_);
        if (!parsed.ok()) return parsed.error();
        if (*parsed) {
            // Only the parsed message's bytes leave the buffer; anything after it waits for the
            // next call.
            buffer_.erase(0, (*parsed)->consumed);
            return std::move((*parsed)->message);
        }
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left <= Duration(0)) return Error("camera stream: i/o timeout");
        char chunk[kReadChunk];
        auto n = stream_->read(chunk, sizeof chunk, left);
        if (!n.ok()) return n.error();
        // A zero-byte read means the camera closed the connection.
        if (*n == 0) return Error("camera stream: connection closed");
        buffer_.append(chunk, *n);
    }
}

Result<rtspMessage> protectRTSPSession::request(std::string_view method, std::string_view target,
                                                const std::vector<std::pair<std::string, std::string>>& headers) {
    auto cseq = write(method, target, headers);
    if (!cseq.ok()) return errCameraVideo();
    const auto deadline = std::chrono::steady_clock::now() + seconds(6);
    // Interleaved media can arrive before the answer, so up to 128 messages are read within one 6
    // s deadline. The first non-interleaved one must be this request's answer with a 2xx status,
    // or the request fails. Every failure becomes errCameraVideo.
    for (int i = 0; i < 128; ++i) {
        auto m = read(std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()));
        if (!m.ok()) return errCameraVideo();
        if (m->interleaved) continue;
        if (m->status < 200 || m->status > 299 || m->header("cseq") != std::to_string(*cseq)) return errCameraVideo();
        return m;
    }
    return errCameraVideo();
}

Result<std::unique_ptr<tls::ClientStream>> dialProtectStream(const protectSettings& s, std::string_view url,
                                                             const consoleDialer& d, Duration timeout) {
    auto u = parseURL(url);
    if (!u) return errCameraVideo();
    // The URL's host goes through tls::resolvePrivateIPv4 and is dialed at kStreamPort, whatever
    // port the URL names; consoleTLS is given that host name. Any failure becomes errCameraVideo.
    auto ip = tls::resolvePrivateIPv4(u->host);
    if (!ip.ok()) return errCameraVideo();
    auto stream = tls::ClientStream::dial(*ip, kStreamPort, consoleTLS(s, u->host, d), timeout);
    if (!stream.ok()) return errCameraVideo();
    return stream;
}

Result<protectVideoTrack> startProtectRTSP(protectRTSPSession& s) {
    auto described = s.request("DESCRIBE", s.url_, {{"Accept", "application/sdp"}});
    if (!described.ok()) return errCameraVideo();
    auto track = parseProtectSDP(described->body);
    if (!track.ok()) return errCameraVideo();
    // The track's control may be relative; it resolves against Content-Base when the DESCRIBE
    // answer has one, otherwise against the session URL.
    const std::string base = described->headers.count("content-base") ? described->header("content-base") : s.url_;
    auto control = protectControlURL(track->control, base, s.settings_);
    if (!control.ok()) return errCameraVideo();
    // Asks for RTP on channel 0 and RTCP on channel 1 of this connection; any other transport in
    // the answer is refused, and the relay reads only channel 0.
    auto setup = s.request("SETUP", *control, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    if (!setup.ok() || !transportAccepted(setup->header("transport"))) return errCameraVideo();
    auto session = parseSessionHeader(setup->header("session"));
    if (!session.ok()) return errCameraVideo();
    {
        // Stored under writeMu_ because write reads sessionID_ there; PLAY below and every later
        // OPTIONS carry it.
        std::lock_guard<std::mutex> l(s.writeMu_);
        s.sessionID_ = session->id;
        s.keepAlive_ = session->keepAliveSeconds;
    }
    // PLAY targets the session URL, not the track's control URL.
    if (!s.request("PLAY", s.url_, {{"Range", "npt=0.000-"}}).ok()) return errCameraVideo();
    return track;
}

Err relayProtectVideo(protectRTSPSession& s, protectVideoTrack& track,
                      const std::function<Err(std::string_view record)>& emit, const std::function<bool()>& stop,
                      const Clock& clock) {
    protectDepacketizer depacketizer(track);
    frameClock times;
    Instant lastEmit = clock.now();
    std::string codec;
    bool keySeen = false;
    for (;;) {
        if (stop()) return Error("live view ended");
        // The read waits only for what is left of the 10 s frame budget, so a stream that stops
        // producing frames ends here or in the read.
        const Duration left = lastEmit + kNoFrameLimit - clock.now();
        if (left <= Duration(0)) return errCameraVideo();
        auto m = s.read(left);
        if (!m.ok()) return m.error();
        // Answers to the watcher's OPTIONS arrive as non-interleaved messages and are skipped
        // here, as is channel 1.
        if (!m->interleaved || m->channel != 0) continue;
        auto unit = depacketizer.push(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m->payload.data()), m->payload.size()));
        if (!unit.ok()) return unit.error();
        // Nothing is emitted before a usable key unit, so the browser decoder starts on one.
        if (!*unit || (!keySeen && !(*unit)->key)) continue;
        protectAccessUnit& au = **unit;
        if (au.key) {
            auto name = track.browserCodec();
            // A key unit whose parameter sets aren't all known yet is dropped and keySeen stays
            // false, so the delta units after it are dropped too.
            if (!name.ok()) continue;
            keySeen = true;
            // The codec record goes out before the first frame, and again only when the codec
            // string changes.
            if (*name != codec) {
                codec = *name;
                if (auto e = emit(codecRecord(codec))) return e;
            }
            // Every key unit carries the parameter sets in front, so decoding can start at any key
            // frame.
            au.data = track.parameterSetsAnnexB() + au.data;
        }
        // Example: a first key unit at RTP 1000 gives 0 µs; the next at 4000 adds 3000 ticks at 90
        // kHz, about 33 ms. A step over 10 s ends the relay.
        auto micros = times.next(au.timestamp);
        if (!micros.ok()) return micros.error();
        if (auto e = emit(frameRecord(au.key, *micros, au.data))) return e;
        lastEmit = clock.now();
    }
}

protectLiveRelay::protectLiveRelay(consoleDialer dialer, std::shared_ptr<const Clock> clock)
    : dialer_(std::move(dialer)), clock_(clock ? std::move(clock) : SystemClock::shared()) {}

void protectLiveRelay::serve(http::ResponseWriter& w, http::Request& r, const std::string& dataDir) {
    if (r.method != "GET") {
        w.header().set("Allow", "GET");
        return http::error(w, "Read-only camera", 405);
    }
    // Checked before any camera work, so a refused request costs no slot or connection.
    if (!localSecretRequest(r))
        return http::error(w, "Live video requires localhost or trusted HTTPS. Snapshots remain available.", 403);
    std::string id;
    // The first id parameter counts; an unparsable query leaves id empty for validCameraID to
    // judge.
    if (auto pairs = parseQuery(r.rawQuery)) {
        auto it = std::find_if(pairs->begin(), pairs->end(), [](const auto& p) { return p.first == "id"; });
        if (it != pairs->end()) id = it->second;
    }
    if (!validCameraID(id)) return http::error(w, "Invalid camera identity", 400);
    auto settings = readCameraSettings(files::joinPath(dataDir, "lighting"));
    // A read failure or any error from validate gives 409.
    if (!settings.ok() || validate(*settings)) return http::error(w, "Configure Protect in Room cameras first", 409);

    // fetch_sub returns the count before the decrement; 0 or below means no slot was free, and the
    // decrement is undone. Example: from 2, two viewers take it to 1 and 0; a third sees 0,
    // restores it and gets 429.
    if (slots_.fetch_sub(1) <= 0) {
        ++slots_;
        return http::error(w, "Two live viewers are already connected. Stop one or use snapshots.", 429);
    }
    // Gives the slot back on every return below, including after streaming.
    struct slotReturn {
        std::atomic<int>& slots;
        ~slotReturn() { ++slots; }
    } slot{slots_};
    const Instant viewEnds = clock_->now() + kViewLimit;

    auto url = lookupProtectStream(*settings, id, dialer_);
    if (!url.ok())
        return http::error(w,
                           "No usable RTSPS stream. Enable a camera stream in Protect, or choose Snapshots. Check the "
                           "console certificate and key.",
                           502);
    auto stream = dialProtectStream(*settings, *url, dialer_, seconds(6));
    if (!stream.ok())
        return http::error(
            w, "Cannot verify or connect to the camera stream. Choose Snapshots or check the console certificate.",
            502);
    protectRTSPSession session(std::move(*stream), *url, *settings);
    auto track = startProtectRTSP(session);
    if (!track.ok())
        return http::error(w, "The camera did not offer supported H.264/H.265 over RTSPS. Choose Snapshots.", 502);
    // The write timeout is set to zero before the headers go out; a writer that refuses this gets
    // a 503 instead of a stream. emit then sets 5 s before each record.
    if (!w.setWriteTimeout(Duration(0)))
        return http::error(w, "Live streaming is unavailable on this server. Choose Snapshots.", 503);
    w.header().set("Content-Type", "application/x-lumivar-video");
    // Asks proxies that honour this header to pass each record on without buffering.
    w.header().set("X-Accel-Buffering", "no");
    w.writeHeader(200);
    // A failed flush ends the view here; returning frees the slot.
    if (w.flush()) return;

    std::atomic<bool> cancelled{false};
    // Declared after session, so it is stopped and joined before the session is destroyed.
    keepAliveWatcher watcher(session, dataDir, r.headers.get("Authorization"), cancelled);
    auto emit = [&w](std::string_view record) -> Err {
        w.setWriteTimeout(seconds(5));
        if (auto e = w.write(record)) return e;
        return w.flush();
    };
    // Checked before each read: the watcher's cancel or the 600 s view limit.
    auto stop = [&] { return cancelled.load() || !(clock_->now() < viewEnds); };
    // The relay's end is the end of the answer; the browser reports it.
    (void)relayProtectVideo(session, *track, emit, stop, *clock_);
    session.close();
}

}  // namespace lumivar::camera
