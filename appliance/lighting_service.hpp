// The lighting state service: the default process mode. It owns the data
// directory, the device identity and the lighting control socket.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace lumivar {

namespace log {
class Logger;
}

// Runs the service on dataDir until a stop signal or a failure.
Err run(const std::string& dataDir, log::Logger& logger);

}  // namespace lumivar
