/*
 * Opens TLS 1.2+ client connections to IPv4 addresses and runs one HTTPS GET over them. dial
 * builds a context from the settings, connects a non-blocking socket, sets SNI and the name to
 * verify, completes the handshake and, with a pin, checks the peer certificate before handing out
 * the stream. Impl owns the descriptor, context and session, and every SSL_* call goes through
 * Impl::run, which holds the mutex only for the call and polls outside it. close only sets a flag
 * and shuts the socket down; the destructor releases everything.
 */
#include "platform/tls_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/http_parser.hpp"
#include "platform/ip.hpp"

namespace lumivar::tls {

namespace {

using Steady = std::chrono::steady_clock;

// Only IPv4 can be private here. For 172 the second octet must be 16 to 31, whose top four bits
// are 0001: 172.31 gives 0x1f & 0xf0 = 0x10 and passes, 172.32 gives 0x20 and fails.
bool isPrivate4(const net::IPAddress& a) {
    if (!a.is4()) return false;
    const uint8_t* b = a.bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Only the oldest queued OpenSSL error is reported, and the queue is then emptied so a later call
// does not pick up stale codes.
std::string opensslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// Two lower-case characters per byte, high nibble first, so a 32-byte SHA-256 gives the 64
// characters a pin is compared with; byte 0xa5 becomes "a5".
std::string hexDigest(const unsigned char* data, size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += hex[data[i] >> 4];
        out += hex[data[i] & 15];
    }
    return out;
}

// Waits for the socket until the deadline: events is POLLIN or POLLOUT.
Err waitFor(int fd, short events, Steady::time_point deadline) {
    // The wait is recomputed on each pass and capped at one second; under a whole millisecond left
    // counts as timed out because the cast truncates. Any reported event, error or hang-up
    // included, ends the wait, and the next TLS call learns the outcome.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return Error("i/o timeout", ETIMEDOUT);
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("poll", errno);
        if (n > 0) return {};
    }
}

// The pin is compared as exact text with lower-case hex, so an upper-case pin never matches; every
// failure gives the same message.
Err checkPin(SSL* ssl, const std::string& fingerprint) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return Error("missing console certificate");
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return Error("untrusted console certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    bool hashed = EVP_Digest(der, size_t(len), digest, &digestLen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed || hexDigest(digest, digestLen) != fingerprint) return Error("untrusted console certificate");
    // notBefore at or after now means not yet valid, notAfter at or before now means expired; the
    // comparison's error result, 0, fails in both tests.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
        return Error("untrusted console certificate");
    return {};
}

// Without a pin the chain is verified during the handshake against caFile if given, else the
// default locations; on a load failure the context is freed here, otherwise the caller owns it.
Result<SSL_CTX*> newContext(const ClientSettings& s) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Error(opensslError("tls context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (s.fingerprint.empty()) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        int loaded = s.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                      : SSL_CTX_load_verify_locations(ctx, s.caFile.c_str(), nullptr);
        if (loaded != 1) {
            SSL_CTX_free(ctx);
            return Error(opensslError("tls trust store"));
        }
    } else {
        // The pin replaces chain and name checks; it is checked after the
        // handshake, before any application byte is sent.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

// No lookup is done. EINPROGRESS is the normal result of a non-blocking connect; writability marks
// completion and SO_ERROR then tells success from refusal. Every failure path closes the
// descriptor.
Result<int> connectTCP(const std::string& ip, uint16_t port, Steady::time_point deadline) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Error("dial " + ip + ": not an IPv4 address");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno("socket", errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        int e = errno;
        ::close(fd);
        return Error::fromErrno("dial " + ip, e);
    }
    if (auto e = waitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        return Error::wrap("dial " + ip, *e);
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
        ::close(fd);
        return Error::fromErrno("dial " + ip, soError);
    }
    return fd;
}

}  // namespace

// A literal address skips DNS and is judged alone. Otherwise each IPv4 answer is turned back into
// text and parsed so the same range test applies, and the first private one wins; a failed lookup
// gives the same error as no private answer.
Result<std::string> resolvePrivateIPv4(const std::string& host) {
    const Error none("console must resolve to a private LAN address");
    if (auto ip = net::parseIP(host)) return isPrivate4(*ip) ? Result<std::string>(ip->str()) : none;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return none;
    std::string found;
    for (addrinfo* a = list; a && found.empty(); a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        auto ip = net::parseIP(text);
        if (ip && isPrivate4(*ip)) found = text;
    }
    ::freeaddrinfo(list);
    if (found.empty()) return none;
    return found;
}

// The destructor frees the session before the context it came from and closes the descriptor last.
// closed is atomic because close() may run on a different thread from run().
struct ClientStream::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::mutex mu;  // every SSL_* call on ssl
    std::atomic<bool> closed{false};

