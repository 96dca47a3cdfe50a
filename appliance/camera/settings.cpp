/*
 * Checks, normalises, stores and reads the camera settings, and keeps stream addresses on the
 * configured console. validate runs the console, fingerprint and key checks in that order and
 * stops at the first failure, rewriting console and fingerprint into their stored forms as it
 * goes. Settings travel as JSON: encodeSettingsFile writes the key, encodeSettingsReply replaces
 * it with a flag, and decodeSettings reads the text back. protectStreamURL and protectControlURL
 * take the console host from the settings, so they refuse every address while the stored console
 * fails to parse.
 */
#include "camera/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "camera/url.hpp"
#include "platform/files.hpp"
#include "platform/ip.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace lumivar::camera {

namespace {

std::string_view trim(std::string_view s) { return text::trimASCIISpace(s); }

std::string lower(std::string_view s) { return text::asciiLower(s); }

bool isPrivate4(const net::IPAddress& a) {
    if (!a.is4()) return false;
    const uint8_t* b = a.bytes();
    // Private ranges are 10/8, 172.16/12 and 192.168/16; the mask keeps the high four bits, so
    // 172.31 gives 31 & 0xf0 = 16 and passes, while 172.32 gives 32 and fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

Err validateConsole(protectSettings& s) {
    const Error address("enter the console HTTPS address without a path");
    // The length limit applies to the untrimmed text; parsing then uses the trimmed text.
    if (s.console.size() > 512) return address;
    auto u = parseURL(trim(s.console));
    if (!u || u->scheme != "https" || u->host.empty() || u->hasUser || u->hasQuery || u->hasFragment ||
        !(u->path.empty() || u->path == "/"))
        return address;
    // The port must be exactly "443", so "0443" or an empty port after ":" is refused.
    if (u->hasPort && u->port != "443") return Error("use the console HTTPS port 443");
    if (u->bracketed) return Error("choose a private LAN console");
    // Host names pass without a lookup; only an IPv4 literal outside the private ranges is refused
    // here, and every bracketed literal was refused just above.
    if (auto ip = net::parseIP(u->host); ip && !isPrivate4(*ip)) return Error("choose a private LAN console");
    s.console = "https://" + lower(u->host) + (u->hasPort ? ":" + u->port : "");
    return {};
}

Err validateFingerprint(protectSettings& s) {
    std::string f;
    // Colons are dropped wherever they sit and letters are lower-cased, so 32 colon-separated
    // pairs such as "AB:CD:..." become 64 hex characters.
    for (char c : trim(s.fingerprint)) {
        if (c != ':') f += char(std::tolower(static_cast<unsigned char>(c)));
    }
    bool hex = std::all_of(f.begin(), f.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // An empty result is accepted and stored as no fingerprint.
    if (!f.empty() && (f.size() != 64 || !hex)) return Error("enter the console certificate SHA-256 fingerprint");
    s.fingerprint = f;
    return {};
}

}  // namespace

Err validate(protectSettings& s) {
    if (auto e = validateConsole(s)) return e;
    if (auto e = validateFingerprint(s)) return e;
    // The key is stored untrimmed; only its trimmed form must be non-empty, the size limit applies
    // to the raw text, and a CR or LF anywhere refuses it.
    if (trim(s.key).empty() || s.key.size() > 4096 || s.key.find_first_of("\r\n") != std::string::npos)
        return Error("enter the read-only Protect integration key");
    return {};
}

Result<protectSettings> readCameraSettings(const std::string& directory) {
    auto bytes = files::readFile(files::joinPath(directory, "protect.json"), kMaxSettingsFile);
    if (!bytes.ok()) {
        // Only a missing file counts as "not configured"; any other read error is returned to the
        // caller.
        if (bytes.error().sysErrno() == ENOENT) return protectSettings{};
        return bytes.error();
    }
    // The stored file must hold a single JSON value with nothing after it.
    return decodeSettings(*bytes, false);
}

std::string encodeSettingsFile(const protectSettings& s) {
    std::string out;
    json::Writer(out)
        .beginObject()
        .key("console")
        .string(s.console)
        .key("fingerprint")
        .string(s.fingerprint)
        .key("key")
        .string(s.key)
        .endObject();
    return out;
}

std::string encodeSettingsReply(const protectSettings& s) {
    std::string out;
    json::Writer(out)
        .beginObject()
        .key("console")
        .string(s.console)
        .key("fingerprint")
        .string(s.fingerprint)
        .key("configured")
        .boolean(!s.key.empty())
        .endObject();
    return out;
}

Result<protectSettings> decodeSettings(std::string_view text, bool leadingValueOnly) {
    json::ParseOptions options;
    options.requireSingleValue = !leadingValueOnly;
    json::Document doc;
    if (auto e = json::Document::parse(text, options, doc)) return Error("camera settings: " + e->message);
    json::Value v = doc.root();
    if (!v.isObject()) return Error("camera settings: expected an object");
    protectSettings s;
    const std::pair<const char*, std::string*> fields[] = {
        {"console", &s.console}, {"fingerprint", &s.fingerprint}, {"key", &s.key}};
    for (auto [name, out] : fields) {
        json::Value m = v.field(name);
        // An absent or null member leaves its field empty instead of failing.
        if (!m.exists() || m.isNull()) continue;
        if (!m.isString()) return Error(std::string("camera settings: ") + name + " must be a string");
        *out = m.str();
    }
    return s;
}

bool localSecretRequest(const http::Request& r) {
    // TLS alone is enough; plain HTTP also needs a loopback peer and a loopback or "localhost"
    // Host.
    if (r.tls) return true;
    auto peer = net::splitHostPort(r.remoteAddress);
    if (!peer.ok()) return false;
    auto peerIP = net::parseIP(peer->host);
    if (!peerIP || !peerIP->isLoopback()) return false;
    std::string host = r.host();
    // The Host port is dropped when splitHostPort accepts the text; a bracketed literal left whole
    // is unwrapped below, so "[::1]" reaches parseIP as "::1".
    if (auto hp = net::splitHostPort(host); hp.ok()) host = hp->host;
    if (lower(host) == "localhost") return true;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto ip = net::parseIP(host);
    return ip && ip->isLoopback();
}

Result<std::string> protectStreamURL(std::string_view text, const protectSettings& s) {
    // Spaces, tabs and line breaks are refused before parsing, as is text of 4097 bytes or more.
    if (text.size() >= 4097 || text.find_first_of("\r\n\t ") != std::string_view::npos) return errCameraVideo();
    auto u = parseURL(text);
    auto console = parseURL(s.console);
    if (!u || !console) return errCameraVideo();
    // The host must equal the console host, ignoring letter case, so a stream address can only
    // point back at the console.
    if (u->scheme != "rtsps" || u->hasUser || u->hasFragment || lower(u->host) != lower(console->host))
        return errCameraVideo();
    // The port must be absent or exactly 7441, and the path must be non-empty.
    if ((u->hasPort && u->port != "7441") || u->path.empty()) return errCameraVideo();
    auto query = parseQuery(u->query);
    if (!query) return errCameraVideo();
    std::erase_if(*query, [](const auto& p) { return lower(p.first) == "enablesrtp"; });
    u->query = encodeQuery(std::move(*query));
    u->hasQuery = !u->query.empty();
    return u->str();
}

Result<std::string> protectControlURL(std::string_view control, std::string_view base, const protectSettings& s) {
    auto checkedBase = protectStreamURL(base, s);
    if (!checkedBase.ok()) return checkedBase;
    // The base is checked first, so even an empty or "*" control fails when the base does.
    if (control.empty() || control == "*") return checkedBase;
    // An absolute control address is checked on its own and does not depend on the base.
    if (control.find("://") != std::string_view::npos) return protectStreamURL(control, s);
    // A relative control must not hold whitespace, "?" or "#", and must not start with "/".
    if (control.find_first_of("\r\n\t ?#") != std::string_view::npos || control.front() == '/') return errCameraVideo();
    auto u = parseURL(*checkedBase);
    if (!u) return errCameraVideo();
    std::string path = u->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Trailing slashes are collapsed, so base path "/live/" and control "trackID=1" give
    // "/live/trackID=1"; str() keeps the base query, and the result goes through the stream checks
    // again.
    u->path = path + "/" + std::string(control);
    return protectStreamURL(u->str(), s);
}

}  // namespace lumivar::camera
