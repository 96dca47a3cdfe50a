// The serving loop of every long-running mode: an HTTP server runs until it
// ends by itself or a stop is requested, and a stop shuts it down gracefully.
#pragma once

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http_server.hpp"
#include "platform/signals.hpp"

namespace lumivar::http {

// How serveUntilStopped ended. What it means for the mode (an error, a log
// line, a normal end) is the caller's decision.
struct ServeOutcome {
    bool stopped = false;  // a stop request came first; else the server ended by itself
    Err shutdown;          // the graceful shutdown's error (only when stopped)
    Err served;            // what Server::serve returned
};

// Serves on listener in a task of its own and waits for whichever comes
// first: the server ends, or stop is requested. A server that ends by itself
// requests the stop too, so that everything else waiting on stop ends with
// it. After a stop request the server is shut down within shutdownLimit.
// Returns when the serving task has ended.
ServeOutcome serveUntilStopped(Server& server, Listener listener, StopSignal& stop, Duration shutdownLimit);

}  // namespace lumivar::http
