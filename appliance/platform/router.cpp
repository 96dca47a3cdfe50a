/*
 * Builds lookup structures once from the route table and dispatches requests through them. Exact
 * paths go into a hash map of indices, prefix routes into an index list ordered longest first, and
 * the fallback answers everything else. The map keys are views into the strings in routes_, so
 * routes_ must not change after construction.
 */
#include "platform/router.hpp"

#include <algorithm>

namespace lumivar::http {

Router::Router(std::vector<Route> routes, Route fallback) : routes_(std::move(routes)), fallback_(std::move(fallback)) {
    for (size_t i = 0; i < routes_.size(); ++i) {
        if (routes_[i].prefix) {
            prefixes_.push_back(i);
        } else {
            exact_.emplace(routes_[i].path, i);  // keeps the first of equal paths
        }
    }
    // stable_sort keeps table order among prefixes of equal length, so the earlier of two
    // equal-length prefixes is tried first.
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [this](size_t a, size_t b) { return routes_[a].path.size() > routes_[b].path.size(); });
}

const Route& Router::match(std::string_view path) const {
    if (auto it = exact_.find(path); it != exact_.end()) return routes_[it->second];
    for (size_t i : prefixes_) {
        // With prefixes "/brand/" and "/b/", the path "/brand/x" matches "/brand/" because the
        // longer prefix is tried first.
        if (path.substr(0, routes_[i].path.size()) == routes_[i].path) return routes_[i];
    }
    return fallback_;
}

void Router::serve(const Route& route, ResponseWriter& w, Request& r) const {
    if (route.guard && !route.guard(w, r)) return;
    const std::vector<std::string_view>& allowed = route.methods.allowed;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) {
        if (route.methods.announce) w.header().set("Allow", allowValue(allowed));
        error(w, route.methods.refusal, 405);
        return;
    }
    route.handler(w, r);
}

std::string allowValue(const std::vector<std::string_view>& methods) {
    std::string out;
    for (std::string_view m : methods) {
        if (!out.empty()) out += ", ";
        out += m;
    }
    return out;
}

}  // namespace lumivar::http
