/*
 * Serves read-only camera requests by forwarding them to the console's integration API.
 * serveCamera reads the stored settings, builds the console path and calls protectGet. protectGet
 * resolves the console host to a private IPv4 address, dials TLS with the configured pin or
 * authority, and sends one GET with the API key, with the whole exchange held to one deadline.
 * Camera lists are rebuilt to hold only id and name. Snapshots pass only when their first bytes
 * are a JPEG or PNG signature. lookupProtectStream fetches a camera's stream list and returns the
 * first acceptable address.
 */
#include "camera/console.hpp"

#include <algorithm>
#include <chrono>

#include "camera/url.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace lumivar::camera {

namespace {

const char* kCameraPath = "/proxy/protect/integration/v1/cameras";

void fail(http::ResponseWriter& w, std::string_view text, int status) { http::error(w, text, status); }

// The first "id" query value.
std::string queryID(const http::Request& r) {
    auto pairs = parseQuery(r.rawQuery);
    if (!pairs) return {};
    for (const auto& [name, value] : *pairs) {
        if (name == "id") return value;
    }
    return {};
}

// Fails with 502 when parsing fails (parse returns an error), the root is not an array, or it
// holds more than 512 entries.
void answerCameraList(http::ResponseWriter& w, const std::string& body) {
    json::Document doc;
    json::ParseOptions options;
    if (json::Document::parse(body, options, doc) || !doc.root().isArray() || doc.root().size() > kMaxCameraList)
        return fail(w, "Invalid camera list", 502);
    std::string out;
    json::Writer list(out);
    list.beginArray();
    for (json::Value item : doc.root().elements()) {
        if (!item.isObject()) return fail(w, "Invalid camera list", 502);
        json::Value id = item.field("id"), name = item.field("name");
        // Missing or null id and name become "". Any other non-string type rejects the whole list.
        if ((id.exists() && !id.isNull() && !id.isString()) || (name.exists() && !name.isNull() && !name.isString()))
            return fail(w, "Invalid camera list", 502);
        list.beginObject().key("id").string(id.isString() ? id.str() : "");
        list.key("name").string(name.isString() ? name.str() : "").endObject();
    }
    list.endArray();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    http::writeBody(w, out + "\n");
}

}  // namespace

// Limits id to characters that cannot add path segments or a query when spliced into the console
// path.
bool validCameraID(std::string_view id) {
    return !id.empty() && id.size() <= 100 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

std::string_view sniffImage(std::string_view body) {
    // These are the JPEG start-of-image marker and the PNG file signature.
    if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    return {};
}

tls::ClientSettings consoleTLS(const protectSettings& s, const std::string& host, const consoleDialer& d) {
    return tls::ClientSettings{host, s.fingerprint, d.caFile};
}

Result<tls::HttpsAnswer> protectGet(const protectSettings& s, std::string_view path, size_t maxBody,
                                    const consoleDialer& d) {
    // One time limit covers the whole exchange, the dial included.
    const auto start = std::chrono::steady_clock::now();
    auto u = parseURL(s.console);
    if (!u || u->host.empty()) return Error("invalid console address");
    auto ip = tls::resolvePrivateIPv4(u->host);
    if (!ip.ok()) return ip.error();
    // Without a port in the address, 443 is used.
    const uint16_t port = u->port.empty() ? 443 : uint16_t(std::stoi(u->port));
    auto stream = tls::ClientStream::dial(*ip, port, consoleTLS(s, u->host, d), d.timeout);
    if (!stream.ok()) return stream.error();
    // The Host value carries the port only when the address named one.
    const std::string host = u->hasPort ? u->host + ":" + u->port : u->host;
    // The HTTP exchange gets whatever the dial left of the single timeout.
    const Duration left = d.timeout - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    return tls::httpsGet(**stream, host, path, {{"X-API-Key", s.key}}, maxBody, left);
}

void serveCamera(http::ResponseWriter& w, http::Request& r, const std::string& dataDir, const consoleDialer& d) {
    if (r.method != "GET") {
        w.header().set("Allow", "GET");
        return fail(w, "Read-only camera", 405);
    }
    auto settings = readCameraSettings(files::joinPath(dataDir, "lighting"));
    // Settings that are missing, unreadable or fail validation all give 409.
    if (!settings.ok() || validate(*settings))
        return fail(w, "Configure the Protect console in Room cameras first", 409);
    // Any other path is served as a snapshot, which needs a valid id.
    const bool list = r.path == "/api/protect/cameras";
    std::string path = kCameraPath;
    if (!list) {
        const std::string id = queryID(r);
        if (!validCameraID(id)) return fail(w, "Invalid camera identity", 400);
        path += "/" + id + "/snapshot";
    }
    auto answer = protectGet(*settings, path, kMaxConsoleBody, d);
    if (!answer.ok()) {
        // Only an oversized body is told apart, by its error text. All other dial, TLS or read
        // failures get one fixed message.
        if (answer.error().message() == "response body too large")
            return fail(w, "Incomplete or oversized camera response", 502);
        return fail(w, "Cannot reach or verify the Protect console. Check the address and certificate.", 502);
    }
    // Any status but 200, redirects included, is reported to the browser only by its number.
    if (answer->status != 200) return fail(w, "Protect returned HTTP " + std::to_string(answer->status), 502);
    if (list) return answerCameraList(w, answer->body);
    const std::string_view type = sniffImage(answer->body);
    if (type.empty()) return fail(w, "Protect did not return a camera image", 502);
    w.header().set("Content-Type", std::string(type));
    w.writeHeader(200);
    http::writeBody(w, answer->body);
}

// Every failure, whether a bad id, a failed request, bad JSON or no usable address, becomes
// errCameraVideo.
Result<std::string> lookupProtectStream(const protectSettings& s, std::string_view cameraID, const consoleDialer& d) {
    if (!validCameraID(cameraID)) return errCameraVideo();
    auto answer =
        protectGet(s, std::string(kCameraPath) + "/" + std::string(cameraID) + "/rtsps-stream", kMaxStreamList, d);
    if (!answer.ok() || answer->status != 200) return errCameraVideo();
    json::Document doc;
    json::ParseOptions options;
    if (json::Document::parse(answer->body, options, doc) || !doc.root().isObject()) return errCameraVideo();
    // Every member must be a string or null, not only the three qualities read below.
    for (auto member : doc.root().members()) {
        if (!member.value.isString() && !member.value.isNull()) return errCameraVideo();
    }
    // Tried in the order medium, low, high. An address that protectStreamURL rejects is skipped,
    // not fatal.
    for (const char* quality : {"medium", "low", "high"}) {
        json::Value v = doc.root().get(quality);
        if (!v.isString()) continue;
        if (auto url = protectStreamURL(v.str(), s); url.ok()) return url;
    }
    return errCameraVideo();
}

}  // namespace lumivar::camera
