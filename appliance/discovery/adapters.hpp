// Usable network adapters: the private IPv4 addresses of the interfaces that
// are up and not loopback. Node discovery, the output pump and engine
// discovery share this notion.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/udp.hpp"

namespace lumivar::discovery {

// One private IPv4 address of one interface.
struct scanAdapter {
    net::Prefix prefix;     // the address with its prefix length (not serialised)
    std::string Name;       // interface name
    std::string Address;    // the address as text
    std::string Broadcast;  // the link's broadcast address; empty when the link has none
};

// The usable adapters among the given interfaces, in interface order, then
// address order. Broadcast is set only for broadcast-capable links that are
// not point-to-point and have a prefix of 30 bits or less.
std::vector<scanAdapter> usableAdapters(const std::vector<net::Interface>& interfaces);

// The usable adapters of this machine now.
Result<std::vector<scanAdapter>> scanAdapters();

// {"name":..,"address":..,"broadcast":..} (broadcast omitted when empty).
void writeAdapter(json::Writer& w, const scanAdapter& a);

}  // namespace lumivar::discovery
