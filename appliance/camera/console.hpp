// The console's integration API as the web service uses it: one HTTPS GET
// per call over a fresh connection that dials only private LAN addresses and
// checks the console's certificate (pinned, or verified as usual), the
// camera list and snapshot routes, and the lookup of a camera's RTSPS
// stream address. Console failures reach the browser as fixed messages; the
// causes (dial, TLS, pin) are not shown.
#pragma once

#include <string>
#include <string_view>

#include "camera/settings.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/tls_stream.hpp"

namespace lumivar::camera {

inline constexpr size_t kMaxConsoleBody = 6291456;  // 6 MiB
inline constexpr size_t kMaxStreamList = 16384;
inline constexpr size_t kMaxCameraList = 512;

// Where and how to reach the console. caFile replaces the system's trust
// store for chain verification (tests name their own authority).
struct consoleDialer {
    std::string caFile;
    Duration timeout = std::chrono::seconds(5);
};

// The TLS settings for the console's host: the pin when one is set.
tls::ClientSettings consoleTLS(const protectSettings& s, const std::string& host, const consoleDialer& d);

// GET console + path with the key; the answer as it came, redirects included.
Result<tls::HttpsAnswer> protectGet(const protectSettings& s, std::string_view path, size_t maxBody,
                                    const consoleDialer& d);

// "/api/protect/cameras" and "/api/protect/snapshot" (the caller has checked
// the control key); settings from dataDir/"lighting"/"protect.json".
void serveCamera(http::ResponseWriter& w, http::Request& r, const std::string& dataDir, const consoleDialer& d);

// The RTSPS address to play for a camera: the first of "medium", "low" and
// "high" that passes protectStreamURL; errCameraVideo otherwise.
Result<std::string> lookupProtectStream(const protectSettings& s, std::string_view cameraID, const consoleDialer& d);

// Whether id matches ^[A-Za-z0-9_-]{1,100}$.
bool validCameraID(std::string_view id);

// "image/jpeg", "image/png" or "" from the first bytes.
std::string_view sniffImage(std::string_view body);

}  // namespace lumivar::camera
