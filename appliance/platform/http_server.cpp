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
#include <deque>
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
constexpr size_t kMaxDrain = 64 * 1024;
// Before closing a connection whose request was not read to its end, what
// the peer still sends is read and dropped, up to this much and this long,
// so that it reads the answer before it sees the connection reset.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr Duration kLingerTime = std::chrono::seconds(1);

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// Header values go out on one line whatever the handler put in them.
std::string sanitizeValue(std::string_view v) {
    std::string out(v);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

// An answer the server writes by itself: the message and a line end as
// plain text, and the connection closes.
std::string plainAnswer(int status, std::string_view message, Headers fields) {
    std::string text = std::string(message) + "\n";
    fields.erase("Content-Length");
    fields.erase("Transfer-Encoding");
    fields.erase("Connection");
    fields.set("Content-Type", "text/plain; charset=utf-8");
    fields.set("X-Content-Type-Options", "nosniff");
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
    for (const auto& [name, value] : fields.fields()) {
        if (isToken(name)) out += name + ": " + sanitizeValue(value) + "\r\n";
    }
    return out + "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// The text of a server's own answer for a framing failure.
std::string framingMessage(int status, const std::string& cause) {
    if (status == 431) return "Request header fields too large";
    if (status == 501) return "Unsupported transfer coding";
    if (status == 505) return "HTTP version not supported";
    return "Malformed request: " + cause;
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

bool isServerClosed(const Error& e) { return e.message() == kServerClosedText; }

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
Listener::~Listener() { close(); }

std::string Listener::address() const { return impl_ ? impl_->address : std::string(); }

int Listener::port() const { return impl_ ? impl_->port : 0; }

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

// Threads that run handlers: started on demand up to a maximum, ended after
// a while without work.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    explicit WorkerPool(size_t max) : max_(std::max<size_t>(1, max)) {}

    // False when no thread could be started to run the task.
    bool submit(std::function<void()> task) {
        std::lock_guard<std::mutex> l(mu_);
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && threads_ < max_) {
            try {
                std::thread([self = shared_from_this()] { self->work(); }).detach();
                ++threads_;
            } catch (...) {
                if (threads_ == 0) {
                    queue_.pop_back();
                    return false;
                }
            }
        }
        cv_.notify_one();
        return true;
    }

    void stop() {
        std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
        cv_.notify_all();
    }

private:
    void work() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            ++idle_;
            cv_.wait_for(l, std::chrono::seconds(30), [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) {
                --threads_;
                return;
            }
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            l.unlock();
            try {
                task();
            } catch (...) {
                // The task ends its own connection; the thread goes on.
            }
            task = nullptr;
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    size_t max_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Handler handler;
    ServerOptions options;
    std::shared_ptr<WorkerPool> pool;

    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> closing{false};
    std::vector<Listener::Impl*> listeners;  // being served
    std::vector<std::shared_ptr<Connection>> connections;
    uint64_t sequence = 0;

    void admit(int family, int fd, bool isUnix, const std::string& listenerAddress);
    bool makeRoomLocked(const std::string& peer);
    bool evictLocked(const std::string& peer);
    void unregister(const Connection* c);
    void closeListenersLocked();
};

namespace {

// waiting: for the first byte of the first request; reading: a request's
// head; idle: between requests; active: a handler runs; ending: closing.
enum class ConnState { waiting, reading, idle, active, ending };

Error serverClosed() { return Error(kServerClosedText); }

// What becomes of a connection after a request.
enum class After { next, close, linger };

struct Connection : std::enable_shared_from_this<Connection> {
    std::shared_ptr<Server::Impl> server;
    Conn conn;
    std::string localAddress;
    std::string remoteAddress;
    std::string peer;  // the remote IP address; "" for Unix sockets
    SteadyTime acceptedAt;

    // Guarded by the server's mutex.
    ConnState state = ConnState::waiting;
    uint64_t since = 0;  // order of the last change of state
    bool evicted = false;

    // Used by one thread at a time, handed over with the request.
    bool first = true;
    bool secured = false;  // the TLS handshake has completed
    SteadyTime t0;
    MessageHead head;
    Request req;

    void setState(ConnState s) {
        std::lock_guard<std::mutex> l(server->mu);
        state = s;
        since = ++server->sequence;
    }
    bool ended() {
        std::lock_guard<std::mutex> l(server->mu);
        return evicted || server->closing;
    }

    void awaitRequest();
    void onData(IoErr e);
    void onHead(IoErr e);
    void answer(int status, const std::string& message);
    void linger();
    void finish();
    void handle();
    After serveRequest();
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
                if (ch < '0' || ch > '9')
                    ok = false;
                else
                    v = v * 10 + (ch - '0');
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

    // The request's framing broke while the handler read its body: the
    // server answers by itself with the fields the handler has set so far
    // (the request ID among them), or, when an answer is already under way,
    // breaks it off. Whatever the handler writes afterwards is dropped.
    void refuseRequest(int status, std::string message) {
        if (committed_) {
            abort();
            return;
        }
        refusal_ = status;
        refusalText_ = std::move(message);
        chosen_ = true;
        if (!err_) err_ = Error("the request is malformed");
    }
    bool refused() const { return refusal_ != 0; }

    // Completes the answer after the handler has returned.
    void finish() {
        if (refusal_ != 0) {
            closeAfter_ = true;
            if (IoErr e = c_.conn.write(plainAnswer(refusal_, refusalText_, headers_), writeDeadline()))
                aborted_ = true;
            return;
        }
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
    bool mustClose() const { return aborted_ || err_.has_value() || closeAfter_ || shortBody_ || refusal_ != 0; }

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
        closeAfter_ = !keepAlive_ || handlerClose_ || framing_ == Framing::untilClose || c_.server->closing.load();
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
            case Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
            case Framing::none:
                if (head_ && declared_ >= 0) head += "Content-Length: " + std::to_string(declared_) + "\r\n";
                break;
            case Framing::untilClose: break;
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
    int refusal_ = 0;
    std::string refusalText_;
};

// The request body as the handler reads it, straight from the connection.
class RequestBody final : public BodySource {
public:
    RequestBody(Connection& c, Deadline d, bool expectContinue, ServerResponse& resp)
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
            if (e->kind == IoError::malformed) resp_.refuseRequest(e->status, framingMessage(e->status, e->text));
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
    ServerResponse& resp_;
    bool detached_ = false;
    Err failed_;
};

// The I/O thread's part: waiting for a request and reading its head.
void Connection::awaitRequest() {
    if (ended()) return finish();
    const ServerOptions& opt = server->options;
    Deadline d;
    if (first) {
        // A new connection gets the header allowance from its accept.
        Duration limit = opt.readHeaderTimeout > Duration::zero() ? opt.readHeaderTimeout : opt.readTimeout;
        if (limit > Duration::zero()) d = acceptedAt + std::chrono::duration_cast<SteadyTime::duration>(limit);
        if (opt.tls && !secured) {
            conn.asyncHandshake(opt.tls, d, [self = shared_from_this()](IoErr e) {
                if (e) return self->finish();
                self->secured = true;
                self->awaitRequest();
            });
            return;
        }
    } else {
        setState(ConnState::idle);
        d = after(opt.idleTimeout > Duration::zero() ? opt.idleTimeout : opt.readTimeout);
    }
    conn.asyncWaitForData(d, [self = shared_from_this()](IoErr e) { self->onData(std::move(e)); });
}

void Connection::onData(IoErr e) {
    if (e || ended()) return finish();
    const ServerOptions& opt = server->options;
    t0 = first ? acceptedAt : std::chrono::steady_clock::now();
    if (!first) setState(ConnState::reading);
    auto at = [&](Duration d) -> Deadline {
        if (d <= Duration::zero()) return std::nullopt;
        return t0 + std::chrono::duration_cast<SteadyTime::duration>(d);
    };
    Deadline d = earliest(at(opt.readHeaderTimeout), at(opt.readTimeout));
    conn.asyncReadRequestHead(head, opt.maxHeaderBytes, d,
                              [self = shared_from_this()](IoErr e) { self->onHead(std::move(e)); });
}

void Connection::onHead(IoErr e) {
    if (e) {
        // A closed or timed-out connection just ends; broken framing gets
        // its answer.
        if (e->kind == IoError::malformed && e->status != 0)
            return answer(e->status, framingMessage(e->status, e->text));
        return finish();
    }
    req = Request{};
    req.method = head.method;
    req.target = head.target;
    req.versionMinor = head.version % 10;
    req.localAddress = localAddress;
    req.remoteAddress = remoteAddress;
    req.tls = secured;
    req.headers = std::move(head.fields);
    size_t hosts = req.headers.values("Host").size();
    if (hosts > 1 || (head.version >= 11 && hosts == 0))
        return answer(400, "Malformed request: missing or repeated Host");
    if (!splitTarget(req.target, req.path, req.rawQuery)) return answer(400, "Malformed request: invalid target");
    if (ended()) return finish();
    setState(ConnState::active);
    if (!server->pool->submit([self = shared_from_this()] { self->handle(); })) {
        answer(503, "Server busy");
    }
}

void Connection::answer(int status, const std::string& message) {
    Headers fields;
    if (server->options.errorHeaders) {
        try {
            server->options.errorHeaders(fields);
        } catch (...) {
            fields.clear();
        }
    }
    setState(ConnState::ending);
    conn.asyncWrite(plainAnswer(status, message, std::move(fields)), after(server->options.writeTimeout),
                    [self = shared_from_this()](IoErr) { self->linger(); });
}

void Connection::linger() {
    setState(ConnState::ending);
    conn.asyncLingerClose(kLingerBytes, after(kLingerTime), [self = shared_from_this()] { self->finish(); });
}

void Connection::finish() {
    conn.close();
    server->unregister(this);
}

// A worker's part: the handler, the answer and what is left of the body.
void Connection::handle() {
    After next = After::close;
    try {
        next = serveRequest();
    } catch (...) {
        next = After::close;
    }
    first = false;
    post([self = shared_from_this(), next] {
        switch (next) {
            case After::next: return self->awaitRequest();
            case After::linger: return self->linger();
            case After::close: return self->finish();
        }
    });
}

After Connection::serveRequest() {
    const ServerOptions& opt = server->options;
    Deadline bodyDeadline = opt.readTimeout > Duration::zero()
                                ? Deadline(t0 + std::chrono::duration_cast<SteadyTime::duration>(opt.readTimeout))
                                : std::nullopt;
    bool hasBody = !conn.messageDone();
    req.contentLength = head.contentLength ? static_cast<int64_t>(*head.contentLength) : (hasBody ? -1 : 0);
    bool http11 = head.version >= 11;
    ServerResponse resp(*this, req.method == "HEAD", http11, head.keepAlive);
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
    req = Request{};  // the handler's references to the body go with it
    if (resp.mustClose()) return conn.messageDone() ? After::close : After::linger;
    if (conn.messageDone()) return After::next;
    if (!body || body->failed() || body->waitingForContinue()) return After::linger;
    // What the handler left unread is drained, when small, so the next
    // request can follow; a large rest is not worth reading.
    if (head.framing == BodyFraming::length && head.length > kMaxDrain) return After::linger;
    char scratch[16384];
    size_t drained = 0;
    while (!conn.messageDone()) {
        size_t n = 0;
        if (conn.readBody(scratch, sizeof scratch, n, bodyDeadline)) return After::close;
        drained += n;
        if (drained > kMaxDrain) return After::linger;
    }
    return After::next;
}

// The remote IP address of "ip:port" or "[v6]:port".
std::string peerOf(const std::string& address) {
    size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

void Server::Impl::admit(int family, int fd, bool isUnix, const std::string& listenerAddress) {
    auto c = std::make_shared<Connection>();
    c->server = shared_from_this();
    c->acceptedAt = std::chrono::steady_clock::now();
    if (c->conn.adopt(family, fd)) return;  // the descriptor is closed
    if (isUnix) {
        c->localAddress = listenerAddress;
        c->remoteAddress = "@";
    } else {
        c->localAddress = localAddressOf(fd);
        c->remoteAddress = remoteAddressOf(fd);
        c->peer = peerOf(c->remoteAddress);
    }
    {
        std::lock_guard<std::mutex> l(mu);
        // Refused: the connection closes as it goes out of scope.
        if (closing || !makeRoomLocked(c->peer)) return;
        c->since = ++sequence;
        connections.push_back(c);
    }
    post([c] { c->awaitRequest(); });
}

bool Server::Impl::makeRoomLocked(const std::string& peer) {
    size_t all = 0, fromPeer = 0;
    for (const auto& c : connections) {
        if (c->evicted) continue;
        ++all;
        if (!peer.empty() && c->peer == peer) ++fromPeer;
    }
    if (!peer.empty() && fromPeer >= options.maxConnectionsPerPeer) {
        if (!evictLocked(peer)) return false;
        --all;
    }
    if (all >= options.maxConnections && !evictLocked("")) return false;
    return true;
}

// Closes the connection (of that peer, when one is named) that can best be
// spared: the longest idle one, else the oldest one still short of its
// request header. False when every one is busy with a request.
bool Server::Impl::evictLocked(const std::string& peer) {
    Connection* idle = nullptr;
    Connection* pending = nullptr;
    for (const auto& c : connections) {
        if (c->evicted || (!peer.empty() && c->peer != peer)) continue;
        if (c->state == ConnState::idle && (!idle || c->since < idle->since)) idle = c.get();
        if ((c->state == ConnState::waiting || c->state == ConnState::reading) &&
            (!pending || c->since < pending->since)) {
            pending = c.get();
        }
    }
    Connection* victim = idle ? idle : pending;
    if (!victim) return false;
    victim->evicted = true;
    victim->conn.interrupt();
    return true;
}

void Server::Impl::unregister(const Connection* c) {
    std::shared_ptr<Connection> last;  // released outside the lock
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = std::find_if(connections.begin(), connections.end(), [&](const auto& p) { return p.get() == c; });
        if (it == connections.end()) return;
        last = std::move(*it);
        connections.erase(it);
    }
    cv.notify_all();
}

void Server::Impl::closeListenersLocked() {
    for (Listener::Impl* li : listeners) {
        li->acceptor.stop();
    }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    impl_->pool = std::make_shared<WorkerPool>(impl_->options.maxHandlers);
}

Server::~Server() {
    std::unique_lock<std::mutex> l(impl_->mu);
    impl_->closing = true;
    impl_->closeListenersLocked();
    for (const auto& c : impl_->connections) c->conn.interrupt();
    // Handlers may still hold references to what their owner is about to
    // destroy: wait until every connection has finished.
    impl_->cv.wait(l, [&] { return impl_->connections.empty() && impl_->listeners.empty(); });
    impl_->pool->stop();
}

Err Server::serve(Listener listener) {
    if (!listener.valid()) return Error("serve: no listener");
    raiseOpenFileLimit();
    std::shared_ptr<Impl> impl = impl_;
    Listener::Impl* li = listener.impl();
    {
        std::lock_guard<std::mutex> l(impl->mu);
        if (impl->closing) return serverClosed();  // the listener closes on return
        impl->listeners.push_back(li);
    }

    Err failure = li->acceptor.run([&](int fd) { impl->admit(li->acceptor.family(), fd, li->isUnix, li->address); });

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
    for (const auto& c : impl_->connections) {
        if (c->state != ConnState::active) c->conn.interrupt();
    }
    bool done = impl_->cv.wait_until(l, limit, [&] { return impl_->connections.empty() && impl_->listeners.empty(); });
    if (done) return std::nullopt;
    for (const auto& c : impl_->connections) c->conn.interrupt();
    return Error("server shutdown timed out with " + std::to_string(impl_->connections.size()) +
                 " connection(s) still busy");
}

}  // namespace lumivar::http
