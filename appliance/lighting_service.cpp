#include "lighting_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "lighting/store.hpp"
#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/serve_until_stopped.hpp"
#include "platform/signals.hpp"
#include "platform/unicode.hpp"

namespace lumivar {
namespace {

// The first byte of s that is not hexadecimal, described the way the
// identity error reports it.
std::string hexError(std::string_view s) {
    for (char c : s) {
        if (!text::isHexDigit(c)) {
            char buf[64];
            auto u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u < 0x7F)
                std::snprintf(buf, sizeof buf, "invalid hexadecimal byte: U+%04X '%c'", u, c);
            else
                std::snprintf(buf, sizeof buf, "invalid hexadecimal byte: U+%04X", u);
            return buf;
        }
    }
    return "invalid hexadecimal text";
}

std::string bootstrapState(const std::string& deviceID) {
    std::string out;
    json::Writer w(out, true);
    w.beginObject()
        .key("deviceId")
        .string(deviceID)
        .key("outputEnabled")
        .boolean(false)
        .key("stage")
        .string("bootstrap")
        .endObject();
    return out;
}

}  // namespace

Result<LightingControl> openLightingControl(const std::string& dataDir) {
    // The store, syncing folders for real.
    auto store = lighting::openLightingStoreWithSync(dataDir, lighting::syncLightingDirectory);
    if (!store.ok()) return store.error();
    std::shared_ptr<lighting::lightingStore> shared = std::move(*store);

    // Whatever is at the socket path: a live service refuses the start, a
    // socket left by a crash is removed, anything else is refused.
    const std::string path = paths::controlSocketPath(dataDir);
    auto kind = files::fileKind(path);
    if (!kind.ok()) return kind.error();
    if (*kind != files::FileKind::Missing) {
        if (*kind != files::FileKind::Socket) return Error("unexpected file at control socket path");
        Err probe = http::probeUnixSocket(path, std::chrono::seconds(1));
        if (!probe) return Error("lighting state service already running");
        if (probe->sysErrno() != ECONNREFUSED) return *probe;
        // Nobody listens: a socket left behind by a crash.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::fromErrno("remove " + path, errno);
    }

    // Listen; the socket is made owner-only before anyone is served.
    auto listener = http::listenUnix(path);
    if (!listener.ok()) return listener.error();
    if (::chmod(path.c_str(), 0600) != 0) {
        int e = errno;
        listener->close();
        return Error::fromErrno("chmod " + path, e);
    }

    // The server: the store's table of the socket's routes.
    http::Handler handler = [shared](http::ResponseWriter& w, http::Request& r) { shared->serveControlSocket(w, r); };
    http::ServerOptions options;
    options.readHeaderTimeout = std::chrono::seconds(5);
    options.readTimeout = std::chrono::seconds(10);
    options.writeTimeout = std::chrono::seconds(10);
    options.idleTimeout = std::chrono::seconds(30);
    options.maxHeaderBytes = 8192;
    LightingControl control;
    control.store = shared;
    control.server = std::make_unique<http::Server>(handler, options);
    control.listener = std::move(*listener);
    return control;
}

Err run(const std::string& dataDir, log::Logger& logger) {
    // Stop signals are turned into a token before any thread starts.
    StopSignal stop;

    // Folders.
    if (auto e = files::mkdirAll(dataDir, 0700)) return e;
    if (auto e = files::mkdirAll(paths::lightingDirectory(dataDir), 0700)) return e;

    // The device identity, created once. A power cut while creating it
    // leaves either no file or the whole identity, never a short one.
    const std::string idPath = paths::deviceIdPath(dataDir);
    const Error wrongSize("invalid device identity; refusing to replace it");
    auto id = files::readFile(idPath, 4096);
    if (!id.ok()) {
        if (id.error().sysErrno() == EFBIG) return wrongSize;
        if (id.error().sysErrno() != ENOENT) return id.error();
        auto fresh = randomHex(16);
        if (!fresh.ok()) return fresh.error();
        if (auto e = files::createOnceDurable(idPath, *fresh, 0600, files::syncDirectory)) return e;
        logger.info("identity.created");
        id = std::move(fresh);
    }
    // Exactly 32 hexadecimal characters; never trimmed, never rewritten.
    if (id->size() != 32) return wrongSize;
    if (!text::isHex(*id)) return Error("invalid device identity: " + hexError(*id));
    const std::string deviceID = *id;

    // Bootstrap state.
    if (auto e = files::writeFileTruncate(paths::statusPath(dataDir), bootstrapState(deviceID), 0600)) return e;

    // Store and socket.
    auto control = openLightingControl(dataDir);
    if (!control.ok()) return control.error();
    http::Server& server = *control->server;

    // Ready: the state is loaded and the socket is bound.
    logger.info("lighting.state_ready", {{"deviceId", deviceID}, {"outputEnabled", false}});
    logger.info("bootstrap.ready", {{"deviceId", deviceID}, {"stage", "bootstrap"}});

    // Serve until the server ends or a stop signal comes, whichever is first.
    auto served = http::serveUntilStopped(server, std::move(control->listener), stop, std::chrono::seconds(5));
    if (!served.stopped) {
        if (served.served) return Error::wrap("lighting state service stopped", *served.served);
        return Error("lighting state service stopped");
    }
    if (served.shutdown) return served.shutdown;
    if (served.served && http::isServerClosed(*served.served)) {
        logger.info("bootstrap.stopped");
        return std::nullopt;
    }
    return served.served;
}

}  // namespace lumivar
