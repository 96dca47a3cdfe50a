// JSON records of the connector: the owner's actions, the central service's
// heartbeat report, update requests, the software status file, and their
// strict readers. Everything the central service sends passes through
// decodeReport or decodeAnswer, which bound nesting and refuse trailing data.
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

struct UpdateRequest {
    std::string id, release, version;
    int64_t expires = 0;
    std::string state;
    bool operator==(const UpdateRequest&) const = default;
};

struct Candidate {
    std::string person, group, nonce;
};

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

struct Action {
    std::string jobId, release, action;
    Endpoint endpoint;
    std::string nonce;
};

struct SoftwareStatus {
    std::string id, jobId, state, release, version, sourceCommit, message;
    int64_t observedAt = 0;
};

// One Endpoint object and nothing but white space after it; trailingMessage
// is the error for anything after it.
Result<Endpoint> decodeEndpointText(std::string_view text, const char* trailingMessage);
// A strict owner action: one object, unknown members refused.
Result<Action> decodeAction(std::string_view text);
// The heartbeat answer: unknown members ignored, nothing after the value.
Result<Report> decodeReport(std::string_view text);
// An answer whose members are all ignored: exactly one JSON value.
Err decodeAnswer(std::string_view text);
// The software status file; an error for anything the fallback replaces.
Result<SoftwareStatus> decodeSoftwareStatus(std::string_view text);

void writeEndpoint(json::Writer& w, const Endpoint& e);
void writeUpdate(json::Writer& w, const std::optional<UpdateRequest>& u);
void writeCandidate(json::Writer& w, const std::optional<Candidate>& c);
std::string encodeAction(const Action& a);

// The software status file "status.json" of the update directory, or the
// idle fallback when it is missing, not a plain file, too large or invalid.
SoftwareStatus readSoftwareStatus(const std::string& directory);
// The source revision this program was built from; empty when the build
// records none.
std::string sourceCommit();

}  // namespace lumivar::remoteaccess
