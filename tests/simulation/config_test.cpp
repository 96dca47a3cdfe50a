// The loopback simulation's routes file: strict decoding, the size cap and the
// transport's own route rules.
#include <gtest/gtest.h>

#include <fstream>

#include "simulation/config.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace lumivar;
using namespace lumivar::simulation;

// The two routes differ in every field, so a route read in the wrong order or with a swapped
// member shows up.
const std::string kTwoRoutes =
    R"({"schema":1,"routes":[{"id":"a","universe":1,"destination":"127.0.0.1:16454","portAddress":0},)"
    R"({"id":"b","universe":2,"destination":"127.0.0.2:16454","portAddress":1}]})";

// Routes keep their file order, and a destination string becomes an IPv4 endpoint with its port.
// Loopback routes build a transport, and writing a route back reproduces its input text exactly.
TEST(SimulationConfig, DecodesTheRoutesInOrder) {
    auto c = decodeSimulationConfig(kTwoRoutes);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Schema, 1);
    ASSERT_EQ(c->Routes.size(), 2u);
    EXPECT_EQ(c->Routes[1], (simulationRoute{"b", 2, net::Endpoint{net::IPv4(127, 0, 0, 2), 16454}, 1}));
    auto t = simulationTransport(*c);
    ASSERT_TRUE(t.ok()) << t.error().message();
    // Stop returns an Err, so false means it stopped without error.
    EXPECT_FALSE((*t)->Stop());
    std::string out;
    json::Writer w(out);
    writeSimulationRoute(w, c->Routes[0]);
    EXPECT_EQ(out, R"({"id":"a","universe":1,"destination":"127.0.0.1:16454","portAddress":0})");
}

TEST(SimulationConfig, RefusalsNameTheirReason) {
    // Wraps a single route object in an otherwise valid schema-1 document.
    auto route = [](std::string body) { return R"({"schema":1,"routes":[)" + body + "]}"; };
    struct Case {
        std::string text;
        std::string err;
    };
    // At document level most faults give the same generic message. This includes a route missing
    // portAddress, a destination without a port, or a host name instead of an address. Only
    // duplicates and trailing documents are named.
    const std::vector<Case> cases = {
        {R"({"schema":1,"routes":[],"x":1})", "invalid simulation configuration"},
        {R"({"schema":1,"Schema":1,"routes":[]})", "duplicate or case-aliased lighting field"},
        {R"({"schema":1,"routes":[]} {})", "expected one complete lighting JSON document"},
        {route(R"({"id":"a","universe":1,"destination":"127.0.0.1:16454"})"), "invalid simulation configuration"},
        {route(R"({"id":"a","universe":1,"destination":"127.0.0.1","portAddress":0})"),
         "invalid simulation configuration"},
        {route(R"({"id":"a","universe":1,"destination":"localhost:16454","portAddress":0})"),
         "invalid simulation configuration"},
        {"[]", "invalid simulation configuration"},
    };
    for (const auto& c : cases) {
        auto r = decodeSimulationConfig(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.err) << c.text;
    }

    // The same kind of route faults, decoded directly into one route, produce messages that name
    // the wrong field.
    struct RouteCase {
        std::string text;
        std::string err;
    };
    const std::vector<RouteCase> routeCases = {
        {R"({"id":"a","universe":1,"destination":"127.0.0.1:1"})", "explicit simulation route fields required"},
        {R"({"id":"a","universe":1,"destination":"127.0.0.1:1","portAddress":0,"x":1})",
         "explicit simulation route fields required"},
        {R"({"id":"a","universe":null,"destination":"127.0.0.1:1","portAddress":0})", "explicit universe required"},
        {R"({"id":"a","universe":1,"destination":"127.0.0.1:1","PortAddress":0})", "explicit portAddress required"},
    };
    for (const auto& c : routeCases) {
        simulationRoute r;
        // UnmarshalJSON returns an Err that is truthy on failure; its message is compared below.
        Err err = UnmarshalJSON(c.text, r);
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err->message(), c.err) << c.text;
    }
}

// A config can decode and still be refused when the transport is built. Schema 2 is unsupported,
// and a non-loopback destination breaks the transport's route rule.
TEST(SimulationConfig, TransportRulesAndFileLimits) {
    auto schema2 = decodeSimulationConfig(R"({"schema":2,"routes":[]})");
    ASSERT_TRUE(schema2.ok());
    EXPECT_EQ(simulationTransport(*schema2).error().message(), "unsupported simulation config");
    auto publicRoute = decodeSimulationConfig(
        R"({"schema":1,"routes":[{"id":"a","universe":1,"destination":"10.0.0.1:16454","portAddress":0}]})");
    ASSERT_TRUE(publicRoute.ok());
    EXPECT_EQ(simulationTransport(*publicRoute).error().message(),
              "explicit unique route, universe/port mapping and loopback IPv4 test port required");

    support::TempDir tmp;
    // Padded with spaces to exactly kMaxSimulationConfig bytes. JSON allows trailing whitespace,
    // so this file still decodes, and one more space crosses the cap.
    std::string padded = kTwoRoutes + std::string(kMaxSimulationConfig - kTwoRoutes.size(), ' ');
    std::ofstream(tmp.file("ok.json")) << padded;
    std::ofstream(tmp.file("big.json")) << padded << ' ';
    EXPECT_TRUE(readSimulationConfig(tmp.file("ok.json")).ok());
    EXPECT_EQ(readSimulationConfig(tmp.file("big.json")).error().message(), "simulation config too large");
    // A missing file reports "open", the path and the system's error text.
    EXPECT_EQ(readSimulationConfig(tmp.file("none.json")).error().message(),
              "open " + tmp.file("none.json") + ": No such file or directory");
}

}  // namespace
