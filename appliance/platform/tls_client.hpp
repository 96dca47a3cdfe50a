// A small HTTPS client for one request per connection, for outbound calls to
// services on the Internet. It verifies the server's certificate chain
// against the system's trusted roots and the certificate's name against the
// host it dialled (an IP address against the certificate's IP entries), sends
// the host name as SNI, and speaks TLS 1.2 or newer only. Each phase has its
// own limit and the whole exchange one more; a stop request ends it at once.
// The answer is read to the connection's end ("Connection: close") and
// bounded: a body larger than maxBody is reported as too large.
#pragma once
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace lumivar::tls {

struct ClientRequest {
    std::string host;  // a DNS name or an IPv4 literal
    int port = 443;
    std::string method = "POST";
    std::string target = "/";
    http::Headers headers;  // "Host", "Connection" and "Content-Length" are set here
    std::string body;
    Duration connectTimeout = std::chrono::seconds(3);  // TCP connect and TLS handshake
    Duration headerTimeout = std::chrono::seconds(4);   // from the request sent to the answer's header
    Duration totalTimeout = std::chrono::seconds(6);    // the whole exchange
    size_t maxBody = 64 * 1024;
    std::stop_token stop;
};

struct ClientResponse {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// errno carried by the error when the answer's body exceeds maxBody.
inline constexpr int kResponseTooLarge = 27;  // EFBIG

Result<ClientResponse> roundTrip(const ClientRequest& request);

// Parses a complete HTTP/1.1 answer (read to the connection's end): status
// line, header fields, then a body framed by Content-Length, chunked coding,
// or the end of the bytes. Exposed for the fuzz target.
Result<ClientResponse> parseResponse(std::string_view bytes, size_t maxBody);

}  // namespace lumivar::tls
