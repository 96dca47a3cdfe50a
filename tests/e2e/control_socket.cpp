/*
 * Helpers for the end-to-end tests. Each request builds its own HTTP client: control goes over the
 * Unix socket under the data directory and re-reads the key file every time, while webGet runs
 * inside the given namespace.
 */
#include "control_socket.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/netns.hpp"

namespace e2e {

using namespace lumivar;

// Every read failure becomes an empty string, so callers compare contents instead of checking
// errors.
std::string readAll(const std::string& path) {
    auto r = files::readFile(path, 1 << 20);
    return r.ok() ? *r : std::string();
}

http::ClientResponse control(const std::string& dataDir, const std::string& method, const std::string& target,
                             const std::string& body) {
    http::ClientOptions o;
    o.unixSocketPath = dataDir + "/lighting/control.sock";
    http::Client client(o);
    http::ClientRequest r;
    r.method = method;
    r.target = target;
    r.headers.set("Host", "localhost");
    r.headers.set("Authorization", "Bearer " + readAll(dataDir + "/lighting/control-key"));
    if (!body.empty()) r.headers.set("Content-Type", "application/json");
    r.body = body;
    auto resp = client.roundTrip(r);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
    // A failed round trip has already failed the test through EXPECT, so a default response is
    // returned.
    return resp.ok() ? *resp : http::ClientResponse{};
}

Result<http::ClientResponse> webGet(const std::string& netns, int port, const std::string& target) {
    // Starts as an error, so an answer is returned even if the lambda never runs.
    Result<http::ClientResponse> answer = Error("no request was sent");
    Err entered = support::runInNetns(netns, [&] {
        http::Client client(http::ClientOptions{});
        http::ClientRequest r;
        r.target = target;
        r.headers.set("Host", "127.0.0.1:" + std::to_string(port));
        answer = client.roundTrip(r);
    });
    EXPECT_FALSE(entered) << entered->message();
    return answer;
}

}  // namespace e2e
