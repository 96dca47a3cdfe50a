// The room camera's private settings: the console's HTTPS address, an
// optional pinned certificate fingerprint and the read-only integration key.
//
// The lighting state service keeps them in "protect.json" of its lighting
// folder and is the only writer; the web service reads the file for each
// camera request. validate checks and normalises settings in place and
// reports the first failure as a message for the owner. The key leaves the
// lighting state service in no answer: encodeSettingsReply carries only
// whether one is stored. The stream-address checks keep every media address
// on the console's own host and the stream port.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace lumivar::camera {

inline constexpr const char* kErrCameraVideo = "invalid or unsupported camera video";
inline Error errCameraVideo() { return Error(kErrCameraVideo); }

inline constexpr size_t kMaxSettingsBody = 8192;
inline constexpr size_t kMaxSettingsFile = 65536;

struct protectSettings {
    std::string console;      // "https://host" or "https://host:443"
    std::string fingerprint;  // "" or 64 lower-case hex characters
    std::string key;

    bool operator==(const protectSettings&) const = default;
    bool empty() const { return console.empty() && fingerprint.empty() && key.empty(); }
};

// Checks and normalises in place; the first failure as the owner sees it.
Err validate(protectSettings& s);

// directory/"protect.json"; a missing file gives empty settings.
Result<protectSettings> readCameraSettings(const std::string& directory);

// The file's text: {"console","fingerprint","key"} in that order.
std::string encodeSettingsFile(const protectSettings& s);
// What a client sees: {"console","fingerprint","configured"}; never the key.
std::string encodeSettingsReply(const protectSettings& s);
// A JSON object whose members console, fingerprint and key, when present,
// are strings (names matched ignoring case, other members ignored). With
// leadingValueOnly, whatever follows the first value is not looked at.
Result<protectSettings> decodeSettings(std::string_view text, bool leadingValueOnly);

// Whether a request may handle private camera credentials or live video:
// it came over TLS, or from a loopback peer addressed as localhost or a
// loopback address.
bool localSecretRequest(const http::Request& r);

// An RTSPS address on the console's host and the stream port, with any
// "enableSrtp" parameter removed; errCameraVideo otherwise.
Result<std::string> protectStreamURL(std::string_view text, const protectSettings& s);
// The address a session's control attribute names, relative to base.
Result<std::string> protectControlURL(std::string_view control, std::string_view base, const protectSettings& s);

}  // namespace lumivar::camera
