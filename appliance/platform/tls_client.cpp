/*
 * Makes one HTTPS request per call over a fresh IPv4 connection and returns the parsed answer.
 * roundTrip connects with dial, builds a verifying OpenSSL context and binds the host name for
 * certificate checks. It then sends the serialised request and reads until the peer closes,
 * bodyComplete sees a full Content-Length body, or a limit passes. Every blocking step goes
 * through drive and waitFor on a non-blocking socket, bounded by a deadline and cancellable
 * through an eventfd written by the request's stop token. parseResponse turns the bytes into
 * status, headers and body under maxBody.
 */
#include "platform/tls_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

namespace lumivar::tls {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns a descriptor. Setting fd to -1 hands the descriptor over without closing it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Takes the oldest queued OpenSSL error and clears the rest, so the next operation starts with an
// empty queue.
std::string sslErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "TLS failure";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Waits until fd is ready for the given events, the deadline passes or a stop
// is requested (signalled through wakeFd).
Err waitFor(int fd, short events, SteadyClock::time_point deadline, int wakeFd, const char* phase) {
    // Polls in slices of at most 60000 ms and recomputes the time left on each pass, so neither
    // EINTR nor a long limit can overrun the deadline.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) return Error(std::string(phase) + ": time-out", ETIMEDOUT);
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(p, 2, int(std::min<int64_t>(left, 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("poll", errno);
        // A cancel wins over readiness when both are reported by the same poll.
        if (p[1].revents) return Error("request cancelled", ECANCELED);
        if (n > 0) return {};
    }
}

Result<int> dial(const ClientRequest& r, SteadyClock::time_point deadline, int wakeFd) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(r.port);
    if (int rc = ::getaddrinfo(r.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return Error("resolve " + r.host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
    Error last("connect " + r.host + ": no address");
    for (addrinfo* a = found; a; a = a->ai_next) {
        Fd s{::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        // Failing to create a socket ends the whole dial, whereas a refused address moves on to
        // the next one.
        if (s.fd < 0) return Error::fromErrno("socket", errno);
        if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last = Error::fromErrno("connect " + r.host, errno);
            continue;
        }
        // A time-out or cancel during one address ends the dial rather than trying the next,
        // because all addresses share the deadline.
        if (auto e = waitFor(s.fd, POLLOUT, deadline, wakeFd, "connect")) return *e;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            last = Error::fromErrno("connect " + r.host, soErr);
            continue;
        }
        int fd = s.fd;
        s.fd = -1;
        return fd;
    }
    return last;
}

// The context every connection uses: system roots, TLS 1.2 and newer, peer
// verification required.
Result<std::unique_ptr<SSL_CTX, SslCtxFree>> newContext() {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return Error(sslErrorText());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // With no verify callback, a certificate that fails verification aborts the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Error(sslErrorText());
    return ctx;
}

// Name checks: an IP literal against the certificate's IP entries (no SNI,
// which may not carry an address); a name against its DNS entries, sent as
// SNI.
Err bindHost(SSL* ssl, const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return Error(sslErrorText());
        return {};
    }
    // A wildcard must cover a whole label, so a partial wildcard such as "w*" in a certificate
    // name is not accepted.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return Error(sslErrorText());
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error(sslErrorText());
    return {};
}

// Drives one SSL call to completion on the non-blocking socket.
template <class F>
Result<int> drive(SSL* ssl, int fd, SteadyClock::time_point deadline, int wakeFd, const char* phase, F&& call) {
    for (;;) {
        // Clears stale errors so that SSL_get_error and ERR_peek_error below describe this call
        // only.
        ERR_clear_error();
        int rc = call();
        if (rc > 0) return rc;
        int e = SSL_get_error(ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (auto w = waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, wakeFd, phase)) return *w;
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        // A peer that closes without close_notify ends the answer too; the
        // framing check of parseResponse catches a cut-off body.
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
        if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
        // A failed certificate check is reported by its verification reason, which says more than
        // the generic TLS error.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) return Error(std::string(phase) + ": " + X509_verify_cert_error_string(verify));
        return Error(std::string(phase) + ": " + sslErrorText());
    }
}

// The request always carries its own Host with the port, a Content-Length and "Connection: close".
// Caller headers with those names are dropped so they cannot duplicate or contradict them. An
// empty body gives "Content-Length: 0".
std::string serialise(const ClientRequest& r) {
    std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
    out += "Host: " + r.host + ":" + std::to_string(r.port) + "\r\n";
    for (const auto& [k, v] : r.headers.fields()) {
        if (http::equalsIgnoreCase(k, "Host") || http::equalsIgnoreCase(k, "Connection") ||
            http::equalsIgnoreCase(k, "Content-Length"))
            continue;
        out += k + ": " + v + "\r\n";
    }
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += r.body;
    return out;
}

// Accepts only a string made entirely of digits in the base. "1a" in base 16 gives 26, while "1a"
// in base 10 fails, as does an empty string.
bool parseSize(std::string_view s, int base, size_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decodes a chunked body from in and appends it to out. Chunk extensions after ';' are ignored,
// and nothing after the zero-size chunk is examined.
Err dechunk(std::string_view in, size_t maxBody, std::string& out) {
    for (;;) {
        size_t eol = in.find("\r\n");
        if (eol == std::string_view::npos) return Error("incomplete chunked body");
        std::string_view line = in.substr(0, eol);
        line = trim(line.substr(0, line.find(';')));
        size_t n = 0;
        if (!parseSize(line, 16, n)) return Error("malformed chunk size");
        in.remove_prefix(eol + 2);
        if (n == 0) return {};
        // Testing n alone first keeps out.size() + n from wrapping when n is huge.
        if (n > maxBody || out.size() + n > maxBody) return Error("response body too large", kResponseTooLarge);
        // Each chunk's data must be followed by CRLF: a size line "5" is followed by "hello\r\n".
        if (in.size() < n + 2 || in.substr(n, 2) != "\r\n") return Error("incomplete chunked body");
        out.append(in.substr(0, n));
        in.remove_prefix(n + 2);
    }
}

}  // namespace

namespace {

// Whether a Content-Length answer has fully arrived, so a peer that keeps
// the connection open does not hold the call until its limit.
bool bodyComplete(std::string_view in) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    // Parses only the header block. A chunked answer then fails parsing and a length-less answer
    // has no Content-Length, so both return false and are read until the close.
    auto res = parseResponse(in.substr(0, end + 4), SIZE_MAX);
    if (!res.ok()) return false;
    std::string cl = res->headers.get("Content-Length");
    size_t n = 0;
    // With the blank line found at offset 100 and a Content-Length of 20, at least 100 + 4 + 20 =
    // 124 bytes must be in hand.
    return !cl.empty() && parseSize(cl, 10, n) && in.size() - end - 4 >= n;
}

}  // namespace

Result<ClientResponse> parseResponse(std::string_view bytes, size_t maxBody) {
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || end > 16384) return Error("malformed response header");
    // head keeps the CRLF of its last field, so every field line below ends in CRLF.
    std::string_view head = bytes.substr(0, end + 2);
    std::string_view rest = bytes.substr(end + 4);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // Requires "HTTP/1.x NNN". For example, "HTTP/1.1 200 OK" gives 200, and a status line of
    // exactly 12 characters has no reason phrase.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return Error("malformed status line");
    size_t status = 0;
    // status < 100 rejects codes such as 099, and any character after the code must be a space.
    if (!parseSize(line.substr(9, 3), 10, status) || status < 100 || (line.size() > 12 && line[12] != ' '))
        return Error("malformed status line");
    ClientResponse res;
    res.status = int(status);
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
        size_t e = head.find("\r\n");
        std::string_view field = head.substr(0, e);
        head.remove_prefix(e + 2);
        size_t colon = field.find(':');
        // A field with no colon or an empty name fails the whole response.
        if (colon == 0 || colon == std::string_view::npos) return Error("malformed header field");
        res.headers.add(field.substr(0, colon), std::string(trim(field.substr(colon + 1))));
    }
    // Chunked framing takes precedence over Content-Length.
    if (http::equalsIgnoreCase(res.headers.get("Transfer-Encoding"), "chunked")) {
        if (auto e = dechunk(rest, maxBody, res.body)) return *e;
        return res;
    }
    std::string cl = res.headers.get("Content-Length");
    if (!cl.empty()) {
        size_t n = 0;
        if (!parseSize(cl, 10, n) || res.headers.values("Content-Length").size() != 1)
            return Error("malformed Content-Length");
        if (n > maxBody) return Error("response body too large", kResponseTooLarge);
        if (rest.size() < n) return Error("incomplete response body");
        res.body = std::string(rest.substr(0, n));
        return res;
    }
    if (rest.size() > maxBody) return Error("response body too large", kResponseTooLarge);
    res.body = std::string(rest);
    return res;
}

