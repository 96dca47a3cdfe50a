// The web preview: a disposable browser desk on the loopback interface with
// the sample show, kept in memory. Its lighting backend, the rehearsal desk,
// wraps an in-memory lighting store and lets only a fixed set of lighting
// routes through; physical output can never be armed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lighting/store.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/router.hpp"
#include "server/lighting_backend.hpp"

namespace lumivar::server {

// The control key of every rehearsal engine; the browser desk sends it by
// itself when the status reports the rehearsal engine mode.
inline constexpr const char* kRehearsalKey = "sandboxer";
// Why arming is refused for the whole life of a rehearsal engine.
inline constexpr const char* kRehearsalArmRefusal = "Rehearsal \xC2\xB7 physical output disabled";
// The answer to every request outside the rehearsal's routes.
inline constexpr const char* kRehearsalUnavailable = "Unavailable in the disposable rehearsal";
// The largest output command the rehearsal reads to look at its action.
inline constexpr size_t kRehearsalOutputCommandLimit = 65536;

class rehearsalDesk final : public lightingBackend {
public:
    explicit rehearsalDesk(std::unique_ptr<lighting::lightingStore> store);

    lightingBackendKind kind() const override { return lightingBackendKind::rehearsal; }

    // Hands the show, frames, import, live performance and flash routes to the
    // store with any method; "/api/output" only for GET and for a POST whose
    // command changes the routes. Everything else: 403.
    void serve(http::ResponseWriter& w, http::Request& r) override { router_.serve(w, r); }

    lighting::lightingStore& store() { return *store_; }

private:
    std::unique_ptr<lighting::lightingStore> store_;
    http::Router router_;

    std::vector<http::Route> routeTable();
    http::Route refusedRoute();
    void serveOutput(http::ResponseWriter& w, http::Request& r);
};

// What a rehearsal desk is built from; the defaults are the real ones.
struct rehearsalSources {
    std::shared_ptr<const Clock> clock = SystemClock::shared();
    // The sample show; "web/venue-library.json" of the embedded pages when empty.
    std::function<Result<std::string>()> sampleShow;
    // Random bytes as lower-case hexadecimal; randomHex when empty.
    std::function<Result<std::string>(size_t)> random;
};

// The rehearsal desk with the sample show at revision 0, a fresh device
// identity, the rehearsal key and an arm guard that always refuses. Running
// effects of the show start at once. Fails with the error of reading or
// validating the sample show, or of the random source.
Result<std::shared_ptr<rehearsalDesk>> newRehearsalDesk(rehearsalSources sources = {});

// The web preview: the rehearsal desk behind the dashboard on 127.0.0.1 with a
// port the system picks, until SIGINT or SIGTERM. Prints the address to open.
// Returns an error only when starting or serving fails.
Err serveWebPreview();

}  // namespace lumivar::server
