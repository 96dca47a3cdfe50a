// A TLS client connection over TCP for devices on the local network, and a
// one-shot HTTPS GET over it.
//
// The peer is checked in one of two ways: with a pinned fingerprint, the
// first certificate it presents must hash (SHA-256 of its DER encoding) to
// the pin and be within its validity period, whatever signed it; without a
// pin, the chain must verify against the trust store (the system's, or a
// given PEM bundle) and the certificate must name the server (a host name,
// or an IP address when the server is one). TLS 1.2 is the minimum.
//
// A stream may be read by one thread while another writes: every call into
// the TLS library is made under one lock, and waiting for the socket happens
// outside it, so neither side blocks the other for longer than one call.
// close() may be called from any thread; reads and writes that are waiting
// fail at once and later ones fail too. Every operation takes a time limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace lumivar::tls {

struct ClientSettings {
    std::string serverName;   // sent as SNI (unless an IP address) and checked without a pin
    std::string fingerprint;  // 64 lower-case hex characters, or empty
    std::string caFile;       // without a pin: this PEM bundle instead of the system's trust store
};

// The first IPv4 address of host (a name or an address) that lies in a
// private range (10/8, 172.16/12, 192.168/16); IPv6 answers are skipped.
// "console must resolve to a private LAN address" when there is none.
Result<std::string> resolvePrivateIPv4(const std::string& host);

class ClientStream {
public:
    // Connects to ip:port and completes the handshake within timeout.
    static Result<std::unique_ptr<ClientStream>> dial(const std::string& ip, uint16_t port,
                                                      const ClientSettings& settings, Duration timeout);
    ~ClientStream();
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    // Up to size bytes; 0 when the peer closed. Fails after timeout.
    Result<size_t> read(char* buffer, size_t size, Duration timeout);
    // All of bytes, or an error after timeout.
    Err write(std::string_view bytes, Duration timeout);
    // Ends the connection; safe from any thread, more than once.
    void close();

    struct Impl;

private:
    explicit ClientStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct HttpsAnswer {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// GET target with the given header fields and "Connection: close" over a
// fresh stream; the answer's body is read up to maxBody bytes (more is an
// error "response body too large"). Redirects are answers like any other.
Result<HttpsAnswer> httpsGet(ClientStream& stream, std::string_view host, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers, size_t maxBody,
                             Duration timeout);

}  // namespace lumivar::tls
