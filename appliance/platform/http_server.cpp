#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http_conn.hpp"

namespace lumivar::http {

using namespace detail;

namespace {

const char kServerClosedText[] = "http: server closed";

// Answers the handler buffers before the header goes out with a computed
// Content-Length; past this the answer streams.
constexpr size_t kBufferLimit = 16 * 1024;
// A request body the handler left unread is drained up to this size so the
// connection can carry the next request; beyond it the connection closes.
constexpr size_t kMaxDrain = 256 * 1024;

bool bodyAllowed(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Header values go out on one line whatever the handler put in them.
std::string sanitizeValue(std::string_view v) {
    std::string out(v);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (equalsIgnoreCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A fixed answer written by the server itself (400, 431).
std::string plainAnswer(int status) {
    std::string text = std::to_string(status) + " " + std::string(statusText(status));
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// Splits a request target into its decoded path and raw query.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
    if (target == "*") {
        path = "*";
        return true;
    }
    std::string_view rest = target;
    if (rest.empty()) return false;
    if (rest.front() != '/') {
        // absolute form: scheme://authority/path?query
        size_t scheme = rest.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return false;
        rest.remove_prefix(scheme + 3);
        size_t slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    size_t q = rest.find('?');
    std::string_view rawPath = rest.substr(0, q);
    rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
    if (rawPath.empty()) rawPath = "/";
    if (rawPath.front() != '/') return false;
    return unescapePath(rawPath, path);
}

}  // namespace

bool isServerClosed(const Error& e) {
    return e.message() == kServerClosedText;
}

// ---------------------------------------------------------------------------
// Listeners

struct Listener::Impl {
    Acceptor acceptor;
    bool isUnix = false;
    std::string path;     // Unix socket path
    std::string address;  // as reported by address()
    int port = 0;
    bool closed = false;

    void close() {
        if (closed) return;
        closed = true;
        acceptor.close();
        if (isUnix) ::unlink(path.c_str());
    }
};

Listener::Listener() = default;
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        close();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
Listener::~Listener() {
    close();
}

std::string Listener::address() const {
    return impl_ ? impl_->address : std::string();
}

int Listener::port() const {
    return impl_ ? impl_->port : 0;
}

void Listener::close() {
    if (impl_) impl_->close();
}

namespace {

Result<Listener> bindAndListen(std::unique_ptr<Listener::Impl> li, const sockaddr* sa, socklen_t len,
                               const std::string& what, bool dualStack) {
    if (Err e = li->acceptor.listen(sa, len, !li->isUnix, dualStack, what)) return *e;
    int fd = li->acceptor.nativeHandle();
    if (li->isUnix) {
        li->address = li->path;
    } else {
        li->address = localAddressOf(fd);
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
            li->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        }
    }
    return Listener(std::move(li));
}

// Parses "host:port", ":port" or "[v6]:port" into host and port.
bool splitHostPort(std::string_view text, std::string& host, int& port) {
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(text.substr(0, colon));
        if (host.find(':') != std::string::npos) return false;  // IPv6 without brackets
        portText = text.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5) return false;
    port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port <= 65535;
}

}  // namespace

Result<Listener> listenTCP(const std::string& address) {
    const std::string what = "listen tcp " + address;
    std::string host;
    int port = 0;
    if (!splitHostPort(address, host, port)) return Error(what + ": invalid address");

    sockaddr_storage ss{};
    socklen_t len = 0;
    auto setV4 = [&](const in_addr& a) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr = a;
        len = sizeof(sockaddr_in);
    };
    auto setV6 = [&](const in6_addr& a, uint32_t scope) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = a;
        in6->sin6_scope_id = scope;
        len = sizeof(sockaddr_in6);
    };

    if (host.empty()) {
        // Every address: IPv6 and IPv4 on one socket where the system has IPv6.
        auto li = std::make_unique<Listener::Impl>();
        setV6(in6addr_any, 0);
        auto r = bindAndListen(std::move(li), reinterpret_cast<sockaddr*>(&ss), len, what, true);
        if (r.ok() || r.error().sysErrno() != EAFNOSUPPORT) return r;
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        setV4(any);
        return bindAndListen(std::make_unique<Listener::Impl>(), reinterpret_cast<sockaddr*>(&ss), len, what, false);
    }

