/*
 * Gives HTTP/1.1 connections deadline-bounded reads and writes over plain or TLS sockets, along
 * with a listening accept loop and address formatting. Every Conn::Impl operation runs on one
 * process-wide I/O thread. Each blocking Conn method posts its operation there and waits on a
 * condition variable until the completion handler signals; the async methods are started on that
 * thread and call back there. Each operation arms the connection's deadline timer before it starts
 * and disarms it in its completion handler. Incoming bytes collect in one buffer that the head
 * parser and body decoder consume from the front. The Acceptor runs its own io_context on the
 * caller's thread, apart from the shared loop.
 */
#include "platform/http_conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/tls.hpp"

namespace lumivar::http::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Protocol = asio::generic::stream_protocol;

Deadline after(Duration d) {
    // A zero or negative duration means no deadline, not one that has already passed: after(0s)
    // yields nullopt.
    if (d <= Duration::zero()) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

Deadline earliest(Deadline a, Deadline b) {
    // An empty Deadline means no limit, so the other one wins; with both present the sooner one is
    // kept.
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

namespace {

// Unparsed input beyond the header limit: room for one read.
constexpr size_t kReadRoom = 16 * 1024;
// Response heads from the peers this client talks to may be large.
constexpr size_t kResponseHeaderLimit = 1 << 20;

// The process's I/O thread. Never destroyed: connections may still finish on
// it while static objects go away at exit.
class IoLoop {
public:
    // The loop is built on first use and its pointer is deliberately never deleted, so handlers
    // still running during static destruction find it alive.
    static IoLoop& shared() {
        static IoLoop* loop = new IoLoop();
        return *loop;
    }
    // The concurrency hint of 1 matches the single thread that runs this context.
    asio::io_context ioc{1};

private:
    IoLoop() : work_(asio::make_work_guard(ioc)) {
        // The thread is detached and runs for the life of the process; the work guard keeps run()
        // from returning while no operation is pending.
        std::thread([this] { run(); }).detach();
    }
    void run() {
        // Stop signals belong to the thread that waits for them; the worker
        // threads the server starts from here inherit this mask.
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&set, s);
        // With SIGPIPE blocked on this thread, a write to a peer that has gone reports an error to
        // its handler instead of getting the signal's default action.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        for (;;) {
            try {
                // Because of the work guard, ioc.run() returns normally only when the context is
                // stopped; after a handler throws, the loop simply re-enters run().
                ioc.run();
                return;
            } catch (...) {
                // A completion handler threw: that operation is lost, the
                // loop goes on for every other connection.
            }
        }
    }
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

asio::io_context& loop() { return IoLoop::shared().ioc; }

// The blocking wrappers must not run on the loop thread: they would wait for a job that can only
// run on the very thread that is waiting.
bool onLoopThread() { return loop().get_executor().running_in_this_thread(); }

IoError ioError(IoError::Kind kind, std::string text, int sysErrno = 0) {
    IoError e;
    e.kind = kind;
    e.text = std::move(text);
    e.sysErrno = sysErrno;
    return e;
}

IoError toIoError(const error_code& ec) {
    // A TLS peer that closes without close_notify has still closed.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return ioError(IoError::closed, "connection closed by peer");
    // sysErrno is filled only for system-category codes; TLS and Asio-specific errors leave it 0
    // and carry only their message.
    int sys = ec.category() == boost::system::system_category() ? ec.value() : 0;
    return ioError(IoError::other, ec.message(), sys);
}

IoError framingError(const FramingError& f) {
    IoError e = ioError(IoError::malformed, f.text);
    // The parser's status (for example 431) is carried over so a server can answer the malformed
    // message with it.
    e.status = f.status;
    return e;
}

}  // namespace

// The function runs later on the I/O thread, never inline in the caller.
void post(std::function<void()> fn) { asio::post(loop(), std::move(fn)); }

}  // namespace lumivar::http::detail

namespace lumivar::http {

struct TlsServerContext::Impl {
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
    std::string certificateFile;
    std::string privateKeyFile;

