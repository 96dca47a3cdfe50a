// The connector process: agent, owner control socket and loop.
#include <sys/stat.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/http_server.hpp"
#include "remoteaccess/agent.hpp"

namespace lumivar::remoteaccess {

namespace {

// The socket's folder must be a real directory closed to others, and only a
// stale socket may be replaced.
Err prepareSocketPath(const std::string& path) {
    // lstat refuses a symlinked folder, and any permission bit for others fails the check. A
    // missing path is accepted, and only an existing socket is removed.
    struct stat st {};
    std::string dir = files::parentDirectory(path);
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07) != 0)
        return Error("Invalid remote runtime directory");
    auto kind = files::fileKind(path);
    if (!kind.ok()) return kind.error();
    if (*kind == files::FileKind::Missing) return {};
    if (*kind != files::FileKind::Socket) return Error("Refusing to replace a non-socket");
    if (::unlink(path.c_str()) != 0) return Error::fromErrno("remove " + path, errno);
    return {};
}

}  // namespace

// Prepares the socket, listens, and opens it to the owner group with mode 0660 before serving. The
// agent loop runs on its own thread. A stop request shuts the server down within 5 s. The loop is
// stopped and joined before the agent is closed, and a normal server-closed result counts as
// success.
Err Serve(std::stop_token stop, const Config& config) {
    auto agent = Agent::New(config, SystemClock::shared());
    if (!agent.ok()) return agent.error();
    if (auto e = prepareSocketPath(config.Socket)) return e;
    auto listener = http::listenUnix(config.Socket);
    if (!listener.ok()) return listener.error();
    if (::chmod(config.Socket.c_str(), 0660) != 0) return Error::fromErrno("chmod " + config.Socket, errno);

    http::ServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(3);
    o.readTimeout = std::chrono::seconds(5);
    o.writeTimeout = std::chrono::seconds(10);
    o.idleTimeout = std::chrono::seconds(10);
    o.maxHeaderBytes = 4096;
    o.maxConnections = 32;
    o.maxHandlers = 8;
    Agent& a = **agent;
    http::Server server([&a](http::ResponseWriter& w, http::Request& r) { a.serveHTTP(w, r); }, o);

    std::jthread loop([&a](std::stop_token st) { a.run(st); });
    std::stop_callback onStop(stop, [&server] { (void)server.shutdown(std::chrono::seconds(5)); });
    Err served = server.serve(std::move(*listener));
    loop.request_stop();
    loop.join();
    a.close();
    if (served && !http::isServerClosed(*served)) return served;
    return {};
}

}  // namespace lumivar::remoteaccess
