// TLS for the HTTP server: a server context that accepts TLS 1.2 and 1.3 only,
// with forward-secret AEAD cipher suites, and presents the certificate chain
// and private key read from two PEM files at every handshake, so a replaced
// pair takes effect on the next connection without a restart. A pair that
// cannot be read, or whose key does not match the certificate, fails that
// handshake (the client sees an alert) and nothing else.
//
// The context is opaque here; the server's connections use it through the
// platform's own sources (ServerOptions::tls).
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"

namespace lumivar::http {

class TlsServerContext {
public:
    struct Impl;  // defined by the platform's sources
    explicit TlsServerContext(std::unique_ptr<Impl> impl);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The files are not read here, only at each handshake.
Result<std::shared_ptr<TlsServerContext>> newTlsServerContext(std::string certificateFile, std::string privateKeyFile);

}  // namespace lumivar::http