    in_addr a4{};
    in6_addr a6{};
    std::string literal = host;
    uint32_t scope = 0;
    if (size_t pct = literal.find('%'); pct != std::string::npos) {
        scope = if_nametoindex(literal.c_str() + pct + 1);
        if (scope == 0) return Error(what + ": unknown network interface");
        literal.resize(pct);
    }
    if (inet_pton(AF_INET, literal.c_str(), &a4) == 1) {
        setV4(a4);
    } else if (inet_pton(AF_INET6, literal.c_str(), &a6) == 1) {
        setV6(a6, scope);
    } else if (equalsIgnoreCase(literal, "localhost")) {
        // Names other than localhost are not looked up: a listen address is
        // an IP literal, and a name lookup could leave the machine.
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        setV4(loopback);
    } else {
        return Error(what + ": the host must be an IP address or localhost");
    }
    return bindAndListen(std::make_unique<Listener::Impl>(), reinterpret_cast<sockaddr*>(&ss), len, what, false);
}

Result<Listener> listenUnix(const std::string& path) {
    const std::string what = "listen unix " + path;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof un.sun_path) return Error(what + ": socket path too long");
    std::memcpy(un.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    auto li = std::make_unique<Listener::Impl>();
    li->isUnix = true;
    li->path = path;
    // The file mode comes from the umask at bind time; hold one that grants
    // nothing to group and others so the socket is never briefly reachable.
    // umask is process-wide, so concurrent binds take turns.
    static std::mutex umaskMutex;
    std::lock_guard<std::mutex> lock(umaskMutex);
    mode_t old = ::umask(0177);
    auto r = bindAndListen(std::move(li), reinterpret_cast<sockaddr*>(&un), len, what, false);
    ::umask(old);
    return r;
}

// ---------------------------------------------------------------------------
// Server

namespace {
struct Connection;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Handler handler;
    ServerOptions options;

    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> closing{false};
    std::vector<Listener::Impl*> listeners;  // being served
    std::vector<Connection*> connections;

    void spawn(int family, int fd, bool isUnix, const std::string& listenerAddress);
    void closeListenersLocked();
};

namespace {

enum class ConnState { fresh, idle, active };

Error serverClosed() {
    return Error(kServerClosedText);
}

struct Connection {
    std::shared_ptr<Server::Impl> server;
    Conn conn;
    ConnState state = ConnState::fresh;
    bool isUnix = false;
    std::string localAddress;
    std::string remoteAddress;
    SteadyTime acceptedAt;

    void run();
    // false: the connection must close
    bool serveOne(SteadyTime t0);
    void unregister();
};

class ServerResponse final : public ResponseWriter {
public:
    ServerResponse(Connection& c, bool head, bool http11, bool keepAlive)
        : c_(c), head_(head), http11_(http11), keepAlive_(keepAlive) {}

    Headers& header() override { return headers_; }

    void writeHeader(int status) override {
        if (chosen_ || status < 100 || status > 999) return;
        chosen_ = true;
        status_ = status;
        frozen_ = headers_;  // later header changes are not sent
        std::string cl = frozen_.get("Content-Length");
        if (frozen_.has("Content-Length")) {
            int64_t v = 0;
            bool ok = !cl.empty() && cl.size() <= 18;
            for (char ch : cl) {
                if (ch < '0' || ch > '9') ok = false;
                else v = v * 10 + (ch - '0');
            }
            declared_ = ok ? v : -1;
        }
        if (hasToken(frozen_.get("Connection"), "close")) handlerClose_ = true;
    }

    Err write(std::string_view data) override {
        if (!chosen_) writeHeader(200);
        if (err_) return err_;
        if (data.empty()) return {};
        if (!bodyAllowed(status_)) return Error("the response status does not allow a body");
        if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
            return Error("wrote more than the declared Content-Length");
        }
        written_ += static_cast<int64_t>(data.size());
        if (head_) return {};
        buffer_.append(data);
        if (buffer_.size() >= kBufferLimit) return send();
        return {};
    }

    Err flush() override {
        if (!chosen_) writeHeader(200);
        if (err_) return err_;
        return send();
    }

    bool setWriteTimeout(Duration d) override {
        writeDeadlineSet_ = true;
        writeDeadline_ = after(d);
        return true;
    }

    void abort() override {
        aborted_ = true;
        if (!err_) err_ = Error("response aborted");
    }

    bool committed() const { return committed_; }

