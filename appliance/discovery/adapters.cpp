/*
 * Turns the machine's interface list into scan adapters: each private IPv4 address of an interface
 * that is up and not loopback becomes one entry. scanAdapters runs the live list through the same
 * filter, and writeAdapter serialises one entry.
 */
#include "discovery/adapters.hpp"

namespace lumivar::discovery {

std::vector<scanAdapter> usableAdapters(const std::vector<net::Interface>& interfaces) {
    std::vector<scanAdapter> out;
    for (const auto& itf : interfaces) {
        if (!itf.up || itf.loopback) continue;
        for (const auto& a : itf.addresses) {
            if (!a.prefix.address.isPrivate()) continue;
            scanAdapter s;
            s.prefix = a.prefix;
            s.Name = itf.name;
            s.Address = a.prefix.address.str();
            if (itf.broadcast && !itf.pointToPoint && a.prefix.length <= 30) s.Broadcast = a.prefix.broadcast().str();
            out.push_back(std::move(s));
        }
    }
    return out;
}

Result<std::vector<scanAdapter>> scanAdapters() {
    auto interfaces = net::listInterfaces();
    if (!interfaces) return interfaces.error();
    return usableAdapters(*interfaces);
}

void writeAdapter(json::Writer& w, const scanAdapter& a) {
    w.beginObject();
    w.key("name").string(a.Name);
    w.key("address").string(a.Address);
    if (!a.Broadcast.empty()) w.key("broadcast").string(a.Broadcast);
    w.endObject();
}

}  // namespace lumivar::discovery