    ~Impl() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // Runs op under the lock until it succeeds, waiting for the socket as
    // the library asks with the lock released. op returns SSL_* results.
    template <class Op>
    Result<int> run(Op op, Steady::time_point deadline, std::string_view what) {
        for (;;) {
            if (closed) return Error(std::string(what) + ": connection closed");
            int r = 0, reason = 0;
            {
                std::lock_guard<std::mutex> l(mu);
                // The queue is emptied first so SSL_get_error judges only this call, and reason is
                // read under the same lock because another thread's call would change the session
                // state.
                ERR_clear_error();
                r = op();
                reason = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            }
            if (reason == SSL_ERROR_NONE) return r;
            if (reason == SSL_ERROR_ZERO_RETURN) return 0;
            // The lock is already released here, so the other direction can make progress during
            // the wait.
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
                if (auto e = waitFor(fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    return Error::wrap(what, *e);
                continue;
            }
            if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without close_notify
            return Error(opensslError(what));
        }
    }
};

ClientStream::ClientStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientStream::~ClientStream() = default;

Result<std::unique_ptr<ClientStream>> ClientStream::dial(const std::string& ip, uint16_t port,
                                                         const ClientSettings& settings, Duration timeout) {
    // One deadline covers both the TCP connect and the handshake; on any early return the Impl
    // destructor releases whatever was set up.
    const auto deadline = Steady::now() + timeout;
    auto impl = std::make_unique<Impl>();
    auto ctx = newContext(settings);
    if (!ctx.ok()) return ctx.error();
    impl->ctx = *ctx;
    auto fd = connectTCP(ip, port, deadline);
    if (!fd.ok()) return fd.error();
    impl->fd = *fd;
    impl->ssl = SSL_new(impl->ctx);
    if (!impl->ssl || SSL_set_fd(impl->ssl, impl->fd) != 1) return Error(opensslError("tls session"));
    // An IP-address name gets no SNI and is verified against the certificate's IP entries. With a
    // pin no name is checked; without one an empty name is refused.
    const bool nameIsIP = net::parseIP(settings.serverName).has_value();
    if (!nameIsIP && !settings.serverName.empty()) SSL_set_tlsext_host_name(impl->ssl, settings.serverName.c_str());
    if (settings.fingerprint.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
        int named = nameIsIP ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.serverName.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, settings.serverName.c_str(), 0);
        if (named != 1 || settings.serverName.empty()) return Error("tls: no server name to verify");
    }
    SSL* ssl = impl->ssl;
    auto shaken = impl->run([ssl] { return SSL_connect(ssl); }, deadline, "tls handshake");
    if (!shaken.ok()) return shaken.error();
    if (*shaken == 0) return Error("tls handshake: connection closed");
    // The pin is checked before the stream is returned, so nothing is sent to a peer that fails
    // it.
    if (!settings.fingerprint.empty()) {
        if (auto e = checkPin(ssl, settings.fingerprint)) return *e;
    }
    return std::unique_ptr<ClientStream>(new ClientStream(std::move(impl)));
}

