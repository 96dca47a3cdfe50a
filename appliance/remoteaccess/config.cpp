#include "remoteaccess/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_decode.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"
#include "remoteaccess/decode.hpp"

namespace lumivar::remoteaccess {

namespace {

bool allOf(std::string_view s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A decimal port 1..65535 without sign or leading garbage.
bool parsePort(std::string_view s, int& port) {
    if (s.empty() || s.size() > 5) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = v;
    return true;
}

}  // namespace

bool isHex32(std::string_view s) { return allOf(s, 32); }

bool isHostName(std::string_view s) {
    if (s.empty() || !isAlnum(s[0])) return false;
    for (char c : s)
        if (!isAlnum(c) && c != '.' && c != '-') return false;
    return true;
}

Result<std::string> publicKey(std::string_view text) {
    const Error plain("Use one plain Ed25519 public key");
    if (text.size() > 1024 || text.find_first_of("\r\n") != std::string_view::npos) return plain;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\v' || text[i] == '\f')) ++i;
        size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\v' || text[i] == '\f')) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    if (fields.size() < 2 || fields[0] != "ssh-ed25519") return plain;
    auto blob = base64Decode(fields[1]);
    static const std::string prefix = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    if (!blob || blob->size() != 51 || blob->compare(0, prefix.size(), prefix) != 0)
        return Error("Invalid Ed25519 public key");
    return "ssh-ed25519 " + base64Encode(*blob);
}

Result<Origin> parseOrigin(std::string_view origin) {
    const Error bad("Use a server origin without a path, credentials or query");
    if (origin.size() > 250) return bad;
    size_t colon = origin.find("://");
    if (colon == std::string_view::npos || colon == 0) return bad;
    Origin o;
    o.scheme = std::string(origin.substr(0, colon));
    for (char& c : o.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string_view authority = origin.substr(colon + 3);
    if (authority.empty() || authority.find_first_of("/?#@\\") != std::string_view::npos) return bad;
    std::string_view host = authority;
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
        host = authority.substr(0, pc);
        if (!parsePort(authority.substr(pc + 1), o.port)) return Error("Invalid central server port");
    }
    if (!isHostName(host)) return bad;
    o.host = std::string(host);
    return o;
}

bool splitGateway(std::string_view gateway, std::string& host, int& port) {
    size_t pc = gateway.rfind(':');
    if (pc == std::string_view::npos) return false;
    if (!isHostName(gateway.substr(0, pc)) || !parsePort(gateway.substr(pc + 1), port)) return false;
    host = std::string(gateway.substr(0, pc));
    return true;
}

Err validateEndpoint(const Endpoint& e, bool development) {
    if (e.origin.empty()) {
        if (e.gateway.empty() && e.gatewayKey.empty()) return {};
        return Error("Set a central HTTPS address first");
    }
    // The port is checked last among the origin's rules, so parse it apart.
    std::string withoutPort = e.origin;
    auto o = parseOrigin(e.origin);
    bool badPort = !o.ok() && o.error().message() == "Invalid central server port";
    if (badPort) {
        size_t pc = e.origin.rfind(':');
        withoutPort = e.origin.substr(0, pc);
        auto o2 = parseOrigin(withoutPort);
        if (!o2.ok()) return o2.error();
        o = std::move(o2);
    } else if (!o.ok()) {
        return o.error();
    }
    bool devHTTP = development && o->scheme == "http" && o->host == "127.0.0.1" && (o->port != 0 || badPort);
    if (o->scheme != "https" && !devHTTP) return Error("The central server requires HTTPS");
    if (development && o->host != "127.0.0.1") return Error("Development connections must use loopback");
    if (badPort) return Error("Invalid central server port");
    if (e.gateway.empty() && e.gatewayKey.empty()) return {};
    std::string host;
    int port = 0;
    if (!splitGateway(e.gateway, host, port) || (development && host != "127.0.0.1"))
        return Error("Use an SSH gateway hostname and port");
    if (auto k = publicKey(e.gatewayKey); !k.ok()) return k.error();
    return {};
}

Result<Endpoint> loadDefaults(const std::string& path, bool development) {
    auto text = files::readFile(path, 1 << 20);
    if (!text.ok()) return text.error();
    if (text->size() > 4096) return Error("Server defaults too large");
    auto e = decodeEndpointText(*text, "Unexpected image profile data");
    if (!e.ok()) return e.error();
    if (auto err = validateEndpoint(*e, development)) return *err;
    return *e;
}

std::string token(size_t n) {
    auto r = randomHex(n);
    if (!r.ok()) {
        std::fputs("System random source unavailable\n", stderr);
        std::_Exit(1);
    }
    return *r;
}

Err privateDirectory(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        return Error("Remote state must be a private directory");
    return {};
}

Result<int> lockState(const std::string& directory) {
    if (auto e = privateDirectory(directory)) return *e;
    std::string path = files::joinPath(directory, "service.lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::fromErrno("open " + path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Error("Remote connector is already running");
        return Error::fromErrno("lock " + path, err);
    }
    return fd;
}

Err atomicWrite(const std::string& path, std::string_view bytes) {
    auto out = files::replaceFileAtomic(path, bytes, 0600, ".remote-", files::syncDirectory);
    return out.err;
}

const std::vector<std::string>& toolEnvironment() {
    static const std::vector<std::string> env{"PATH=/usr/bin:/bin", "LANG=C", "LC_ALL=C", "HOME=/nonexistent"};
    return env;
}

namespace {

// A temporary folder removed with its content when the holder goes.
struct TempDir {
    std::string path;
    ~TempDir() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Result<std::string> readPublicKeyFile(const std::string& path) {
    auto text = files::readFile(path, 16384);
    if (!text.ok()) return text.error();
    return publicKey(text::trimSpace(*text));
}

}  // namespace

Result<Identity> newIdentity(const Config& config, const std::string& keygen) {
    auto host = files::readFile(config.HostKey, 16384);
    if (!host.ok()) return Error("Waiting for the Pi SSH host identity");
    auto hostKey = publicKey(text::trimSpace(*host));
    if (!hostKey.ok()) return hostKey.error();

    TempDir temp;
    temp.path = files::joinPath(config.Directory, ".key-" + token(8));
    if (::mkdir(temp.path.c_str(), 0700) != 0) return Error::fromErrno("mkdir " + temp.path, errno);
    const std::string keyPath = files::joinPath(temp.path, "tunnel");
    auto ran = runCommandWithEnvironment(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", keyPath}, toolEnvironment(),
                                         kKeygenLimit);
    if (!ran.ok() || ran->exitStatus != 0) return Error("Cannot create device tunnel identity");

    auto privateKey = files::readFile(keyPath, 16384);
    if (!privateKey.ok()) return privateKey.error();
    auto tunnelKey = readPublicKeyFile(keyPath + ".pub");
    if (!tunnelKey.ok()) return tunnelKey.error();

    Identity id;
    id.id = token(16);
    id.credential = token(32);
    id.claim = token(16);
    id.tunnelKey = *tunnelKey;
    id.privateKey = *privateKey;
    id.hostKey = *hostKey;
    return id;
}

bool validIdentity(const std::optional<Identity>& identity) {
    if (!identity) return true;
    const Identity& i = *identity;
    static const std::string_view marker = "-----BEGIN OPENSSH PRIVATE KEY-----";
    if (!isHex32(i.id) || !isHex32(i.claim) || !isHex64(i.credential)) return false;
    if (!publicKey(i.tunnelKey).ok() || !publicKey(i.hostKey).ok()) return false;
    if (i.privateKey.size() < 35 || i.privateKey.size() > 8191 || i.privateKey.compare(0, 35, marker) != 0)
        return false;
    if (!i.epoch.empty() && !isHex64(i.epoch)) return false;
    if (!i.confirm.empty() && !isHex64(i.confirm)) return false;
    return true;
}

}  // namespace lumivar::remoteaccess
