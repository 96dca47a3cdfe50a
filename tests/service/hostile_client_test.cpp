// The web service and the lighting state service against a hostile client
// on the local network: framing elements that never end, bad transfer
// codings and absolute-form targets, sent with raw sockets to the real
// binaries; memory is read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/json.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the whole file in binary mode. A missing or unreadable file yields an empty string,
// because the stream iterators then compare equal at once.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the resident set size in KiB from the "VmRSS:" line of /proc/<pid>/status, or -1 when no
// such line is read, for example after the process has gone. std::stol skips the spaces after the
// six-character label and stops at " kB", so "VmRSS:     5120 kB" gives 5120.
long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Owns one stream socket descriptor and closes it when destroyed. Declaring the move constructor
// deletes copying, and a moved-from Socket holds -1, so only one object ever closes a given
// descriptor. A failed connect is recorded as a gtest expectation, not thrown, so the Socket is
// still returned and its later calls fail.
class Socket {
public:
    static Socket tcp(int port) {
        Socket s(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        return s;
    }
    // The path is copied with strncpy up to one byte short of sun_path, and the zero-initialized
    // address keeps the terminator in place. A longer path would be cut short.
    static Socket unix(const std::string& path) {
        Socket s(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        return s;
    }
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ~Socket() { close(); }
    // Can be called more than once, because the descriptor is reset to -1 after the first close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Loops until the whole buffer is written, since send may accept only part of it. MSG_NOSIGNAL
    // turns a write to a closed peer into an error return instead of a SIGPIPE that would end the
    // test process. Any error or zero-byte write returns false.
    bool send(std::string_view b) {
        while (!b.empty()) {
            ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            b.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Everything until the peer closes (closed) or the time runs out.
    std::string readUntilClose(std::chrono::milliseconds limit, bool& closed) {
        std::string out;
        closed = false;
        auto until = Clock::now() + limit;
        for (;;) {
            // The remaining time is recomputed on each pass, so many partial reads together still
            // end within limit. When it reaches zero, or poll times out or fails, the bytes read
            // so far are returned with closed left false.
            int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return out;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // recv returns 0 on an orderly close by the peer. An error is treated the same way, so
            // closed means the connection ended rather than that the wait ran out.
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

private:
    explicit Socket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// For "HTTP/1.1 400 Bad Request", substr(9, 3) gives "400". An answer that is empty or has another
// status line gives 0, which matches no expected status.
int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

// Searches only the head, up to the first blank line, and requires a CRLF before the name, so the
// status line is never taken for a field. The +4 skips that CRLF and the ": " after the name. The
// name match is case-sensitive, and an absent field gives "".
std::string field(const std::string& answer, const std::string& name) {
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

// Starts the lighting state service first, because the control key is read from a file it creates,
// and then the web service on the same data directory. Any failed step returns early with port
// still 0, and every test asserts on that before using the appliance.
struct Appliance {
    Appliance() {
        lighting = std::make_unique<support::Child>(LUMIVAR_BINARY, std::vector<std::string>{"--data-dir", data});
        if (!lighting->waitForLine("\"bootstrap.ready\"")) return;
        key = readAll(data + "/lighting/control-key");
        web = std::make_unique<support::Child>(
            LUMIVAR_BINARY, std::vector<std::string>{"--web", "--listen", "127.0.0.1:0", "--data-dir", data,
                                                     "--branding", dir.file("branding.json")});
        auto line = web->waitForLine("\"msg\":\"web.ready\"");
        if (!line) return;
        auto doc = json::parse(*line);
        std::string address = doc ? doc->root().get("address").str() : "";
        port = std::stoi(address.substr(address.rfind(':') + 1));
    }
    support::TempDir dir;
    std::string data = dir.file("data");
    std::string key;
    int port = 0;
    std::unique_ptr<support::Child> lighting;
    std::unique_ptr<support::Child> web;
};

// Sends prefix and then total bytes of filler while the answer is awaited.
std::string flood(Socket& s, const std::string& prefix, char filler, size_t total, bool& closed) {
    // Sending runs on its own thread so the answer is read while the flood is still going. The
    // loop sends total rounded up to whole 64 KiB pieces and stops at the first failed send, which
    // is what happens once the service closes.
    std::thread sender([&] {
        if (!s.send(prefix)) return;
        std::string piece(64 * 1024, filler);
        for (size_t sent = 0; sent < total; sent += piece.size()) {
            if (!s.send(piece)) return;
        }
    });
    std::string answer = s.readUntilClose(8000ms, closed);
    s.close();  // ends the sender if the service never closed
    sender.join();
    return answer;
}

TEST(HostileClient, UnendedFramingElementsAreRefusedWithinBoundedMemory) {
    Appliance a;
    ASSERT_NE(a.port, 0) << (a.web ? a.web->out() + a.web->err() : a.lighting->out());
    const std::string auth = "Authorization: Bearer " + a.key + "\r\n";
    const std::string head = "PUT /api/lighting HTTP/1.1\r\nHost: localhost\r\n" + auth +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each element is left unended with 64 MiB of filler: a chunk extension after "1;", a chunk
    // size made only of '0' digits, and a trailer field value. status is the answer expected from
    // the web service and controlStatus the one expected from the control socket.
    struct Case {
        const char* element;
        std::string prefix;
        char filler;
        int status;
        int controlStatus;
    } cases[] = {
        {"chunk extension", head + "1;", 'a', 400, 400},
        {"chunk-size digits", head, '0', 400, 400},
        {"trailer", head + "0\r\nX-Trailer: ", 'a', 431, 431},
        // The store asks for the key before it reads a body without a JSON
        // type; the web service meets the broken framing first, as it reads
        // the start of the body before it calls the store.
        {"extension without a key",
         "PUT /api/lighting HTTP/1.1\r\nHost: localhost\r\n"
         "Transfer-Encoding: chunked\r\n\r\n1;",
         'a', 400, 401},
    };
    // The same cases run against the web service over TCP and against the lighting service
    // directly over its Unix control socket. Memory is measured on whichever process is doing the
    // reading.
    for (bool controlSocket : {false, true}) {
        const int pid = controlSocket ? a.lighting->pid() : a.web->pid();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(controlSocket ? "control socket: " : "web service: ") + c.element);
            long before = rssKiB(pid);
            Socket s = controlSocket ? Socket::unix(a.data + "/lighting/control.sock") : Socket::tcp(a.port);
            bool closed = false;
            std::string answer = flood(s, c.prefix, c.filler, 64 << 20, closed);
            EXPECT_EQ(statusOf(answer), controlSocket ? c.controlStatus : c.status) << answer.substr(0, 400);
            EXPECT_TRUE(closed);
            // RSS after minus RSS before must stay under 1024 KiB against 64 MiB of filler, which
            // shows the unended element was not buffered.
            EXPECT_LT(rssKiB(pid) - before, 1024) << "KiB of growth";
            // Only answers from the web service are expected to carry a 32-character request ID.
            if (!controlSocket) {
                EXPECT_EQ(field(answer, "X-Request-ID").size(), 32u) << answer.substr(0, 400);
            }
        }
    }
}

TEST(HostileClient, BadTransferEncodingAndAbsoluteTargets) {
    Appliance a;
    ASSERT_NE(a.port, 0);
    // Each Transfer-Encoding value is sent on a POST with a pipelined GET right behind it. A
    // second "HTTP/1.1" anywhere past offset 0 would mean the GET was read as its own request.
    for (const char* te : {"chunked, identity", "gzip", "", "identity"}) {
        SCOPED_TRACE(te);
        Socket s = Socket::tcp(a.port);
        s.send(std::string("POST /api/health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: ") + te +
               "\r\n\r\nGET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
        bool closed = false;
        std::string answer = s.readUntilClose(5000ms, closed);
        EXPECT_EQ(statusOf(answer), 400) << answer;
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a smuggled second request was answered";
        EXPECT_EQ(field(answer, "X-Request-ID").size(), 32u);
        // Even an error answer must carry the security policy header; only its first directive is
        // compared.
        EXPECT_EQ(field(answer, "Content-Security-Policy").substr(0, 19), "default-src 'self';");
    }
    // With an absolute-form target, the host inside the target decides the outcome and the Host
    // header is ignored. A foreign host in the target is refused even when Host is localhost, and
    // a local one is accepted despite a foreign Host. With an origin-form target, the Host header
    // itself is checked.
    struct Case {
        const char* target;
        const char* host;
        int status;
    } cases[] = {
        {"http://evil.example/api/health", "localhost", 403},
        {"http://localhost/api/health", "evil.example", 200},
        {"http://127.0.0.1:8080/api/health", "evil.example", 200},
        {"/api/health", "evil.example", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Socket s = Socket::tcp(a.port);
        // Connection: close makes the service end the connection after answering, so
        // readUntilClose returns without waiting out its limit.
        s.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
        bool closed = false;
        EXPECT_EQ(statusOf(s.readUntilClose(5000ms, closed)), c.status);
    }
}

}  // namespace