Result<size_t> ClientStream::read(char* buffer, size_t size, Duration timeout) {
    SSL* ssl = impl_->ssl;
    // SSL_read takes an int, so a larger buffer is clamped to 1 GiB; a short count is normal and 0
    // means end of stream.
    const int n = int(std::min<size_t>(size, 1 << 30));
    auto r = impl_->run([=] { return SSL_read(ssl, buffer, n); }, Steady::now() + timeout, "tls read");
    if (!r.ok()) return r.error();
    return size_t(*r);
}

Err ClientStream::write(std::string_view bytes, Duration timeout) {
    // One deadline covers the whole write; the loop resumes after short counts and splits data
    // beyond 1 GiB into several calls.
    const auto deadline = Steady::now() + timeout;
    SSL* ssl = impl_->ssl;
    while (!bytes.empty()) {
        const char* p = bytes.data();
        const int n = int(std::min<size_t>(bytes.size(), 1 << 30));
        auto r = impl_->run([=] { return SSL_write(ssl, p, n); }, deadline, "tls write");
        if (!r.ok()) return r.error();
        if (*r == 0) return Error("tls write: connection closed");
        bytes.remove_prefix(size_t(*r));
    }
    return {};
}

// exchange makes the shutdown happen once however many threads call close, and from then on run()
// fails at its next loop check.
void ClientStream::close() {
    // The descriptor stays open until the stream is destroyed, so a thread
    // still polling it never sees a reused number; shutdown wakes it.
    if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}

Result<HttpsAnswer> httpsGet(ClientStream& stream, std::string_view host, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers, size_t maxBody,
                             Duration timeout) {
    // One deadline covers the request and every read; each call receives what is left of it.
    const auto deadline = Steady::now() + timeout;
    auto left = [&] { return std::chrono::duration_cast<Duration>(deadline - Steady::now()); };
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Connection: close\r\n\r\n";
    if (auto e = stream.write(request, left())) return *e;

    http::detail::HeadParser parser;
    parser.reset(true, 32768);
    http::detail::MessageHead head;
    std::string in;
    char buf[16384];
    bool eof = false;
    // Buffered bytes are parsed before reading and eof is checked only after a parse, so a head
    // that arrives together with the end of the stream is still accepted.
    for (;;) {
        auto state = parser.parse(in, head);
        if (state == http::detail::HeadParser::State::failed) return Error("malformed answer: " + parser.error().text);
        if (state == http::detail::HeadParser::State::done) break;
        if (eof) return Error("connection closed before the answer");
        auto n = stream.read(buf, sizeof buf, left());
        if (!n.ok()) return n.error();
        eof = *n == 0;
        in.append(buf, *n);
    }
    // Bytes past the head stay in the buffer as the start of the body.
    in.erase(0, parser.consumed());
    HttpsAnswer answer{head.status, head.fields, {}};
    http::detail::BodyDecoder body;
    body.reset(head.framing, head.length, 32768);
    if (head.framing == http::detail::BodyFraming::none) return answer;
    for (;;) {
        size_t consumed = 0, produced = 0;
        // buf is reused as the decoder's output. The size test follows every append, so a body one
        // byte over maxBody fails even when it is complete.
        auto state = body.decode(in, buf, sizeof buf, consumed, produced);
        in.erase(0, consumed);
        answer.body.append(buf, produced);
        if (answer.body.size() > maxBody) return Error("response body too large");
        if (state == http::detail::BodyDecoder::State::done) return answer;
        if (state == http::detail::BodyDecoder::State::failed) return Error("malformed body: " + body.error().text);
        // progress means the buffered input may yield more, so decode again before reading; any
        // other state needs more bytes.
        if (state == http::detail::BodyDecoder::State::progress) continue;
        if (eof) {
            // At end of stream endOfInput decides whether the framing lets the body end at the
            // close.
            if (body.endOfInput() == http::detail::BodyDecoder::State::done) return answer;
            return Error("connection closed before the end of the answer");
        }
        auto n = stream.read(buf, sizeof buf, left());
        if (!n.ok()) return n.error();
        eof = *n == 0;
        in.append(buf, *n);
    }
}

}  // namespace lumivar::tls
