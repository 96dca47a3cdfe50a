// The room camera's private settings, kept beside the show in the lighting
// folder. The request body is read before the lock is taken; the file is
// replaced under the lock with the pump served from its stand-in meanwhile,
// like every other write of the store.
#include "camera/settings.hpp"
#include "lighting/store.hpp"
#include "platform/files.hpp"

namespace lumivar::lighting {

namespace {

// The settings a PUT asks for, or nothing when the body is not a settings
// object; only the leading JSON value of the body is looked at.
std::optional<camera::protectSettings> requestedSettings(http::Request& r) {
    if (r.headers.get("Content-Type") != "application/json") return std::nullopt;
    auto body = r.readBody(camera::kMaxSettingsBody);
    if (!body.ok()) return std::nullopt;
    auto s = camera::decodeSettings(*body, true);
    if (!s.ok()) return std::nullopt;
    return std::move(*s);
}

http::Response failed(std::string_view message, int status) {
    http::Response out;
    out.error(message, status);
    return out;
}

http::Response reply(const camera::protectSettings& s) {
    http::Response out;
    out.json(200, camera::encodeSettingsReply(s) + "\n");
    return out;
}

// GET with no wanted settings, PUT with them, DELETE without; under the
// store's mutex.
http::Response protectSettingsLocked(lightingStore& store, const std::string& method,
                                     std::optional<camera::protectSettings> wanted) {
    auto current = camera::readCameraSettings(store.directory);
    if (!current.ok()) return failed("Cannot read private camera settings", 503);
    if (method == "GET") return reply(*current);
    camera::protectSettings next;
    if (method == "PUT") {
        next = std::move(*wanted);
        // Saving without re-entering the key keeps the stored one, as long
        // as the address and the pin stay exactly as they were.
        if (next.key.empty() && next.console == current->console && next.fingerprint == current->fingerprint)
            next.key = current->key;
        if (auto e = camera::validate(next)) return failed(e->message(), 400);
    }
    const std::string path = files::joinPath(store.directory, "protect.json");
    if (store.writeStateLocked(path, camera::encodeSettingsFile(next)).Err)
        return failed("Camera settings could not be saved", 503);
    return reply(next);
}

}  // namespace

void lightingStore::serveProtectSettings(http::ResponseWriter& w, http::Request& r) {
    std::optional<camera::protectSettings> wanted;
    if (r.method == "PUT") {
        wanted = requestedSettings(r);
        if (!wanted) {
            http::error(w, "Expected camera settings", 400);
            return;
        }
    }
    answerUnlocked(w, [&] { return protectSettingsLocked(*this, r.method, std::move(wanted)); });
}

}  // namespace lumivar::lighting
