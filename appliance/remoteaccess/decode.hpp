// The central service's heartbeat report with its grants, and the strict
// readers of what the central service and the image send the connector.
// Everything the central service sends passes through decodeReport or
// decodeAnswer, which bound nesting and refuse trailing data.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "remoteaccess/config.hpp"

namespace lumivar::remoteaccess {

struct Grant {
    std::string id;
    int64_t port = 0;
    int64_t expires = 0;
    std::string epoch;
};

struct Report {
    std::optional<UpdateRequest> pendingUpdate;
    std::string id;
    bool linked = false;
    std::string epoch;
    std::optional<Candidate> candidate;
    std::vector<Grant> grants;
};

// One Endpoint object and nothing but white space after it; trailingMessage
// is the error for anything after it.
Result<Endpoint> decodeEndpointText(std::string_view text, const char* trailingMessage);
// The heartbeat answer: unknown members ignored, nothing after the value.
Result<Report> decodeReport(std::string_view text);
// An answer whose members are all ignored: exactly one JSON value.
Err decodeAnswer(std::string_view text);

void writeEndpoint(json::Writer& w, const Endpoint& e);

// The source revision this program was built from; empty when the build
// records none.
std::string sourceCommit();

}  // namespace lumivar::remoteaccess
