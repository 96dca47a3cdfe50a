/*
 * Reads the loopback simulation's routes file and turns it into a transport. readSimulationConfig
 * reads at most one byte past the size limit and hands the text to decodeSimulationConfig, which
 * checks for ambiguous JSON and decodes the schema and each route through decodeRouteValue and
 * decodeEndpoint. simulationTransport then checks the schema and passes the routes, in order, to
 * the loopback transport, which applies its own rules. writeSimulationRoute writes a route in the
 * same shape it is read.
 */
#include "simulation/config.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "lighting/show/validate.hpp"
#include "platform/ip.hpp"
#include "platform/json_decode.hpp"

namespace lumivar::simulation {

namespace {

constexpr const char* kInvalidConfig = "invalid simulation configuration";

Err decodeEndpoint(json::Value v, net::Endpoint& out) {
    if (!v.isString()) return json::typeError("destination", v, "string");
    auto hp = net::splitHostPort(v.str());
    if (!hp) return hp.error();
    auto ip = net::parseIPv4(hp->host);
    const std::string& port = hp->port;
    // The length and digit checks run before std::stoi so it never sees a sign, spaces or an
    // overflowing value; "99999" passes them and is then refused as above 65535, while "+80" fails
    // the digit check.
    if (!ip || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
        return Error("invalid simulation destination");
    out = net::Endpoint{*ip, static_cast<uint16_t>(std::stoi(port))};
    return {};
}

Err decodeRouteValue(json::Value v, simulationRoute& out) {
    if (!v.isObject()) return Error("explicit simulation route fields required");
    // Exactly four members plus the four named ones present means no other key exists; the default
    // branch below still guards it.
    if (v.size() != 4) return Error("explicit simulation route fields required");
    static constexpr std::array<std::string_view, 4> names{"id", "universe", "destination", "portAddress"};
    for (auto name : names) {
        json::Value f = v.get(name);
        if (!f.exists() || f.isNull()) return Error("explicit " + std::string(name) + " required");
    }
    simulationRoute r;
    for (auto m : v.members()) {
        Err e;
        // Any index outside 0 to 3 goes to json::unknownField.
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, "id", r.ID); break;
            case 1: e = json::getInt64(m.value, "universe", r.Universe); break;
            case 2: e = decodeEndpoint(m.value, r.Destination); break;
            case 3: e = json::getInt64(m.value, "portAddress", r.PortAddress); break;
            default: e = json::unknownField(m.key);
        }
        if (e) return e;
    }
    out = std::move(r);
    return {};
}

}  // namespace

Err UnmarshalJSON(std::string_view text, simulationRoute& out) {
    json::Document doc;
    if (Err err = lighting::parseUnambiguousLightingJSON(text, doc)) return err;
    return decodeRouteValue(doc.root(), out);
}

Result<simulationConfig> decodeSimulationConfig(std::string_view text) {
    json::Document doc;
    if (Err err = lighting::parseUnambiguousLightingJSON(text, doc)) return *err;
    json::Value root = doc.root();
    if (!root.isObject()) return Error(kInvalidConfig);
    simulationConfig c;
    static constexpr std::array<std::string_view, 2> names{"schema", "routes"};
    for (auto m : root.members()) {
        switch (json::fieldOf(m.key, names)) {
            case 0:
                // The specific decoding message is replaced by the one fixed text, as for every
                // decoding error in this function.
                if (json::getInt64(m.value, "schema", c.Schema)) return Error(kInvalidConfig);
                break;
            case 1:
                // A null "routes" means no routes, the same as leaving the key out.
                if (m.value.isNull()) {
                    c.Routes.clear();
                    break;
                }
                if (!m.value.isArray()) return Error(kInvalidConfig);
                // Pre-sized so each element decodes in place; i follows the array order, so route
                // order matches the file.
                c.Routes.assign(m.value.size(), {});
                {
                    size_t i = 0;
                    for (auto e : m.value.elements())
                        if (decodeRouteValue(e, c.Routes[i++])) return Error(kInvalidConfig);
                }
                break;
            default: return Error(kInvalidConfig);
        }
    }
    return c;
}

Result<simulationConfig> readSimulationConfig(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + path, errno);
    // One byte beyond the limit, so a longer file is detected without reading the rest of it.
    std::string text(kMaxSimulationConfig + 1, '\0');
    size_t have = 0;
    bool failed = false;
    while (have < text.size()) {
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    // have exceeds the limit only when the file is longer than 65536 bytes; a file of exactly
    // 65536 bytes passes.
    if (failed || have > kMaxSimulationConfig) return Error("simulation config too large");
    text.resize(have);
    return decodeSimulationConfig(text);
}

Result<std::unique_ptr<artnet::LoopbackTransport>> simulationTransport(const simulationConfig& config) {
    // The schema is checked here rather than while decoding, so a decoded config with another
    // schema still yields no transport.
    if (config.Schema != 1) return Error("unsupported simulation config");
    std::vector<artnet::LoopbackRoute> routes;
    routes.reserve(config.Routes.size());
    // Each route is copied field by field in configured order.
    for (const auto& r : config.Routes) routes.push_back({r.ID, r.Universe, r.Destination, r.PortAddress});
    return artnet::newLoopbackTransport(std::move(routes), kSimulationRateHz,
                                        std::make_unique<artnet::udpLoopbackWriter>());
}

void writeSimulationRoute(json::Writer& w, const simulationRoute& r) {
    w.beginObject();
    w.key("id").string(r.ID);
    w.key("universe").integer(r.Universe);
    w.key("destination").string(r.Destination.str());
    w.key("portAddress").integer(r.PortAddress);
    w.endObject();
}

}  // namespace lumivar::simulation
