// A process's request routes as one table a reader can scan: each entry names
// a path (exact, or a prefix), the methods it serves, an optional guard and
// its handler. The router does what every route shares, always in this order:
//   1. find the entry: an exact path first, else the longest matching prefix,
//      else the table's fallback entry (which matches every other path);
//   2. run the entry's guard (a key check, a redirect); a guard that answered
//      ends the request, so a guard refuses before any method check;
//   3. check the method: one the entry does not list gets 405 with the
//      entry's own refusal text and, unless the entry says otherwise, "Allow"
//      naming the listed methods in table order;
//   4. call the handler, which may rely on the method being one of the list.
// Refusal texts belong to the entries because the answers are part of the
// interface. When two entries name the same exact path the first one counts.
// The router keeps no state of its own between requests; handlers must be
// safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http.hpp"

namespace lumivar::http {

// Runs before the method check; false when it has answered the request.
using Guard = std::function<bool(ResponseWriter&, Request&)>;

// Which methods an entry serves and how it refuses the others.
struct Methods {
    std::vector<std::string_view> allowed;  // empty: every method
    std::string_view refusal;               // the text of the 405 answer
    bool announce = true;                   // send "Allow" with the 405
};

// Every method, handed to the handler as it comes.
inline Methods anyMethod() { return {}; }
// Only the given methods; others get 405 with refusal and "Allow".
inline Methods only(std::vector<std::string_view> allowed, std::string_view refusal) {
    return Methods{std::move(allowed), refusal, true};
}

struct Route {
    std::string_view name;  // what the request log calls the route; may be empty
    std::string path;       // "/api/lighting"; for a prefix entry, "/brand/"
    Methods methods;
    Handler handler;
    Guard guard = nullptr;
    bool prefix = false;
};

class Router {
public:
    Router(std::vector<Route> routes, Route fallback);

    // The entry that answers a path (the fallback when no other does).
    const Route& match(std::string_view path) const;
    // Steps 2-4 above for an entry found by match.
    void serve(const Route& route, ResponseWriter& w, Request& r) const;
    void serve(ResponseWriter& w, Request& r) const { serve(match(r.path), w, r); }

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
    Route fallback_;
    std::unordered_map<std::string_view, size_t> exact_;  // views into routes_
    std::vector<size_t> prefixes_;                        // longest prefix first
};

// "GET, HEAD": the methods as an "Allow" value.
std::string allowValue(const std::vector<std::string_view>& methods);

}  // namespace lumivar::http