    // Runs inside every handshake (with or without SNI): the pair is read
    // fresh; 0 fails the handshake.
    static int loadPair(SSL* ssl, void* arg) {
        // arg is the Impl registered by SSL_CTX_set_cert_cb, which lives as long as the
        // TlsServerContext that owns it.
        auto* self = static_cast<Impl*>(arg);
        // The chain, the key and their match are checked in order; the first failure
        // short-circuits the rest, so a mismatched key fails the handshake.
        bool ok = SSL_use_certificate_chain_file(ssl, self->certificateFile.c_str()) == 1 &&
                  SSL_use_PrivateKey_file(ssl, self->privateKeyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_check_private_key(ssl) == 1;
        // OpenSSL queues errors per thread; clearing them here keeps a failed load from showing up
        // in a later, unrelated TLS call on the I/O thread.
        ERR_clear_error();
        return ok ? 1 : 0;
    }
};

TlsServerContext::TlsServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerContext::~TlsServerContext() = default;

// Only the file names are stored here; the files are first read in the first handshake, so a
// missing file shows up then and not as an error from this function.
Result<std::shared_ptr<TlsServerContext>> newTlsServerContext(std::string certificateFile, std::string privateKeyFile) {
    auto impl = std::make_unique<TlsServerContext::Impl>();
    impl->certificateFile = std::move(certificateFile);
    impl->privateKeyFile = std::move(privateKeyFile);
    SSL_CTX* ctx = impl->ctx.native_handle();
    // The minimum is set here rather than left to the system's policy.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") !=
            1) {
        ERR_clear_error();
        return Error("TLS: cannot configure the server context");
    }
    // Renegotiation and compression are refused, the server's cipher order wins, and neither
    // tickets nor the server session cache are used.
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // impl.get() stays valid because the Impl moves into the returned context and keeps its
    // address.
    SSL_CTX_set_cert_cb(ctx, &TlsServerContext::Impl::loadPair, impl.get());
    return std::make_shared<TlsServerContext>(std::move(impl));
}

}  // namespace lumivar::http

namespace lumivar::http::detail {

// Everything here runs on the I/O thread, except what the blocking wrappers
// of Conn read between operations.
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
    // Both the socket and the timer belong to the shared loop, so every handler of this connection
    // runs on the I/O thread.
    Protocol::socket socket{loop()};
    // Present after a TLS handshake; every read and write then goes through it.
    using TlsStream = asio::ssl::stream<Protocol::socket&>;
    std::unique_ptr<TlsStream> tls;
    // The stream holds only a reference to the context's ssl::context, so this shared_ptr keeps
    // that context alive as long as tls exists.
    std::shared_ptr<TlsServerContext> tlsContext;  // kept for the stream's life
    asio::steady_timer timer{loop()};
    // Decides in setNoDelay whether TCP options apply; AF_UNSPEC until adopt or connect sets it.
    int family = AF_UNSPEC;

    // Unparsed input: buf[begin, end).
    std::vector<char> buf;
    // Invariant begin <= end <= buf.size(); bytes before begin are already consumed.
    size_t begin = 0;
    size_t end = 0;
    // Default is the 8192-byte header limit plus one 16 KiB read, 24576 bytes; startHead and
    // asyncLingerClose reset it.
    size_t maxBuffer = 8192 + kReadRoom;

    HeadParser headParser;
    BodyDecoder body;
    size_t headerLimit = 8192;
    // False until a head has been parsed, which makes readBody and messageDone treat the
    // connection as having no body to read.
    bool haveMessage = false;
    // True once any byte of the current message is buffered; readHead uses it to tell a clean
    // close between messages from a partial one.
    bool started = false;

    // Bumped by every arm and disarm, so a timer handler carrying an older id knows its operation
    // is over and does nothing.
    uint64_t op = 0;  // the operation the deadline timer belongs to
    bool timedOut = false;

    std::string_view pending() const { return {buf.data() + begin, end - begin}; }
    void consume(size_t n) {
        begin += n;
        // Resetting both to 0 once everything is consumed lets the next read start at the front
        // without a memmove.
        if (begin == end) begin = end = 0;
    }

    // Arms the deadline of the operation about to start: when it passes, the
    // operation is cancelled and reported as a time-out.
    void arm(Deadline d) {
        // The fresh id also invalidates any timer wait of an earlier operation that has not yet
        // run its handler.
        ++op;
        timedOut = false;
        if (!d) {
            // Without a deadline the timer is cancelled so an older expiry cannot cut into this
            // operation.
            timer.cancel();
            return;
        }
        timer.expires_at(*d);
        timer.async_wait([self = shared_from_this(), id = op](error_code ec) {
            if (ec || id != self->op) return;
            self->timedOut = true;
            error_code ignored;
            // Cancelling the socket aborts the pending read, write, wait or handshake with
            // operation_aborted, including one running through the TLS stream over it.
            self->socket.cancel(ignored);
        });
    }

