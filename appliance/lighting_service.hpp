// The lighting state service: the default process mode. It owns the data
// directory, the device identity and the lighting control socket.
#pragma once

#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/http_server.hpp"

namespace lumivar {

namespace log {
class Logger;
}
namespace lighting {
class lightingStore;
}

// The opened store and its control socket, bound but not yet served.
struct LightingControl {
    std::shared_ptr<lighting::lightingStore> store;
    std::unique_ptr<http::Server> server;
    http::Listener listener;
};

// Opens the lighting store on dataDir and binds <dataDir>/lighting/control.sock
// (replacing a socket left behind by a crash, refusing when another service
// answers on it).
Result<LightingControl> openLightingControl(const std::string& dataDir);

// Runs the service on dataDir until a stop signal or a failure.
Err run(const std::string& dataDir, log::Logger& logger);

}  // namespace lumivar