Result<ClientResponse> roundTrip(const ClientRequest& r) {
    const auto start = SteadyClock::now();
    const auto total = start + r.totalTimeout;
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.fd < 0) return Error::fromErrno("eventfd", errno);
    const int wakeFd = wake.fd;
    // If a stop was already requested, the callback runs at once, so a cancelled request fails at
    // its first wait. The callback is deregistered when roundTrip returns, before wake closes its
    // descriptor.
    std::stop_callback onStop(r.stop, [wakeFd] {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    });
    // Connect and handshake share one deadline: the earlier of the connect timeout and the total.
    auto connectBy = std::min(total, start + r.connectTimeout);
    auto fd = dial(r, connectBy, wakeFd);
    if (!fd.ok()) return fd.error();
    Fd sock{*fd};
    auto ctx = newContext();
    if (!ctx.ok()) return ctx.error();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
    if (!ssl) return Error(sslErrorText());
    if (auto e = bindHost(ssl.get(), r.host)) return *e;
    SSL_set_fd(ssl.get(), sock.fd);
    auto hs = drive(ssl.get(), sock.fd, connectBy, wakeFd, "TLS handshake", [&] { return SSL_connect(ssl.get()); });
    if (!hs.ok()) return hs.error();
    if (SSL_get_verify_result(ssl.get()) != X509_V_OK) return Error("TLS handshake: certificate refused");

    const std::string out = serialise(r);
    for (size_t sent = 0; sent < out.size();) {
        auto n = drive(ssl.get(), sock.fd, total, wakeFd, "send",
                       [&] { return SSL_write(ssl.get(), out.data() + sent, int(out.size() - sent)); });
        if (!n.ok()) return n.error();
        if (*n == 0) return Error("send: connection closed");
        sent += size_t(*n);
    }
    // The header timeout starts after the request is sent and never reaches past the total
    // deadline.
    auto headerBy = std::min(total, SteadyClock::now() + r.headerTimeout);
    std::string in;
    char buf[16384];
    // The total bytes read may not exceed maxBody plus 16384 for the header block, plus a margin
    // of 64.
    const size_t cap = r.maxBody + 16384 + 64;
    for (;;) {
        bool haveHead = in.find("\r\n\r\n") != std::string::npos;
        // Until the blank line arrives, reads are bound by headerBy. After it, only the total
        // deadline applies.
        auto n = drive(ssl.get(), sock.fd, haveHead ? total : headerBy, wakeFd, haveHead ? "read" : "read header",
                       [&] { return SSL_read(ssl.get(), buf, int(sizeof buf)); });
        if (!n.ok()) return n.error();
        // Zero from drive means the peer closed, which ends a length-less body.
        if (*n == 0) break;
        in.append(buf, size_t(*n));
        if (in.size() > cap) return Error("response body too large", kResponseTooLarge);
        if (bodyComplete(in)) break;
    }
    // The final parse applies maxBody and the framing checks, so a body cut short by a close still
    // fails here.
    return parseResponse(in, r.maxBody);
}

}  // namespace lumivar::tls