    IoErr disarm(const error_code& ec) {
        // The bump comes before the cancel: a timer handler already queued sees a new id and
        // cannot set timedOut or cancel the next operation.
        ++op;
        timer.cancel();
        if (!ec) return std::nullopt;
        // operation_aborted counts as a time-out only when the timer caused it; a cancel from
        // elsewhere goes through toIoError.
        if (timedOut && ec == asio::error::operation_aborted) return ioError(IoError::timeout, "i/o timeout");
        return toIoError(ec);
    }

    // Makes room for a read at the end of the buffer, within maxBuffer.
    size_t room() {
        // Compacts only when the free tail is used up; for example size 8192, begin 100, end 8192
        // moves 8092 bytes down and leaves 100 bytes free.
        if (begin > 0 && end == buf.size()) {
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        // Grows by doubling from at least 4096 up to maxBuffer: an empty buffer becomes 4096, a
        // full 8192-byte one with maxBuffer 24576 becomes 16384.
        if (end == buf.size() && buf.size() < maxBuffer) {
            buf.resize(std::min(maxBuffer, std::max<size_t>(4096, buf.size() * 2)));
        }
        return buf.size() - end;
    }

    // Reads what has arrived into the buffer.
    void readSome(Deadline d, std::function<void(IoErr)> done) {
        // No room means the unparsed input already fills maxBuffer, so the message is rejected as
        // malformed rather than buffered further.
        size_t free = room();
        if (free == 0) {
            done(ioError(IoError::malformed, "read buffer full"));
            return;
        }
        arm(d);
        onStream([&](auto& s) {
            s.async_read_some(asio::buffer(buf.data() + end, free),
                              [self = shared_from_this(), done = std::move(done)](error_code ec, size_t n) {
                                  // disarm runs first so the timer is stopped before the byte
                                  // count and result are used.
                                  IoErr e = self->disarm(ec);
                                  self->end += n;
                                  // Bytes that arrived count as success even if an error came with
                                  // them; the error comes back from the next read, which gets
                                  // none.
                                  done(n > 0 ? std::nullopt : e);
                              });
        });
    }

    // Called once per message before readHead; a parse is not resumed across startHead calls.
    void startHead(bool response, size_t limit, bool skipBody) {
        headerLimit = limit;
        // The buffer limit follows the head limit, so the buffer never holds more than the largest
        // head plus one read.
        maxBuffer = limit + kReadRoom;
        headParser.reset(response, limit, skipBody);
        haveMessage = false;
        // Bytes left over from the previous message mean the next message has already started.
        started = !pending().empty();
    }

    void readHead(MessageHead& head, Deadline d, std::function<void(IoErr)> done) {
        // Each call re-parses what is pending, starting with what earlier calls left; only a
        // needMore result leads to another read.
        switch (headParser.parse(pending(), head)) {
            case HeadParser::State::done: {
                consume(headParser.consumed());
                // What the head leaves of the limit bounds the chunked trailer; a head of 1000
                // bytes under an 8192 limit leaves 7192, and a head at or past the limit leaves 0.
                size_t trailer = headerLimit > head.headBytes ? headerLimit - head.headBytes : 0;
                body.reset(head.framing, head.length, trailer);
                haveMessage = true;
                done(std::nullopt);
                return;
            }
            case HeadParser::State::failed: done(framingError(headParser.error())); return;
            case HeadParser::State::needMore: break;
        }
        readSome(d, [self = shared_from_this(), &head, d, done = std::move(done)](IoErr e) mutable {
            if (e) {
                // Closing after some bytes arrived is reported as partial; closing before any
                // arrived stays closed, so a client can idle out between requests.
                if (e->kind == IoError::closed && self->started) {
                    e = ioError(IoError::partial, "connection closed in the middle of a message");
                }
                done(e);
                return;
            }
            self->started = true;
            // Recurses through the loop until the parser finishes, fails, or a read fails.
            self->readHead(head, d, std::move(done));
        });
    }

    using BodyDone = std::function<void(IoErr, size_t)>;

    void readBody(char* out, size_t size, Deadline d, BodyDone done) {
        for (;;) {
            // With no message, a finished body or an empty caller buffer, the result is 0 bytes
            // and no error, which is how callers see the body's end.
            if (!haveMessage || body.done() || size == 0) return done(std::nullopt, 0);
            if (pending().empty()) break;
            size_t consumed = 0, produced = 0;
            BodyDecoder::State s = body.decode(pending(), out, size, consumed, produced);
            consume(consumed);
            if (s == BodyDecoder::State::failed) return done(framingError(body.error()), 0);
            // Returns as soon as any bytes are produced, even if pending input could fill more of
            // the caller's buffer.
            if (produced > 0) return done(std::nullopt, produced);
            if (s == BodyDecoder::State::done) return done(std::nullopt, 0);
            if (s == BodyDecoder::State::needMore) break;
        }
        // Only called with an error set; a close is the body's end only if the decoder accepts end
        // of input in its current state.
        auto onEnd = [this, done](IoErr e) {
            if (e->kind != IoError::closed) return done(e, 0);
            if (body.endOfInput() == BodyDecoder::State::done) return done(std::nullopt, 0);
            done(ioError(IoError::partial, "connection closed in the middle of a message"), 0);
        };
        // The direct path is taken only with nothing pending, so buffered bytes are always decoded
        // before fresh ones are read past them.
        if (uint64_t direct = body.directBytes(); direct > 0 && pending().empty()) {
            // Body bytes go straight into the caller's buffer.
            size_t n = static_cast<size_t>(std::min<uint64_t>(direct, size));
            arm(d);
            onStream([&](auto& s) {
                s.async_read_some(asio::buffer(out, n),
                                  [self = shared_from_this(), done, onEnd](error_code ec, size_t got) {
                                      IoErr e = self->disarm(ec);
                                      if (got > 0) {
                                          // The decoder is told how many body bytes bypassed it so
                                          // its remaining count stays right.
                                          self->body.directRead(got);
                                          return done(std::nullopt, got);
                                      }
                                      onEnd(e);
                                  });
            });
            return;
        }
        // After filling the buffer, readBody starts over and decodes what arrived.
        readSome(d, [self = shared_from_this(), out, size, d, done, onEnd](IoErr e) {
            if (e) return onEnd(e);
            self->readBody(out, size, d, done);
        });
    }

    void write(std::array<asio::const_buffer, 3> pieces, Deadline d, std::function<void(IoErr)> done) {
        arm(d);
        onStream([&](auto& s) {
            // async_write keeps writing until every piece is sent or an error occurs; empty pieces
            // add nothing.
            asio::async_write(s, pieces, [self = shared_from_this(), done = std::move(done)](error_code ec, size_t) {
                done(self->disarm(ec));
            });
        });
    }

    void waitForData(Deadline d, std::function<void(IoErr)> done) {
        // Bytes already buffered count as data at once, with no socket wait.
        if (!pending().empty()) return done(std::nullopt);
        // The TLS layer may hold decrypted bytes the socket no longer shows:
        // wait by reading.
        if (tls) return readSome(d, std::move(done));
        // Nothing is kept for a connection that waits.
        std::vector<char>().swap(buf);
        begin = end = 0;
        arm(d);
        // wait_read only reports readiness and consumes nothing, so the bytes stay in the kernel
        // until the next read.
        socket.async_wait(Protocol::socket::wait_read, [self = shared_from_this(), done = std::move(done)](
                                                           error_code ec) { done(self->disarm(ec)); });
    }

    void closeNow() {
        error_code ignored;
        timer.cancel();
        if (socket.is_open()) {
            // Shutdown before close makes the peer see the end of the connection even if another
            // handle to the socket remained.
            socket.shutdown(Protocol::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    void discard(size_t left, Deadline d, std::function<void()> done) {
        // Earlier input is dropped; the buffer is used only as scratch space for bytes that are
        // thrown away.
        begin = end = 0;
        size_t free = room();
        // The socket closes once the limit is used up, the buffer has no room, or the socket is
        // already closed.
        if (left == 0 || free == 0 || !socket.is_open()) {
            closeNow();
            return done();
        }
        arm(d);
        // Reads the raw socket even after a TLS handshake: these bytes are discarded, so they need
        // no decryption.
        socket.async_read_some(asio::buffer(buf.data(), std::min(free, left)),
                               [self = shared_from_this(), left, d, done = std::move(done)](error_code ec, size_t n) {
                                   IoErr e = self->disarm(ec);
                                   // Stops only when no bytes came and an error did, including the
                                   // time-out; a read that brings bytes goes on draining.
                                   if (n == 0 && e) {
                                       self->closeNow();
                                       return done();
                                   }
                                   // The min() keeps left from wrapping below zero when a read
                                   // returns more than left.
                                   self->discard(left - std::min(left, n), d, std::move(done));
                               });
    }

    // f is called synchronously, so callers may capture locals by reference in it.
    template <class F>
    void onStream(F&& f) {
        if (tls) {
            f(*tls);
        } else {
            f(socket);
        }
    }

    std::unique_ptr<asio::ssl::context> clientContext;

    void handshake(std::shared_ptr<TlsServerContext> context, Deadline d, std::function<void(IoErr)> done) {
        tlsContext = std::move(context);
        // Creating the stream here is what switches onStream to TLS for every later operation.
        tls = std::make_unique<TlsStream>(socket, tlsContext->impl().ctx);
        arm(d);
        tls->async_handshake(asio::ssl::stream_base::server,
                             [self = shared_from_this(), done = std::move(done)](error_code ec) {
                                 IoErr e = self->disarm(ec);
                                 // A failed handshake becomes malformed with status 0, which tells
                                 // the server that nothing is to be answered.
                                 if (e && e->kind == IoError::other) e->kind = IoError::malformed;
                                 done(e);
                             });
    }

    void setNoDelay() {
        // AF_UNIX and other families have no Nagle algorithm, so the option is set only for IPv4
        // and IPv6.
        if (family == AF_INET || family == AF_INET6) {
            // Headers and small chunks go out as separate writes; Nagle's
            // algorithm would hold the second back for the peer's delayed ACK.
            int one = 1;
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }

    // Runs an asynchronous operation on the I/O thread and waits for it.
    template <class Start>
    void blocking(Start&& start) {
        // The mutex, condition variable and flag live on the caller's stack; the caller stays
        // blocked until the handler signals, so they outlive every use.
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        auto signal = [&] {
            std::lock_guard<std::mutex> l(m);
            finished = true;
            cv.notify_one();
        };
        // The start function runs on the I/O thread; it must arrange for signal to be called
        // exactly once, or the caller waits forever.
        asio::post(loop(), [&] { start(signal); });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return finished; });
    }
};

// Impl is shared so that pending handlers, which hold shared_from_this, keep it alive after the
// Conn is gone.
Conn::Conn() : impl_(std::make_shared<Impl>()) {}

// close posts the shutdown when called off the loop thread, so the Impl may outlive this
// destructor until that job runs.
Conn::~Conn() { close(); }

IoErr Conn::adopt(int family, int fd) {
    error_code ec;
    impl_->family = family;
    // The descriptor is owned from here on; on failure it is closed here so the caller never has
    // to.
    impl_->socket.assign(Protocol(family, 0), fd, ec);
    if (ec) {
        ::close(fd);
        return toIoError(ec);
    }
    // adopt does not touch the deadline timer; it only attaches the descriptor and sets
    // TCP_NODELAY.
    impl_->setNoDelay();
    return std::nullopt;
}

IoErr Conn::connect(const sockaddr* address, socklen_t length, Deadline d) {
    impl_->family = address->sa_family;
    Protocol::endpoint endpoint(address, length);
    // The socket is made on the calling thread, so that it belongs to that
    // thread's network namespace rather than the I/O thread's.
    error_code opened;
    // If opening fails, no work is posted and the call returns at once.
    impl_->socket.open(endpoint.protocol(), opened);
    if (opened) return toIoError(opened);
    IoErr result;
    impl_->blocking([&](auto signal) {
        impl_->arm(d);
        // The handler captures result and impl_ by reference, which is sound only because the
        // caller stays blocked in blocking until signal runs.
        impl_->socket.async_connect(endpoint, [&, signal](error_code ec) {
            result = impl_->disarm(ec);
            if (!result) impl_->setNoDelay();
            signal();
        });
    });
    return result;
}

IoErr Conn::waitForData(Deadline d) {
    IoErr result;
    impl_->blocking([&](auto signal) {
        impl_->waitForData(d, [&, signal](IoErr e) {
            result = e;
            signal();
        });
    });
    return result;
}

// Read from the calling thread between operations, while no I/O-thread handler is changing begin
// or end.
bool Conn::hasBufferedData() const { return !impl_->pending().empty(); }

IoErr Conn::readRequestHead(MessageHead& head, size_t headerLimit, Deadline d) {
    IoErr result;
    impl_->blocking([&](auto signal) {
        // startHead runs on the I/O thread together with the read, so buffer state is only touched
        // there during the operation.
        impl_->startHead(false, headerLimit, false);
        impl_->readHead(head, d, [&, signal](IoErr e) {
            result = e;
            signal();
        });
    });
    return result;
}

IoErr Conn::readResponseHead(MessageHead& head, bool skipBody, Deadline d) {
    IoErr result;
    impl_->blocking([&](auto signal) {
        // Response heads get the larger fixed limit of 1 MiB instead of a caller-chosen one.
        impl_->startHead(true, kResponseHeaderLimit, skipBody);
        impl_->readHead(head, d, [&, signal](IoErr e) {
            result = e;
            signal();
        });
    });
    return result;
}

// With no parsed head it reports done, so a connection that never read a message has nothing left
// to drain.
bool Conn::messageDone() const { return !impl_->haveMessage || impl_->body.done(); }

bool Conn::messageStarted() const { return impl_->started; }

IoErr Conn::readBody(char* data, size_t size, size_t& n, Deadline d) {
    IoErr result;
    // n is cleared first so it reads 0 whatever happens before the handler fills it.
    n = 0;
    impl_->blocking([&](auto signal) {
        impl_->readBody(data, size, d, [&, signal](IoErr e, size_t got) {
            result = e;
            n = got;
            signal();
        });
    });
    return result;
}

IoErr Conn::write(std::string_view a, std::string_view b, std::string_view c, Deadline d) {
    // The views must stay valid until write returns, which is guaranteed because the call blocks
    // until the gathered write finishes.
    std::array<asio::const_buffer, 3> pieces{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                             asio::buffer(c.data(), c.size())};
    IoErr result;
    impl_->blocking([&](auto signal) {
        impl_->write(pieces, d, [&, signal](IoErr e) {
            result = e;
            signal();
        });
    });
    return result;
}

bool Conn::readable() {
    if (!impl_->pending().empty()) return true;
    // SSL_pending counts bytes already decrypted inside the TLS layer, which a poll of the
    // descriptor cannot see.
    if (impl_->tls && SSL_pending(impl_->tls->native_handle()) > 0) return true;
    // A closed socket reports readable so that the caller's next read runs and fails at once
    // instead of waiting.
    if (!impl_->socket.is_open()) return true;
    pollfd p{impl_->socket.native_handle(), POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a snapshot; an error from poll (-1) also counts as readable, so
    // the next read surfaces it.
    return ::poll(&p, 1, 0) != 0;
}

IoErr Conn::clientHandshake(const std::string& caFile, const std::string& serverName, Deadline d) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    // Only the minimum version is pinned on the client; ciphers stay at the library's defaults.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    error_code ec;
    ctx->load_verify_file(caFile, ec);
    if (ec) return toIoError(ec);
    // With verify_peer, a certificate that does not chain to caFile fails the handshake.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    impl_->clientContext = std::move(ctx);
    impl_->tls = std::make_unique<Impl::TlsStream>(impl_->socket, *impl_->clientContext);
    SSL* ssl = impl_->tls->native_handle();
    // The first call sends the name as SNI; the second makes verification also check that the
    // certificate names it.
    if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1 || SSL_set1_host(ssl, serverName.c_str()) != 1) {
        ERR_clear_error();
        return ioError(IoError::other, "TLS: invalid server name");
    }
    IoErr result;
    impl_->blocking([&](auto signal) {
        impl_->arm(d);
        // The stream and context were set up on the calling thread, before anything was posted,
        // and only the handshake itself runs on the I/O thread.
        impl_->tls->async_handshake(asio::ssl::stream_base::client, [&, signal](error_code hec) {
            result = impl_->disarm(hec);
            signal();
        });
    });
    return result;
}

void Conn::asyncHandshake(std::shared_ptr<TlsServerContext> context, Deadline d, Done done) {
    impl_->handshake(std::move(context), d, std::move(done));
}

void Conn::asyncWaitForData(Deadline d, Done done) { impl_->waitForData(d, std::move(done)); }

void Conn::asyncReadRequestHead(MessageHead& head, size_t headerLimit, Deadline d, Done done) {
    // Same order as readRequestHead but with no wait: the caller is already on the I/O thread and
    // done is called there.
    impl_->startHead(false, headerLimit, false);
    impl_->readHead(head, d, std::move(done));
}

void Conn::asyncWrite(std::string bytes, Deadline d, Done done) {
    // The bytes are moved to the heap and owned by the completion handler, so they stay alive
    // until the write ends even after the caller returns.
    auto owned = std::make_shared<std::string>(std::move(bytes));
    std::array<asio::const_buffer, 3> pieces{asio::buffer(*owned), asio::const_buffer(), asio::const_buffer()};
    impl_->write(pieces, d, [owned, done = std::move(done)](IoErr e) { done(e); });
}

void Conn::asyncLingerClose(size_t limit, Deadline d, std::function<void()> done) {
    error_code ignored;
    // Sending FIN first lets the peer finish reading our answer while we drain what it still
    // sends.
    impl_->socket.shutdown(Protocol::socket::shutdown_send, ignored);
    // Draining needs only a scratch buffer of one read, whatever the head limit was.
    impl_->maxBuffer = kReadRoom;
    impl_->discard(limit, d, std::move(done));
}

void Conn::interrupt() {
    // Only shuts the socket down and leaves the descriptor open, so nativeHandle stays valid and
    // pending operations fail instead of touching a closed descriptor.
    asio::post(loop(), [self = impl_] {
        error_code ignored;
        if (self->socket.is_open()) self->socket.shutdown(Protocol::socket::shutdown_both, ignored);
    });
}

int Conn::nativeHandle() {
    auto& socket = impl_->socket;
    // Read on the calling thread; the answer can become stale if a close is posted at the same
    // time.
    return socket.is_open() ? socket.native_handle() : -1;
}

void Conn::close() {
    // On the loop thread the socket closes at once; elsewhere the posted job holds its own
    // shared_ptr, so it works even after the Conn is gone.
    if (onLoopThread()) {
        impl_->closeNow();
    } else {
        asio::post(loop(), [self = impl_] { self->closeNow(); });
    }
}

bool Conn::stale() {
    auto& socket = impl_->socket;
    // Any unread byte makes a pooled connection unusable, since it cannot belong to a request not
    // yet sent.
    if (!socket.is_open() || !impl_->pending().empty()) return true;
    // POLLRDHUP also reports the peer's half-close; unlike readable, TLS-buffered bytes are not
    // checked here.
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
}

void raiseOpenFileLimit() {
    static std::once_flag once;
    // call_once makes repeated and concurrent calls cost one attempt; failures of getrlimit or
    // setrlimit are ignored.
    std::call_once(once, [] {
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
            r.rlim_cur = r.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
    });
}

// ---------------------------------------------------------------------------

struct Acceptor::Impl {
    // A private context run by run() on the caller's thread, so accepting never competes with
    // connection traffic on the shared loop.
    asio::io_context ioc;
    asio::basic_socket_acceptor<Protocol> acceptor{ioc};
    // Shares the context with the acceptor, so the back-off wait completes on run()'s thread as
    // well.
    asio::steady_timer retry{ioc};  // back-off after a transient failure
    int family = AF_UNSPEC;

    // Cancelling retry as well ends a back-off wait, so run() has no work left and returns.
    void closeSocket() {
        error_code ignored;
        retry.cancel();
        acceptor.close(ignored);
    }
};

Acceptor::Acceptor() : impl_(std::make_unique<Impl>()) {}
Acceptor::~Acceptor() = default;

Err Acceptor::listen(const sockaddr* address, socklen_t length, bool reuseAddress, bool dualStack,
                     const std::string& what) {
    error_code ec;
    auto& a = impl_->acceptor;
    impl_->family = address->sa_family;
    // The socket is opened before options are set; SO_REUSEADDR and IPV6_V6ONLY must be in place
    // before bind.
    a.open(Protocol(address->sa_family, 0), ec);
    if (ec) return Error(what + ": " + ec.message(), ec.value());
    int fd = a.native_handle();
    int one = 1, zero = 0;
    if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY lets an IPv6 socket accept IPv4 clients as mapped addresses, which
    // formatAddress prints as IPv4.
    if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    a.bind(Protocol::endpoint(address, length), ec);
    if (!ec) a.listen(SOMAXCONN, ec);
    // Whether bind or listen failed, the socket is closed, so a failed listen leaves nativeHandle
    // at -1.
    if (ec) {
        error_code ignored;
        a.close(ignored);
        return Error(what + ": " + ec.message(), ec.value());
    }
    return std::nullopt;
}

int Acceptor::nativeHandle() const { return impl_->acceptor.is_open() ? impl_->acceptor.native_handle() : -1; }

int Acceptor::family() const { return impl_->family; }

Err Acceptor::run(const std::function<void(int fd)>& onAccept) {
    Impl& im = *impl_;
    Err failure;
    // One socket object is reused for every accept; release() detaches the descriptor so the same
    // object can take the next connection.
    Protocol::socket peer(im.ioc);
    std::chrono::milliseconds backoff{0};
    // The std::function lets the handler restart accepting by calling accept again; its captures
    // by reference stay valid because run() blocks in ioc.run until it is all done.
    std::function<void()> accept = [&] {
        im.acceptor.async_accept(peer, [&](error_code ec) {
            bool failedToStart = false;
            if (!ec) {
                backoff = std::chrono::milliseconds(0);
                error_code released;
                int fd = peer.release(released);
                try {
                    // onAccept takes ownership of the descriptor; acceptance resumes only after it
                    // returns.
                    if (!released) onAccept(fd);
                } catch (...) {
                    // Out of memory or threads: pause as for a failed accept.
                    failedToStart = true;
                }
                if (!failedToStart) {
                    accept();
                    return;
                }
            }
            // A closed acceptor or an aborted accept means stop() or close() ran, so run() ends
            // with no failure.
            if (!failedToStart && (!im.acceptor.is_open() || ec == asio::error::operation_aborted)) return;
            int e = failedToStart ? ENOMEM : ec.value();
            // Running out of descriptors or memory, an aborted handshake in the kernel, or an
            // interrupted call may all pass; any other error ends run() and is returned.
            bool transient = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
                             e == EINTR || e == EAGAIN || e == EPROTO;
            if (!transient) {
                failure = Error("accept: " + ec.message(), e);
                return;
            }
            // The pause doubles from 5 ms per failure in a row and caps at 1000 ms: 5, 10, 20 and
            // so on up to 640, then 1000; a successful accept resets it.
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            im.retry.expires_after(backoff);
            im.retry.async_wait([&](error_code wec) {
                if (!wec && im.acceptor.is_open()) accept();
            });
        });
    };
    if (im.acceptor.is_open()) accept();
    // restart clears the stopped state a previous run left, so run can be called again on the same
    // Acceptor.
    im.ioc.restart();
    im.ioc.run();
    return failure;
}

void Acceptor::stop() {
    Impl* im = impl_.get();
    // Posting lets closeSocket run on run()'s thread; if run has not started, the job waits and
    // runs first when it does.
    asio::post(im->ioc, [im] { im->closeSocket(); });
}

void Acceptor::close() { impl_->closeSocket(); }

// ---------------------------------------------------------------------------

std::string formatAddress(const sockaddr* sa, socklen_t len) {
    char text[INET6_ADDRSTRLEN] = {};
    // The length check keeps the cast from reading past a short address; too short an address
    // falls through to "".
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        int port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // An IPv4-mapped address keeps its IPv4 part in the last four of its sixteen bytes.
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        std::string host(text);
        // A scope id is appended as %name, or as the bare number when if_indextoname cannot name
        // the interface.
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            host += "%";
            host += if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
        }
        return "[" + host + "]:" + std::to_string(port);
    }
    if (sa->sa_family == AF_UNIX) {
        auto* un = reinterpret_cast<const sockaddr_un*>(sa);
        // The path is bounded by the reported length, not a trailing NUL; a path starting with a
        // NUL byte yields "".
        size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        return std::string(un->sun_path, strnlen(un->sun_path, max));
    }
    return {};
}

std::string localAddressOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A failed getsockname yields "" instead of an error.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return formatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string remoteAddressOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Fails when the socket is not connected, giving "".
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return formatAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace lumivar::http::detail
