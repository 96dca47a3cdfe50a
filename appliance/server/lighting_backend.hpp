// What the dashboard router hands lighting requests to. A backend has one
// operation, serve; it may also offer an output pump or a simulation route,
// which the router discovers by asking rather than by knowing the type.
#pragma once

#include <memory>

#include "platform/http.hpp"

namespace lumivar::output {
class outputPump;
}

namespace lumivar::server {

// Which kind of backend this is; the router grants camera and discovery
// routes and chooses the engine mode by it.
enum class lightingBackendKind {
    piProxy,     // the web service on the Pi: the lighting proxy
    macDesk,     // the Mac desk's in-process engine
    simulation,  // the loopback simulation
    rehearsal,   // the web preview's in-memory desk
};

class lightingBackend {
public:
    virtual ~lightingBackend() = default;
    virtual lightingBackendKind kind() const = 0;
    virtual void serve(http::ResponseWriter& w, http::Request& r) = 0;
};

// Offered by backends that run an output pump.
class outputPumpCapability {
public:
    virtual ~outputPumpCapability() = default;
    // The pump, or null while there is none.
    virtual std::shared_ptr<output::outputPump> outputPump() const = 0;
};

// Offered by the loopback simulation.
class simulationCapability {
public:
    virtual ~simulationCapability() = default;
    virtual void serveSimulation(http::ResponseWriter& w, http::Request& r) = 0;
};

}  // namespace lumivar::server
