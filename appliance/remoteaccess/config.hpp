// What the remote connector knows and keeps: its configuration, the central
// service endpoint and its validation, the device identity with its SSH key
// pair, the persisted state file "identity.json", and the private state
// directory with its lock.
//
// Every check here returns the owner-facing message as its error text. The
// file helpers refuse anything that is not plainly private to the effective
// user: a directory or state file with group or other permission bits, or one
// owned by somebody else, is treated as foreign.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "remoteaccess/control_records.hpp"
#include "remoteaccess/software_status.hpp"

namespace lumivar::remoteaccess {

struct Config {
    std::string Directory;
    std::string Socket;
    std::string Defaults;
    std::string Generation;
    std::string HostKey;
    std::string AuthorizedKeys;
    std::string Name;
    std::string UpdateDirectory;
    bool Development = false;
    int64_t TestSSHPort = 0;
};

struct Identity {
    std::string person, group, id, credential, claim, tunnelKey, privateKey, hostKey;
    bool registered = false;
    std::string epoch, confirm;
    bool retry = false;
    bool operator==(const Identity&) const = default;
};

struct SavedState {
    int64_t schema = 1;
    std::string generation;
    Endpoint endpoint;
    bool enabled = false;
    std::optional<Identity> identity;
};

// The parts of an origin the connector uses.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;  // 0 when the origin names none
};

bool isHex32(std::string_view s);
bool isHostName(std::string_view s);

// The normalised "ssh-ed25519 <base64>" line of one Ed25519 public key.
Result<std::string> publicKey(std::string_view text);
// The owner-facing message of the first failed rule, or none.
Err validateEndpoint(const Endpoint& e, bool development);
// Splits a validated origin; an error for one that does not parse.
Result<Origin> parseOrigin(std::string_view origin);
// "host:port" of a gateway, split; false when it is not of that form.
bool splitGateway(std::string_view gateway, std::string& host, int& port);
Result<Endpoint> loadDefaults(const std::string& path, bool development);

// n random bytes as 2n lower-case hex; stops the process when the system's
// random source fails, as nothing safe can be made without it.
std::string token(size_t n);

Err privateDirectory(const std::string& path);
// An open, exclusively locked "service.lock" in the directory; closing the
// descriptor releases it.
Result<int> lockState(const std::string& directory);
// Atomic replacement of a private file (mode 0600) in the state directory.
Err atomicWrite(const std::string& path, std::string_view bytes);

// The system's own ssh-keygen and ssh, never looked up through PATH, and the
// fixed environment they run with.
inline constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
inline constexpr const char* kSsh = "/usr/bin/ssh";
const std::vector<std::string>& toolEnvironment();
// The longest an external identity program may run.
inline constexpr Duration kKeygenLimit = std::chrono::seconds(10);

Result<Identity> newIdentity(const Config& config, const std::string& keygen = kSshKeygen);
bool validIdentity(const std::optional<Identity>& identity);

std::string encodeEndpoint(const Endpoint& e);
std::string encodeState(const SavedState& s);
// Strict decoding: exactly one object, unknown members refused.
Result<SavedState> decodeState(std::string_view text);

}  // namespace lumivar::remoteaccess
