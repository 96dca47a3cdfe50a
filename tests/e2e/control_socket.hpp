// What the end-to-end tests share: files of the lighting state service's
// data directory, requests on its control socket, and requests to the web
// service inside its network namespace.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace e2e {

// The whole file; empty when it cannot be read.
std::string readAll(const std::string& path);

// A request on the control socket of the service that owns dataDir, with its
// control key (and a JSON body when one is given). A failed round trip fails
// the calling test and gives an empty answer.
lumivar::http::ClientResponse control(const std::string& dataDir, const std::string& method, const std::string& target,
                                      const std::string& body = "");

// GET target from the web service on 127.0.0.1:port, asked from inside
// namespace netns. Not entering the namespace fails the calling test; a
// failed round trip is the error.
lumivar::Result<lumivar::http::ClientResponse> webGet(const std::string& netns, int port, const std::string& target);

}  // namespace e2e
