// The records the connector's owner control socket exchanges with the owner
// gateway: the owner's `Action` (request body of POST "/status") and the
// connector's `Status` (its answer), with the central endpoint, pending
// update request and linking candidate they carry.
//
// Decoding follows the typed JSON rules of the platform: member keys match
// fields ignoring letter case, the last of repeated members wins, null leaves
// a field at its zero value (an absent record for pendingUpdate and
// candidate), and a value of the wrong type is an error. An Action refuses
// unknown members; a Status drops them. Encoding writes every field in the
// record's order as one compact JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace lumivar::remoteaccess {

struct Endpoint {
    std::string origin;
    std::string gateway;
    std::string gatewayKey;
};

struct Action {
    std::string jobId;
    std::string release;
    std::string action;
    Endpoint endpoint;
    std::string nonce;
};

struct UpdateRequest {
    std::string id;
    std::string release;
    std::string version;
    int64_t expires = 0;
    std::string state;
};

struct Candidate {
    std::string person;
    std::string group;
    std::string nonce;
};

// Times are kept as the RFC 3339 texts the connector sent.
struct Status {
    std::optional<UpdateRequest> pendingUpdate;
    Endpoint endpoint;
    bool enabled = false;
    std::string deviceID;
    std::string claim;
    bool linked = false;
    std::string person;
    std::string group;
    std::optional<Candidate> candidate;
    std::string message;
    std::string lastContact;
    std::string maintenanceUntil;
    bool tunnel = false;
    bool needsRepair = false;
};

Err decodeAction(json::Value root, Action& out);
Err decodeStatus(json::Value root, Status& out);

// One JSON text as a whole (white space around it allowed).
Result<Action> parseAction(std::string_view text);
Result<Status> parseStatus(std::string_view text);

std::string encodeAction(const Action& a);
std::string encodeStatus(const Status& s);

}  // namespace lumivar::remoteaccess