    // Completes the answer after the handler has returned.
    void finish() {
        if (aborted_) return;
        if (!chosen_) writeHeader(200);
        if (err_) return;
        if (!committed_) {
            framing_ = Framing::fixed;
            writeHead(head_ ? std::string_view{} : std::string_view(buffer_), {});
            buffer_.clear();
        } else {
            // send keeps its failure in err_, which the next line checks.
            if (!buffer_.empty()) (void)send();
            if (!err_ && framing_ == Framing::chunked) writeBytes("0\r\n\r\n", {}, {});
        }
        if (declared_ >= 0 && written_ < declared_ && !head_ && bodyAllowed(status_)) shortBody_ = true;
    }

    // Whether the connection must close after this answer.
    bool mustClose() const {
        return aborted_ || err_.has_value() || closeAfter_ || shortBody_;
    }

private:
    enum class Framing { fixed, chunked, untilClose, none };

    Deadline writeDeadline() const {
        if (writeDeadlineSet_) return writeDeadline_;
        return after(c_.server->options.writeTimeout);
    }

    void writeBytes(std::string_view a, std::string_view b, std::string_view c) {
        if (err_) return;
        if (IoErr e = c_.conn.write(a, b, c, writeDeadline())) err_ = Error("write response: " + e->text);
    }

    // Sends what is buffered, committing the header first if needed.
    Err send() {
        if (!committed_) {
            if (!bodyAllowed(status_) || head_) {
                framing_ = Framing::none;
            } else if (declared_ >= 0) {
                framing_ = Framing::fixed;
            } else if (http11_) {
                framing_ = Framing::chunked;
            } else {
                framing_ = Framing::untilClose;
            }
            std::string body = std::move(buffer_);
            buffer_.clear();
            if (framing_ == Framing::chunked && !body.empty()) {
                writeHead(chunkPrefix(body.size()), body, "\r\n");
            } else {
                writeHead(body, {});
            }
            return err_;
        }
        if (buffer_.empty()) return err_;
        if (framing_ == Framing::chunked) {
            writeBytes(chunkPrefix(buffer_.size()), buffer_, "\r\n");
        } else {
            writeBytes(buffer_, {}, {});
        }
        buffer_.clear();
        return err_;
    }

    static std::string chunkPrefix(size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%zx\r\n", n);
        return text;
    }

    // Writes the status line and header fields, followed by the first pieces
    // of the body in the same write.
    void writeHead(std::string_view b, std::string_view c, std::string_view d = {}) {
        committed_ = true;
        closeAfter_ = !keepAlive_ || handlerClose_ || framing_ == Framing::untilClose ||
                      c_.server->closing.load();
        std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(statusText(status_)) + "\r\n";
        for (const auto& [name, value] : frozen_.fields()) {
            if (!isToken(name) || equalsIgnoreCase(name, "Content-Length") ||
                equalsIgnoreCase(name, "Transfer-Encoding") ||
                (equalsIgnoreCase(name, "Connection") && (closeAfter_ || !http11_))) {
                continue;
            }
            head += name;
            head += ": ";
            head += sanitizeValue(value);
            head += "\r\n";
        }
        switch (framing_) {
            case Framing::fixed:
                if (bodyAllowed(status_)) {
                    int64_t length = declared_ >= 0 ? declared_ : (head_ ? written_ : static_cast<int64_t>(b.size()));
                    if (!(head_ && declared_ < 0 && written_ == 0)) {
                        head += "Content-Length: " + std::to_string(length) + "\r\n";
                    }
                }
                break;
            case Framing::chunked:
                head += "Transfer-Encoding: chunked\r\n";
                break;
            case Framing::none:
                if (head_ && declared_ >= 0) head += "Content-Length: " + std::to_string(declared_) + "\r\n";
                break;
            case Framing::untilClose:
                break;
        }
        if (closeAfter_) {
            head += "Connection: close\r\n";
        } else if (!http11_) {
            head += "Connection: keep-alive\r\n";
        }
        head += "\r\n";
        if (d.empty()) {
            writeBytes(head, b, c);
        } else {
            // chunk prefix, data and chunk end after the header
            std::string first = head + std::string(b);
            writeBytes(first, c, d);
        }
    }

    Connection& c_;
    bool head_;
    bool http11_;
    bool keepAlive_;
    Headers headers_;
    Headers frozen_;
    bool chosen_ = false;
    int status_ = 200;
    int64_t declared_ = -1;  // Content-Length set by the handler
    int64_t written_ = 0;
    std::string buffer_;
    bool committed_ = false;
    Framing framing_ = Framing::fixed;
    bool handlerClose_ = false;
    bool closeAfter_ = false;
    bool shortBody_ = false;
    bool aborted_ = false;
    bool writeDeadlineSet_ = false;
    Deadline writeDeadline_;
    Err err_;
};

// The request body as the handler reads it, straight from the connection.
class RequestBody final : public BodySource {
public:
    RequestBody(Connection& c, Deadline d, bool expectContinue, const ServerResponse& resp)
        : c_(c), deadline_(d), expectContinue_(expectContinue), resp_(resp) {}

