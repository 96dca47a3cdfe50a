// Every route of the lighting control socket in one table. The store's own
// router (serve) leaves out the two internal routes, which only the socket
// reaches; everything else needs the control key, checked before the method.
#include "lighting/store.hpp"

namespace lumivar::lighting {

namespace {

// Answers 501 with the given text for any method, so the path stays known to the router and still
// sits behind the control key.
http::Handler unavailable(std::string_view text) {
    return [text](http::ResponseWriter& w, http::Request&) { http::error(w, text, 501); };
}

}  // namespace

// Both routers come from the same table builder and fall back to the same state route; only
// socketRouter_ also gets the two internal routes.
lightingStore::lightingStore()
    : router_(routeTable(false), stateRoute()), socketRouter_(routeTable(true), stateRoute()) {}

std::vector<http::Route> lightingStore::routeTable(bool withSocketRoutes) {
    using http::anyMethod;
    using http::only;
    // Turns a member handler into an http::Handler bound to this store; the routers are members of
    // the store, so they never outlive what they call.
    auto to = [this](void (lightingStore::*f)(http::ResponseWriter&, http::Request&)) -> http::Handler {
        return [this, f](http::ResponseWriter& w, http::Request& r) { (this->*f)(w, r); };
    };
    // One guard shared by every keyed route; the internal routes are pushed without it, so they
    // never reach authorizeControl.
    const http::Guard key = [this](http::ResponseWriter& w, http::Request& r) { return authorizeControl(w, r); };
    const http::Methods getOrPost = only({"GET", "POST"}, "Method not allowed");

    std::vector<http::Route> t;
    // The internal routes go in first, ahead of the keyed table; the pump's poll accepts GET
    // alone.
    if (withSocketRoutes) {
        http::Methods pumpPoll = only({"GET"}, "Method not allowed");
        pumpPoll.announce = false;
        t.push_back({"", "/internal/osc", getOrPost, to(&lightingStore::serveInternalOSC)});
        t.push_back({"", "/internal/output", pumpPoll, to(&lightingStore::serveInternalOutput)});
    }
    const http::Route keyed[] = {
        {"", "/api/desk/brand", anyMethod(), unavailable("Desk branding is not available in this build"), key},
        {"", "/api/lighting/performance", only({"POST"}, "Use POST for performance controls"),
         to(&lightingStore::servePerformance), key},
        {"", "/api/playback/flash", only({"POST"}, "Expected flash command"), to(&lightingStore::serveFlash), key},
        {"", "/api/protect/settings", only({"GET", "PUT", "DELETE"}, "Method not allowed"),
         to(&lightingStore::serveProtectSettings), key},
        {"", "/api/system/reboot", anyMethod(), unavailable("Reboot is not available in this build"), key},
        {"", "/api/output", getOrPost, to(&lightingStore::serveOutput), key},
        {"", "/api/lighting/frames", only({"GET"}, "Frames are read-only"), to(&lightingStore::serveFramesResource),
         key},
        {"", "/api/lighting/import", only({"PUT"}, "Use PUT to import a patch"),
         [this](http::ResponseWriter& w, http::Request& r) { serveStateResource(w, r, true); }, key},
    };
    t.insert(t.end(), std::begin(keyed), std::end(keyed));
    return t;
}

// Every other path is the state resource; the browser desk uses "/api/lighting".
http::Route lightingStore::stateRoute() {
    // Guarded by the same authorizeControl check as the keyed table; false tells
    // serveStateResource this is not the import route, which passes true.
    return {"", "", http::only({"GET", "PUT"}, "Method not allowed"),
            [this](http::ResponseWriter& w, http::Request& r) { serveStateResource(w, r, false); },
            [this](http::ResponseWriter& w, http::Request& r) { return authorizeControl(w, r); }};
}

}  // namespace lumivar::lighting
