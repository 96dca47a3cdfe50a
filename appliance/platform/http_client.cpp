/*
 * Sends HTTP/1.1 requests over a Unix stream socket or TCP (optionally TLS) and keeps finished
 * connections in a pool keyed by destination. A request is serialized first, then written on a
 * pooled connection or a newly dialled one, and its answer's head is read (skipping interim 1xx
 * heads) into an Exchange. The Exchange then yields body bytes through Impl::read; at the end of
 * the body, release returns the connection to the pool when both sides allow it. A lazily started
 * reaper thread shares the pool, its mutex and its condition variable to close connections idle
 * past the time-out. A StopLink ties a request's stop token to the socket in use, so a stop from
 * another thread shuts that socket down.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http_conn.hpp"

namespace lumivar::http {

using namespace detail;

namespace {

// CR or LF would end the field line early and add lines of its own to the request, so any of them,
// or NUL, rejects the value.
bool validValue(std::string_view v) {
    for (char c : v) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// The target sits between two spaces in the request line, so a space, a control byte or DEL
// rejects it. Bytes above 127 pass because c is unsigned.
bool validTarget(std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
        if (c <= 32 || c == 127) return false;
    }
    return true;
}

// Methods whose repetition has the same effect as one request: a request
// that failed on a reused connection before any answer arrived is sent again
// on a fresh one.
bool idempotent(const ClientRequest& r) {
    // Any other method counts only when it carries one of the two idempotency-key fields below,
    // e.g. a POST with "Idempotency-Key".
    static const char* const methods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    for (const char* m : methods) {
        if (r.method == m) return true;
    }
    return r.headers.has("Idempotency-Key") || r.headers.has("X-Idempotency-Key");
}

// Matches "close" case-insensitively in a comma list, trimming spaces and tabs around each item;
// e.g. "keep-alive, Close" gives true.
bool hasCloseToken(std::string_view list) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (equalsIgnoreCase(item, "close")) return true;
        // The last item has no comma after it, so the scan ends here.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// How the body is framed on the wire.
struct BodyFrame {
    // When chunked is set, serializeRequest ignores length.
    bool chunked = false;
    int64_t length = 0;
};

// host receives the Host value actually sent; callers use it for the pool key and for dialling.
Result<std::string> serializeRequest(const ClientRequest& r, std::string& host, BodyFrame frame) {
    if (!isToken(r.method)) return Error("invalid request method");
    if (!validTarget(r.target)) return Error("invalid request target");
    host = r.headers.get("Host");
    if (host.empty()) host = "localhost";
    if (!validValue(host)) return Error("invalid Host header");
    std::string out = r.method + " " + r.target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : r.headers.fields()) {
        // The caller's framing fields and Host are dropped because this function writes its own
        // from frame and host.
        if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
            equalsIgnoreCase(name, "Transfer-Encoding")) {
            continue;
        }
        if (!isToken(name)) return Error("invalid header field name \"" + name + "\"");
        if (!validValue(value)) return Error("invalid value for header field \"" + name + "\"");
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (frame.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (frame.length > 0 || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        out += "Content-Length: " + std::to_string(frame.length) + "\r\n";
    }
    out += "\r\n";
    return out;
}

// "host", "host:port" or "[v6]:port" of a Host header; port 80 by default.
bool splitHost(std::string_view text, std::string& host, std::string& port) {
    // E.g. "[::1]" gives host "::1", port 80. "a:b:c" fails because an unbracketed second colon is
    // taken as an unbracketed IPv6 address.
    port = "80";
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || rest.size() == 1) return false;
            port = std::string(rest.substr(1));
        }
    } else {
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            if (text.find(':', colon + 1) != std::string_view::npos) return false;
            host = std::string(text.substr(0, colon));
            port = std::string(text.substr(colon + 1));
        } else {
            host = std::string(text);
        }
    }
    // At most five digits are checked before stoi, so it cannot overflow; "65536" passes the digit
    // check and fails the range check.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return std::stoi(port) <= 65535;
}

// A streamed body that ends within this much is sent like a buffered one.
constexpr size_t kStreamPrefix = 64 * 1024;

// Hex length then CRLF, e.g. 300 gives "12c\r\n"; 32 bytes hold any size_t in hex.
std::string chunkHead(size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx\r\n", n);
    return text;
}

// Reads up to limit bytes of a body source; ended tells whether it ended.
Result<std::string> readPrefix(BodySource& source, size_t limit, bool& ended) {
    std::string out;
    char buffer[16384];
    ended = false;
    // ended turns true only when a read returns 0, so a source of exactly limit bytes reports not
    // ended and is streamed.
    while (out.size() < limit) {
        // The min keeps the total from going past limit.
        Result<size_t> n = source.read(buffer, std::min(sizeof buffer, limit - out.size()));
        if (!n) return Error::wrap("read request body", n.error());
        if (*n == 0) {
            ended = true;
            break;
        }
        out.append(buffer, *n);
    }
    return out;
}

// idleSince is when put pooled it; the reaper measures the idle time-out from it.
struct Pooled {
    std::unique_ptr<Conn> conn;
    std::string key;
    SteadyTime idleSince;
};

// Shuts down the connection an exchange is using once its request's stop is
// requested. The link keeps a duplicate of the socket's descriptor of its
// own, so a stop from another thread can never reach a descriptor that the
// connection has closed and the system has handed out again.
class StopLink {
public:
    // Closes only the duplicate; the connection's own descriptor is untouched.
    ~StopLink() { forget(); }
    void attach(int fd) {
        std::lock_guard<std::mutex> l(mu_);
        forget();
        // The duplicate refers to the same socket, so shutting it down ends the connection's
        // blocked reads and writes too.
        if (fd >= 0) handle_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // A stop requested before this socket existed, e.g. during a dial, takes effect as soon as
        // it is attached.
        if (stopped_ && handle_ >= 0) ::shutdown(handle_, SHUT_RDWR);
    }
    // Before the connection goes back to the pool.
    void detach() {
        std::lock_guard<std::mutex> l(mu_);
        forget();
    }
    void stop() {
        std::lock_guard<std::mutex> l(mu_);
        stopped_ = true;
        // shutdown rather than close: the socket stays open for its owner, whose pending I/O fails
        // at once.
        if (handle_ >= 0) ::shutdown(handle_, SHUT_RDWR);
    }
    bool stopped() const {
        std::lock_guard<std::mutex> l(mu_);
        return stopped_;
    }

private:
    void forget() {
        if (handle_ >= 0) ::close(handle_);
        handle_ = -1;
    }
    mutable std::mutex mu_;
    int handle_ = -1;
    // Never reset once set; a stopped link stays stopped for the rest of the exchange.
    bool stopped_ = false;
};

using StopCallback = std::stop_callback<std::function<void()>>;
const char* const kCancelled = "request cancelled";

}  // namespace

// Shared so that a Streaming answer keeps the pool alive after its Client is gone.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    ClientOptions options;

    std::mutex mu;
    std::condition_variable cv;
    // put evicts from the front and take searches from the back, so this order must hold.
    std::vector<Pooled> idle;  // oldest first
    bool stopping = false;
    // Started by the first put, and only when the idle time-out is positive.
    std::thread reaper;

    // One request on the wire and its answer's header read.
    struct Exchange {
        std::unique_ptr<Conn> conn;
        std::string key;
        MessageHead head;
        Deadline deadline;               // whole exchange, from the request's timeout
        bool reusable = true;            // the request did not ask to close
        std::shared_ptr<StopLink> link;  // with a stoppable request only
        std::unique_ptr<StopCallback> onStop;

        bool cancelled() const { return link && link->stopped(); }
    };

    // Client's destructor has usually stopped the reaper already; this covers an Impl that a
    // Streaming answer outlived.
    ~Impl() {
        {
            std::lock_guard<std::mutex> l(mu);
            stopping = true;
        }
        cv.notify_all();
        if (reaper.joinable()) reaper.join();
    }

    // Loops so that stale connections found in the pool are dropped (closed as c goes out of
    // scope) and the search goes on.
    std::unique_ptr<Conn> take(const std::string& key) {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::lock_guard<std::mutex> l(mu);
                // Newest first: the most recently used connection is the one
                // least likely to have been closed by the peer.
                for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                    if (it->key == key) {
                        c = std::move(it->conn);
                        // Converts the reverse iterator to the forward one for the same element.
                        idle.erase(std::next(it).base());
                        break;
                    }
                }
            }
            if (!c) return nullptr;
            if (!c->stale()) return c;
            // The peer closed it while it sat in the pool: drop it and look on.
        }
    }

    void put(std::unique_ptr<Conn> c, const std::string& key) {
        std::unique_ptr<Conn> dropped;
        {
            std::lock_guard<std::mutex> l(mu);
            // After stopping, or with a pool size of zero, the connection is closed instead of
            // kept.
            if (stopping || options.maxIdleConnections == 0) return;
            // The oldest entry makes room; it is closed when dropped leaves scope, after the lock
            // is released.
            if (idle.size() >= options.maxIdleConnections) {
                dropped = std::move(idle.front().conn);
                idle.erase(idle.begin());
            }
            idle.push_back(Pooled{std::move(c), key, std::chrono::steady_clock::now()});
            if (!reaper.joinable() && options.idleConnectionTimeout > Duration::zero()) {
                reaper = std::thread([this] { reap(); });
            }
        }
        // Wakes the reaper so it recomputes its next expiry with the new entry.
        cv.notify_all();
    }

    // Closes pooled connections once they have been idle for the time-out.
    void reap() {
        // Because stopping is checked under the lock and every change to it is followed by
        // notify_all, the loop leaves promptly on shutdown.
        auto limit = std::chrono::duration_cast<SteadyTime::duration>(options.idleConnectionTimeout);
        std::unique_lock<std::mutex> l(mu);
        while (!stopping) {
            if (idle.empty()) {
                cv.wait(l);
                continue;
            }
            SteadyTime next = idle.front().idleSince + limit;
            for (const auto& p : idle) next = std::min(next, p.idleSince + limit);
            // Any notification (new entry, take, stopping) restarts the loop with a fresh expiry
            // instead of reaping early.
            if (cv.wait_until(l, next) != std::cv_status::timeout) continue;
            std::vector<std::unique_ptr<Conn>> expired;
            SteadyTime now = std::chrono::steady_clock::now();
            for (auto it = idle.begin(); it != idle.end();) {
                // E.g. with a 30 s limit, an entry pooled at t=10 s expires once now reaches 40 s.
                if (it->idleSince + limit <= now) {
                    expired.push_back(std::move(it->conn));
                    it = idle.erase(it);
                } else {
                    ++it;
                }
            }
            // Sockets are closed without the lock so take and put are not held up.
            l.unlock();
            expired.clear();  // closes them
            l.lock();
        }
    }

    // Every Unix-socket request shares one key whatever its Host; TCP keys by the Host text, even
    // when tcpAddress fixes the address.
    std::string keyFor(const std::string& host) const {
        return options.unixSocketPath.empty() ? "tcp " + host : "unix " + options.unixSocketPath;
    }

    Result<std::unique_ptr<Conn>> dial(const std::string& hostHeader, Deadline overall) {
        // The dial window is the dial time-out, cut short by the whole exchange's deadline.
        Deadline d = earliest(after(options.dialTimeout), overall);
        auto c = std::make_unique<Conn>();
        if (!options.unixSocketPath.empty()) {
            const std::string what = "dial unix " + options.unixSocketPath;
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            const std::string& path = options.unixSocketPath;
            // The path must leave room for its terminating NUL, which the zeroed struct supplies
            // and len counts.
            if (path.size() >= sizeof un.sun_path) return Error(what + ": socket path too long");
            std::memcpy(un.sun_path, path.data(), path.size());
            socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
            if (IoErr e = c->connect(reinterpret_cast<sockaddr*>(&un), len, d)) {
                return Error(what + ": " + e->text, e->sysErrno);
            }
            return c;
        }

        std::string host, port;
        const std::string& target = options.tcpAddress.empty() ? hostHeader : options.tcpAddress;
        const std::string what = "dial tcp " + target;
        if (!splitHost(target, host, port)) return Error(what + ": invalid host");
        std::string serverName = host, ignored;
        // The TLS name is the Host's host part, or the whole Host text when it does not parse;
        // without tcpAddress it equals the dialled host.
        if (!options.tcpAddress.empty() && !splitHost(hostHeader, serverName, ignored)) serverName = hostHeader;
        std::vector<sockaddr_storage> addresses;
        sockaddr_storage ss{};
        std::string literal = host;
        uint32_t scope = 0;
        // A zone suffix such as "%eth0" becomes an interface index for a link-local IPv6 literal;
        // an unknown name gives 0.
        if (size_t pct = literal.find('%'); pct != std::string::npos) {
            scope = if_nametoindex(literal.c_str() + pct + 1);
            literal.resize(pct);
        }
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        // splitHost has already checked port is digits no greater than 65535.
        uint16_t portNumber = static_cast<uint16_t>(std::stoi(port));
        if (inet_pton(AF_INET, literal.c_str(), &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            in->sin_port = htons(portNumber);
            addresses.push_back(ss);
        } else if (inet_pton(AF_INET6, literal.c_str(), &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(portNumber);
            in6->sin6_scope_id = scope;
            addresses.push_back(ss);
        } else {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
            if (rc != 0 || !res) return Error(what + ": " + gai_strerror(rc));
            for (const addrinfo* p = res; p; p = p->ai_next) {
                sockaddr_storage a{};
                std::memcpy(&a, p->ai_addr, p->ai_addrlen);
                addresses.push_back(a);
            }
            freeaddrinfo(res);
        }
        IoErr last;
        // Addresses are tried in order under one deadline d, so a timeout ends the loop: later
        // tries would have no time left.
        for (const auto& a : addresses) {
            socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            auto attempt = std::make_unique<Conn>();
            last = attempt->connect(reinterpret_cast<const sockaddr*>(&a), len, d);
            // A failed handshake returns at once instead of trying the next address.
            if (!last && !options.tlsCAFile.empty()) {
                if (IoErr e = attempt->clientHandshake(options.tlsCAFile, serverName, d)) {
                    return Error(what + ": TLS handshake: " + e->text, e->sysErrno);
                }
            }
            if (!last) return attempt;
            if (last->kind == IoError::timeout) break;
        }
        return Error(what + ": " + (last ? last->text : std::string("no address")), last ? last->sysErrno : 0);
    }

    // Sends the rest of a streamed body after its first piece, until the
    // source ends or the answer begins to arrive. False when the body could
    // not all be sent; an error when the source failed.
    Result<bool> sendRest(Conn& c, BodySource& source, bool chunked, Deadline overall) {
        // The first piece, from readPrefix, is already on the wire.
        char buffer[32 * 1024];
        for (;;) {
            // Checked before each piece: once the peer starts answering, sending stops and the
            // connection is not reused.
            if (c.readable()) return false;  // answered early
            Result<size_t> n = source.read(buffer, sizeof buffer);
            if (!n) return Error::wrap("read request body", n.error());
            // Each write gets its own header-time-out window, still bounded by the whole
            // exchange's deadline.
            Deadline d = earliest(after(options.responseHeaderTimeout), overall);
            std::string_view piece(buffer, *n);
            IoErr e;
            if (*n == 0) {
                // Chunked bodies end with a zero-length chunk; with Content-Length nothing more is
                // written.
                if (chunked) e = c.write("0\r\n\r\n", d);
                return !e;
            }
            e = chunked ? c.write(chunkHead(*n), piece, "\r\n", d) : c.write(piece, d);
            if (e) return false;
        }
    }

    Result<Exchange> start(const ClientRequest& r) {
        std::string prefix;
        bool streaming = false;
        if (r.bodySource) {
            bool ended = false;
            // A source that ends within the prefix is sent as a buffered body, which can be resent
            // on retry.
            auto first = readPrefix(*r.bodySource, kStreamPrefix, ended);
            if (!first) return first.error();
            prefix = std::move(*first);
            streaming = !ended;
        }
        const std::string& body = r.bodySource ? prefix : r.body;
        // E.g. a 10-byte source with bodyLength -1 ends early, so it is not streaming and goes out
        // with "Content-Length: 10".
        BodyFrame frame{streaming && r.bodyLength < 0, streaming ? r.bodyLength : static_cast<int64_t>(body.size())};
        std::string host;
        Result<std::string> wire = serializeRequest(r, host, frame);
        if (!wire) return wire.error();
        if (streaming) return startStreaming(r, *wire, host, prefix, frame.chunked);
        Exchange ex;
        ex.key = keyFor(host);
        // A zero or negative timeout leaves the exchange without an overall deadline.
        ex.deadline = r.timeout > Duration::zero() ? after(r.timeout) : std::nullopt;
        ex.reusable = !hasCloseToken(r.headers.get("Connection"));
        // Only a token with stop state gets a link; a default token costs nothing here.
        if (r.stop.stop_possible()) {
            ex.link = std::make_shared<StopLink>();
            // std::stop_callback runs the callback at once if a stop was already requested.
            ex.onStop = std::make_unique<StopCallback>(r.stop, [link = ex.link] { link->stop(); });
        }

        for (int attempt = 0;; ++attempt) {
            if (ex.cancelled()) return Error(kCancelled);
            // Only the first attempt looks in the pool; a retry always dials afresh.
            std::unique_ptr<Conn> c = attempt == 0 ? take(ex.key) : nullptr;
            bool reused = c != nullptr;
            if (!c) {
                auto dialed = dial(host, ex.deadline);
                if (!dialed) return dialed.error();
                c = std::move(*dialed);
            }
            // attach drops the duplicate of the previous attempt's socket.
            if (ex.link) ex.link->attach(c->nativeHandle());
            Deadline headerDeadline = earliest(after(options.responseHeaderTimeout), ex.deadline);
            if (IoErr e = c->write(*wire, body, {}, headerDeadline)) {
                if (ex.cancelled()) return Error(kCancelled);
                // The peer closed a pooled connection: nothing was processed.
                if (reused && attempt == 0 && e->kind != IoError::timeout) continue;
                return Error("write request: " + e->text, e->sysErrno);
            }
            for (;;) {
                // The flag tells the reader that a HEAD answer carries no body.
                IoErr e = c->readResponseHead(ex.head, r.method == "HEAD", headerDeadline);
                if (e) {
                    if (ex.cancelled()) return Error(kCancelled);
                    bool nothingArrived = !c->messageStarted() && !c->hasBufferedData();
                    // Retried only when the pooled connection gave no byte of an answer, the
                    // failure was not a timeout and repeating the request is harmless.
                    if (reused && attempt == 0 && nothingArrived && e->kind != IoError::timeout && idempotent(r)) break;
                    return headError(*e, ex, headerDeadline);
                }
                int status = ex.head.status;
                // E.g. 100 Continue is skipped and the next head is read under the same deadline;
                // 101 is returned as final.
                if (status >= 100 && status < 200 && status != 101) continue;  // interim answer
                ex.conn = std::move(c);
                return ex;
            }
            // retry once on a fresh connection
        }
    }

    // When the header deadline equals the overall one, the overall limit was the one reached; e.g.
    // a 3 s timeout beneath a 5 s header wait reports "request timed out".
    static Error headError(const IoError& e, const Exchange& ex, Deadline headerDeadline) {
        if (e.kind == IoError::timeout) {
            if (ex.deadline && headerDeadline == ex.deadline) return Error("request timed out");
            return Error("timeout awaiting response headers");
        }
        if (e.kind == IoError::malformed) return Error("malformed HTTP response: " + e.text);
        return Error("read response: " + e.text, e.sysErrno);
    }

    // A body too long to keep goes out as it is read, on a fresh connection
    // (it cannot be sent twice), which is not reused when the answer came
    // before the whole body was sent.
    Result<Exchange> startStreaming(const ClientRequest& r, const std::string& wire, const std::string& host,
                                    const std::string& prefix, bool chunked) {
        // The connection is dialled, never taken from the pool, because the body cannot be
        // replayed after a failure.
        Exchange ex;
        ex.key = keyFor(host);
        ex.deadline = r.timeout > Duration::zero() ? after(r.timeout) : std::nullopt;
        ex.reusable = !hasCloseToken(r.headers.get("Connection"));
        auto dialed = dial(host, ex.deadline);
        if (!dialed) return dialed.error();
        std::unique_ptr<Conn> c = std::move(*dialed);
        Deadline d = earliest(after(options.responseHeaderTimeout), ex.deadline);
        IoErr sent =
            chunked ? c->write(wire + chunkHead(prefix.size()), prefix, "\r\n", d) : c->write(wire, prefix, {}, d);
        bool whole = false;
        if (!sent) {
            auto rest = sendRest(*c, *r.bodySource, chunked, ex.deadline);
            if (!rest) return rest.error();
            whole = *rest;
        }
        if (!whole) ex.reusable = false;
        // Whether or not the body went out whole, the peer may have answered.
        Deadline headerDeadline = earliest(after(options.responseHeaderTimeout), ex.deadline);
        for (;;) {
            if (IoErr e = c->readResponseHead(ex.head, r.method == "HEAD", headerDeadline)) {
                // When the body could not be written and no head can be read, the write's failure
                // is the one reported.
                if (sent) return Error("write request: " + sent->text, sent->sysErrno);
                return headError(*e, ex, headerDeadline);
            }
            int status = ex.head.status;
            if (status >= 100 && status < 200 && status != 101) continue;
            ex.conn = std::move(c);
            return ex;
        }
    }

    // Reads body bytes; 0 at the end, when the connection goes back to the
    // pool if it can carry another request.
    Result<size_t> read(Exchange& ex, char* buffer, size_t size) {
        // A released or failed exchange reads as ended.
        if (!ex.conn) return size_t{0};
        size_t n = 0;
        // Body reads are bounded by the whole exchange's deadline only, not by the header
        // time-out.
        if (IoErr e = ex.conn->readBody(buffer, size, n, ex.deadline)) {
            // After an error the connection is closed, never pooled.
            ex.conn.reset();
            if (ex.cancelled()) return Error(kCancelled);
            if (e->kind == IoError::timeout) return Error("read response body: request timed out");
            return Error("read response body: " + e->text, e->sysErrno);
        }
        if (n == 0) release(ex);
        return n;
    }

    void release(Exchange& ex) {
        if (!ex.conn) return;
        // Reusable only if neither side asked to close, the body was read to its end, no bytes
        // follow it and the protocol was not switched.
        bool reusable = ex.reusable && ex.conn->messageDone() && ex.head.keepAlive && !ex.conn->hasBufferedData() &&
                        ex.head.status != 101;
        // Detached first, so that a later stop of this request cannot shut down a connection now
        // serving another.
        if (ex.link) ex.link->detach();
        if (reusable && !ex.cancelled()) {
            put(std::move(ex.conn), ex.key);
        } else {
            ex.conn.reset();
        }
    }
};

namespace {

class Streaming final : public StreamingResponse {
public:
    Streaming(std::shared_ptr<Client::Impl> client, Client::Impl::Exchange ex)
        : client_(std::move(client)), ex_(std::move(ex)) {
        status_ = ex_.head.status;
        headers_ = ex_.head.fields;
    }
    int status() const override { return status_; }
    const Headers& headers() const override { return headers_; }
    Result<size_t> read(char* buffer, size_t size) override {
        // The error is kept because the failed exchange has no connection left, and a later read
        // would otherwise return 0 like a clean end.
        if (failed_) return *failed_;
        if (size == 0) return size_t{0};
        Result<size_t> n = client_->read(ex_, buffer, size);
        if (!n) failed_ = n.error();
        return n;
    }

private:
    // Keeps Impl, and so the pool this connection may return to, alive while the answer is read.
    std::shared_ptr<Client::Impl> client_;
    Client::Impl::Exchange ex_;  // an unfinished body closes its connection
    int status_ = 0;
    Headers headers_;
    Err failed_;
};

}  // namespace

// No reaper runs until the first connection is pooled.
Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

// Stopping first makes any put from a still-open Streaming answer close its connection instead of
// pooling it.
Client::~Client() {
    {
        std::lock_guard<std::mutex> l(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (impl_->reaper.joinable()) impl_->reaper.join();
    closeIdle();
}

// Swapping empties the pool under the lock; the connections close when drop leaves scope, after it
// is released.
void Client::closeIdle() {
    std::vector<Pooled> drop;
    {
        std::lock_guard<std::mutex> l(impl_->mu);
        drop.swap(impl_->idle);
    }
}

Result<ClientResponse> Client::roundTrip(const ClientRequest& request, size_t maxBody) {
    auto ex = impl_->start(request);
    if (!ex) return ex.error();
    ClientResponse out;
    out.status = ex->head.status;
    out.headers = ex->head.fields;
    char buffer[16384];
    for (;;) {
        Result<size_t> n = impl_->read(*ex, buffer, sizeof buffer);
        if (!n) return n.error();
        if (*n == 0) break;
        // Checked before appending; e.g. with maxBody 100 and 90 bytes held, a 20-byte read fails,
        // and the returning Exchange closes its connection.
        if (out.body.size() + *n > maxBody) {
            return Error("response body larger than " + std::to_string(maxBody) + " bytes");
        }
        out.body.append(buffer, *n);
    }
    return out;
}

Result<std::unique_ptr<StreamingResponse>> Client::open(const ClientRequest& request) {
    auto ex = impl_->start(request);
    if (!ex) return ex.error();
    // The Streaming answer takes the exchange and a share of impl_, so the connection is released
    // by its reads or closed with it.
    std::unique_ptr<StreamingResponse> s = std::make_unique<Streaming>(impl_, std::move(*ex));
    return s;
}

}  // namespace lumivar::http