    Result<size_t> read(char* buffer, size_t size) override {
        if (detached_) return Error("read request body: the request has been answered");
        if (failed_) return *failed_;
        if (c_.conn.messageDone() || size == 0) return size_t{0};
        if (expectContinue_ && !continueSent_ && !resp_.committed()) {
            continueSent_ = true;
            if (IoErr e = c_.conn.write("HTTP/1.1 100 Continue\r\n\r\n", after(c_.server->options.writeTimeout))) {
                failed_ = Error("read request body: " + e->text);
                return *failed_;
            }
        }
        size_t n = 0;
        if (IoErr e = c_.conn.readBody(buffer, size, n, deadline_)) {
            failed_ = Error("read request body: " + e->text);
            return *failed_;
        }
        return n;
    }

    // Called when the handler has returned: the parser goes away.
    void detach() { detached_ = true; }
    bool failed() const { return failed_.has_value(); }
    bool waitingForContinue() const { return expectContinue_ && !continueSent_; }

private:
    Connection& c_;
    Deadline deadline_;
    bool expectContinue_;
    bool continueSent_ = false;
    const ServerResponse& resp_;
    bool detached_ = false;
    Err failed_;
};

void Connection::run() {
    Server::Impl& srv = *server;
    const ServerOptions& opt = srv.options;
    bool first = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(srv.mu);
            if (srv.closing) break;
            state = first ? ConnState::fresh : ConnState::idle;
        }
        SteadyTime t0;
        if (first) {
            // A new connection gets the header allowance from its accept.
            t0 = acceptedAt;
            Duration limit = opt.readHeaderTimeout > Duration::zero() ? opt.readHeaderTimeout : opt.readTimeout;
            Deadline d = limit > Duration::zero()
                             ? Deadline(t0 + std::chrono::duration_cast<SteadyTime::duration>(limit))
                             : std::nullopt;
            if (conn.waitForData(d)) break;
        } else {
            // Between requests: the idle allowance until the next first byte.
            Duration idle = opt.idleTimeout > Duration::zero() ? opt.idleTimeout : opt.readTimeout;
            if (conn.waitForData(after(idle))) break;
            t0 = std::chrono::steady_clock::now();
        }
        {
            std::lock_guard<std::mutex> l(srv.mu);
            if (srv.closing) break;
            state = ConnState::active;
        }
        if (!serveOne(t0)) break;
        first = false;
    }
    conn.close();
    unregister();
}

void Connection::unregister() {
    std::shared_ptr<Server::Impl> keep = server;
    {
        std::lock_guard<std::mutex> l(keep->mu);
        auto& v = keep->connections;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    keep->cv.notify_all();
}

bool Connection::serveOne(SteadyTime t0) {
    const ServerOptions& opt = server->options;
    auto at = [&](Duration d) -> Deadline {
        if (d <= Duration::zero()) return std::nullopt;
        return t0 + std::chrono::duration_cast<SteadyTime::duration>(d);
    };
    Deadline bodyDeadline = at(opt.readTimeout);
    Deadline headerDeadline = earliest(at(opt.readHeaderTimeout), bodyDeadline);

    MessageHead head;
    if (IoErr e = conn.readRequestHead(head, opt.maxHeaderBytes, headerDeadline)) {
        // A closed or timed-out connection just ends; an oversized header
        // gets 431 and a malformed request 400.
        if (e->kind == IoError::headerTooLarge) conn.write(plainAnswer(431), after(opt.writeTimeout));
        if (e->kind == IoError::malformed) conn.write(plainAnswer(400), after(opt.writeTimeout));
        return false;
    }

    Request req;
    req.method = head.method;
    req.target = head.target;
    req.versionMinor = head.version % 10;
    req.tls = false;
    req.localAddress = localAddress;
    req.remoteAddress = remoteAddress;
    req.headers = std::move(head.fields);
    size_t hosts = req.headers.values("Host").size();
    bool http11 = head.version >= 11;
    if (head.version / 10 != 1 || hosts > 1 || (http11 && hosts == 0) ||
        !splitTarget(req.target, req.path, req.rawQuery)) {
        conn.write(plainAnswer(400), after(opt.writeTimeout));
        return false;
    }
    bool hasBody = !conn.messageDone();
    if (head.contentLength) {
        req.contentLength = static_cast<int64_t>(*head.contentLength);
    } else {
        req.contentLength = hasBody ? -1 : 0;
    }

    bool keepAlive = head.keepAlive;
    bool isHead = req.method == "HEAD";
    ServerResponse resp(*this, isHead, http11, keepAlive);
    std::shared_ptr<RequestBody> body;
    if (hasBody) {
        bool expectContinue = http11 && hasToken(req.headers.get("Expect"), "100-continue");
        body = std::make_shared<RequestBody>(*this, bodyDeadline, expectContinue, resp);
        req.body = body;
    }

    try {
        server->handler(resp, req);
    } catch (...) {
        // A failing handler breaks its own answer only.
        resp.abort();
    }
    resp.finish();
    if (body) body->detach();
    if (resp.mustClose()) return false;

    if (!conn.messageDone()) {
        if (!body || body->failed() || body->waitingForContinue()) return false;
        // Drain what the handler left unread so the next request can follow.
        char scratch[16384];
        size_t drained = 0;
        while (!conn.messageDone()) {
            size_t n = 0;
            if (conn.readBody(scratch, sizeof scratch, n, bodyDeadline)) return false;
            drained += n;
            if (drained > kMaxDrain) return false;
        }
    }
    return true;
}

}  // namespace

