// The web preview: the dashboard around the rehearsal desk on a loopback port
// the system picks, with a throw-away data directory, until a stop signal.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/serve_until_stopped.hpp"
#include "platform/signals.hpp"
#include "server/dashboard.hpp"
#include "server/rehearsal.hpp"

namespace lumivar::server {

namespace {

constexpr Duration kShutdownLimit = std::chrono::seconds(5);

http::ServerOptions previewServerOptions() {
    http::ServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(5);
    o.readTimeout = std::chrono::seconds(10);
    o.writeTimeout = std::chrono::seconds(15);
    o.idleTimeout = std::chrono::seconds(30);
    o.maxHeaderBytes = 8192;
    return o;
}

// A private folder under the system's temporary directory, removed with
// everything in it when this goes away.
class scratchDirectory {
public:
    static Result<std::unique_ptr<scratchDirectory>> create(const std::string& prefix) {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) return Error("temporary directory: " + ec.message());
        const std::string pattern = (base / (prefix + "XXXXXX")).string();
        std::string path = pattern;
        if (::mkdtemp(path.data()) == nullptr) return Error::fromErrno("mkdtemp " + pattern, errno);
        return std::unique_ptr<scratchDirectory>(new scratchDirectory(std::move(path)));
    }
    ~scratchDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratchDirectory(const scratchDirectory&) = delete;
    scratchDirectory& operator=(const scratchDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    explicit scratchDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

void printAll(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Err serveWebPreview() {
    // First, before any thread starts: SIGINT and SIGTERM become a stop.
    StopSignal stop;

    auto desk = newRehearsalDesk();
    if (!desk) return desk.error();
    auto dataDir = scratchDirectory::create("lumivar-web-preview-");
    if (!dataDir) return dataDir.error();

    auto listener = http::listenTCP("127.0.0.1:0");
    if (!listener) return listener.error();
    // The one host name the preview answers to: exactly what it prints.
    const std::string address = listener->address();

    log::Logger discard(log::Logger::kDiscard);
    http::Handler dashboard = dashboardHandlerWithLighting((*dataDir)->path(), "", discard, *desk);
    http::Handler handler = [dashboard = std::move(dashboard), address](http::ResponseWriter& w, http::Request& r) {
        if (r.host() != address) {
            http::error(w, "Open the printed loopback address", 403);
            return;
        }
        dashboard(w, r);
    };
    http::Server server(std::move(handler), previewServerOptions());

    printAll("Web rehearsal: http://" + address + "/desk\nChanges are in memory. Press Control-C to close.\n");

    // A graceful shutdown that runs past its limit has closed what was left;
    // the mode still ends normally, as the stop asked. A failed server ends
    // the mode as well.
    auto served = http::serveUntilStopped(server, std::move(*listener), stop, kShutdownLimit);
    if (served.served && !http::isServerClosed(*served.served)) return served.served;
    return {};
}

}  // namespace lumivar::server
