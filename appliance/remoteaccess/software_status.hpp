// The software status the image's update service leaves in "status.json" of
// its receipts folder, as the connector and the owner gateway read it.
//
// readSoftwareStatus never fails: anything it cannot trust gives the idle
// status ("Check for a signed software release."). That is an empty folder
// name; a "status.json" that is not a regular file (a link is not followed)
// or is larger than 4096 bytes, cannot be read or is not one JSON object of
// the record's fields; a non-empty release or jobId that is not 64
// lower-case hex characters; a message over 300 bytes or a version over 80
// bytes; or a state other than "ready", "failed", "current", "checking",
// "available", "installing" and "downloading". Unknown members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace lumivar::remoteaccess {

struct SoftwareStatus {
    std::string id;
    std::string jobId;
    std::string state;
    std::string release;
    std::string version;
    std::string sourceCommit;
    std::string message;
    int64_t observedAt = 0;
};

SoftwareStatus idleSoftwareStatus();

// The status a file's text holds, or the idle one (the rules above but the
// file checks).
SoftwareStatus softwareStatusFromText(std::string_view text);

SoftwareStatus readSoftwareStatus(const std::string& directory);

std::string encodeSoftwareStatus(const SoftwareStatus& s);

// 64 lower-case hexadecimal characters.
bool isHex64(std::string_view s);

}  // namespace lumivar::remoteaccess