void Server::Impl::spawn(int family, int fd, bool isUnix, const std::string& listenerAddress) {
    auto c = std::make_unique<Connection>();
    c->server = shared_from_this();
    c->acceptedAt = std::chrono::steady_clock::now();
    c->isUnix = isUnix;
    if (c->conn.adopt(family, fd)) return;  // the descriptor is closed
    if (isUnix) {
        c->localAddress = listenerAddress;
        c->remoteAddress = "@";
    } else {
        c->localAddress = localAddressOf(fd);
        c->remoteAddress = remoteAddressOf(fd);
    }
    Connection* raw = c.get();
    // Registered and started under the lock, so shutdown never sees an entry
    // whose task failed to start.
    std::lock_guard<std::mutex> l(mu);
    connections.push_back(raw);
    try {
        std::thread([c = std::move(c)]() mutable { c->run(); }).detach();
    } catch (...) {
        // No thread for it: the connection (owned by the failed task) is gone.
        connections.pop_back();
    }
}

void Server::Impl::closeListenersLocked() {
    for (Listener::Impl* li : listeners) {
        li->acceptor.stop();
    }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = options;
}

Server::~Server() {
    std::unique_lock<std::mutex> l(impl_->mu);
    impl_->closing = true;
    impl_->closeListenersLocked();
    for (Connection* c : impl_->connections) c->conn.interrupt();
    // Handlers may still hold references to what their owner is about to
    // destroy: wait until every connection task has finished.
    impl_->cv.wait(l, [&] { return impl_->connections.empty() && impl_->listeners.empty(); });
}

Err Server::serve(Listener listener) {
    if (!listener.valid()) return Error("serve: no listener");
    std::shared_ptr<Impl> impl = impl_;
    Listener::Impl* li = listener.impl();
    {
        std::lock_guard<std::mutex> l(impl->mu);
        if (impl->closing) return serverClosed();  // the listener closes on return
        impl->listeners.push_back(li);
    }

    Err failure = li->acceptor.run([&](int fd) { impl->spawn(li->acceptor.family(), fd, li->isUnix, li->address); });

    {
        std::lock_guard<std::mutex> l(impl->mu);
        li->close();
        auto& v = impl->listeners;
        v.erase(std::remove(v.begin(), v.end(), li), v.end());
    }
    impl->cv.notify_all();
    if (failure) return failure;
    return serverClosed();
}

Err Server::shutdown(Duration deadline) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(deadline);
    std::unique_lock<std::mutex> l(impl_->mu);
    impl_->closing = true;
    impl_->closeListenersLocked();
    for (Connection* c : impl_->connections) {
        if (c->state != ConnState::active) c->conn.interrupt();
    }
    bool done = impl_->cv.wait_until(l, limit, [&] {
        return impl_->connections.empty() && impl_->listeners.empty();
    });
    if (done) return std::nullopt;
    for (Connection* c : impl_->connections) c->conn.interrupt();
    return Error("server shutdown timed out with " + std::to_string(impl_->connections.size()) +
                 " connection(s) still busy");
}

}  // namespace lumivar::http
