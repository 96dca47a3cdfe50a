/*
 * Runs Server::serve on a thread of its own and blocks on the stop signal. Whichever side ends
 * first brings the other down, and the thread is joined before the outcome is returned.
 */
#include "platform/serve_until_stopped.hpp"

#include <mutex>
#include <thread>
#include <utility>

namespace lumivar::http {

ServeOutcome serveUntilStopped(Server& server, Listener listener, StopSignal& stop, Duration shutdownLimit) {
    std::mutex mu;
    bool served = false;
    Err result;
    std::thread serving([&, l = std::move(listener)]() mutable {
        Err r = server.serve(std::move(l));
        {
            std::lock_guard<std::mutex> lock(mu);
            result = std::move(r);
            served = true;
        }
        stop.stop();
    });

    stop.wait();
    ServeOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(mu);
        // If served is still false, the stop came from outside, so only shutdown can make serve
        // return.
        outcome.stopped = !served;
    }
    if (outcome.stopped) outcome.shutdown = server.shutdown(shutdownLimit);
    serving.join();
    outcome.served = std::move(result);
    return outcome;
}

}  // namespace lumivar::http
