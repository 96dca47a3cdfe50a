// Output routes: decoding, checks, the routes file, frame planning and the
// JSON documents of the output control and the pump poll.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "output/routes.hpp"
#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;
using namespace lumivar::output;

namespace {

// Tests the output route layer: decoding one route object from JSON, the lighting and output
// checks, saving and loading the routes file in a temporary folder, planning one frame per route
// from rendered universes, and the JSON and compact encodings of the output command, the status
// and the pump answer. Small helpers build routes, frames and slot arrays, so each case spells out
// only the values under test. Most tests are tables whose expected error text is compared exactly,
// with an empty string meaning the call succeeded.
lightingRoute route(std::string id, int64_t universe, std::string destination, int64_t portAddress) {
    return lightingRoute{std::move(id), universe, std::move(destination), portAddress};
}

// Turns an empty Err into "", so a table row whose expected text is "" asserts success, and any
// other row asserts the exact error message.
std::string message(const Err& e) { return e ? e->message() : ""; }

// ---------------------------------------------------------------------------
// Decoding one route

TEST(RouteDecoding, AcceptsAllFourKeys) {
    lightingRoute r;
    // UnmarshalJSON returns an Err that is empty on success, hence ASSERT_FALSE rather than
    // ASSERT_TRUE.
    ASSERT_FALSE(UnmarshalJSON(R"({"id":"front","universe":2,"destination":"192.168.1.40","portAddress":17})", r));
    EXPECT_EQ(r, route("front", 2, "192.168.1.40", 17));
}

TEST(RouteDecoding, RefusesIncompleteOrForeignObjects) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A null portAddress counts as missing, with or without spaces around null. A whole-document
    // null reports the first required key, id, while arrays, strings, truncated text and trailing
    // data all collapse into the single "invalid route" message.
    const Case cases[] = {
        {R"({"id":"a","universe":1,"destination":"10.0.0.5"})", "route requires explicit portAddress"},
        {R"({"id":"a","universe":1,"destination":"10.0.0.5","portAddress":null})",
         "route requires explicit portAddress"},
        {R"({"id":"a","universe":1,"destination":"10.0.0.5","portAddress": null })",
         "route requires explicit portAddress"},
        {R"({"universe":1,"destination":"10.0.0.5","portAddress":0})", "route requires explicit id"},
        {R"({"id":"a","destination":"10.0.0.5","portAddress":0})", "route requires explicit universe"},
        {R"({"id":"a","universe":1,"portAddress":0})", "route requires explicit destination"},
        // The presence check wants the exact spelling, even though decoding
        // would take "Universe" as the universe.
        {R"({"id":"a","Universe":1,"destination":"10.0.0.5","portAddress":0})", "route requires explicit universe"},
        // Keys are checked in the order id, universe, destination, portAddress.
        {R"({"portAddress":null,"universe":null})", "route requires explicit id"},
        {"null", "route requires explicit id"},
        {R"({"id":"a","universe":1,"destination":"10.0.0.5","portAddress":0,"note":"x"})", R"(unknown field "note")"},
        {R"({"id":"a","universe":"1","destination":"10.0.0.5","portAddress":0})",
         R"(cannot decode string into field "universe" of type int64)"},
        {R"({"id":"a","universe":1.0,"destination":"10.0.0.5","portAddress":0})",
         R"(cannot decode number 1.0 into field "universe" of type int64)"},
        {R"({"id":7,"universe":1,"destination":"10.0.0.5","portAddress":0})",
         R"(cannot decode number 7 into field "id" of type string)"},
        {R"(["a"])", "invalid route"},
        {R"("a")", "invalid route"},
        {R"({"id":"a",)", "invalid route"},
        {R"({"id":"a","universe":1,"destination":"10.0.0.5","portAddress":0} {})", "invalid route"},
    };
    for (const auto& c : cases) {
        // A fresh route for every case, so fields filled by an earlier case cannot carry over into
        // the next one.
        lightingRoute r;
        EXPECT_EQ(message(UnmarshalJSON(c.json, r)), c.error) << c.json;
    }
}

TEST(RouteDecoding, CaseVariantKeyIsTakenAsTheField) {
    // The last key naming a field wins, as everywhere in typed decoding.
    lightingRoute r;
    // The presence check is satisfied by the exact "universe" key, and decoding then lets the
    // later "UNIVERSE" overwrite it, so the result is 9 rather than 1.
    ASSERT_FALSE(UnmarshalJSON(R"({"id":"a","universe":1,"destination":"10.0.0.5","portAddress":0,"UNIVERSE":9})", r));
    EXPECT_EQ(r.Universe, 9);
}

// ---------------------------------------------------------------------------
// Checks

TEST(RouteValidation, Table) {
    // Each case is run through both checks, and the two expected columns differ only where a
    // destination is public.
    struct Case {
        const char* name;
        std::vector<lightingRoute> routes;
        const char* lighting;  // validateLightingRoutes
        const char* output;    // validateOutputRoutes
    };
    // Shared messages for route a. The ranges are inclusive, so universe 1 and 63999 and port
    // address 0 and 32767 pass, as the rows below show at the edges.
    const char* rangeA = "route a needs a desk universe 1–63999 and explicit Art-Net address 0–32767";
    const char* unicastA = "route a needs a numeric unicast IPv4 destination";
    const char* privateA = "route a must point at a controller on your home network (private IPv4)";
    const Case cases[] = {
        {"empty list", {}, "", ""},
        {"one node, two ports", {route("a", 1, "192.168.1.40", 0), route("b", 1, "192.168.1.40", 1)}, "", ""},
        {"same node port twice",
         {route("a", 1, "192.168.1.40", 0), route("b", 2, "192.168.1.40", 0)},
         "multiple routes would drive the same node port: 192.168.1.40/0",
         "multiple routes would drive the same node port: 192.168.1.40/0"},
        {"highest universe and port", {route("a", 63999, "10.1.2.3", 32767)}, "", ""},
        {"universe 0", {route("a", 0, "10.1.2.3", 0)}, rangeA, rangeA},
        {"universe 64000", {route("a", 64000, "10.1.2.3", 0)}, rangeA, rangeA},
        {"port address 32768", {route("a", 1, "10.1.2.3", 32768)}, rangeA, rangeA},
        {"port address -1", {route("a", 1, "10.1.2.3", -1)}, rangeA, rangeA},
        {"empty id",
         {route("", 1, "10.1.2.3", 0)},
         "route identities must be nonempty and unique",
         "route identities must be nonempty and unique"},
        {"blank id",
         {route(" \t\u3000", 1, "10.1.2.3", 0)},
         "route identities must be nonempty and unique",
         "route identities must be nonempty and unique"},
        {"repeated id",
         {route("a", 1, "10.1.2.3", 0), route("a", 2, "10.1.2.3", 1)},
         "route identities must be nonempty and unique",
         "route identities must be nonempty and unique"},
        {"ids differing by white space are distinct",
         {route("a", 1, "10.1.2.3", 0), route("a ", 2, "10.1.2.3", 1)},
         "",
         ""},
        {"with a port", {route("a", 1, "10.0.0.5:6454", 0)}, unicastA, unicastA},
        {"host name", {route("a", 1, "node.local", 0)}, unicastA, unicastA},
        {"loopback", {route("a", 1, "127.0.0.1", 0)}, unicastA, unicastA},
        {"limited broadcast", {route("a", 1, "255.255.255.255", 0)}, unicastA, unicastA},
        {"unspecified", {route("a", 1, "0.0.0.0", 0)}, unicastA, unicastA},
        {"multicast", {route("a", 1, "239.255.0.1", 0)}, unicastA, unicastA},
        {"link-local", {route("a", 1, "169.254.10.1", 0)}, unicastA, unicastA},
        {"mapped IPv6", {route("a", 1, "::ffff:192.168.1.40", 0)}, unicastA, unicastA},
        {"leading zero", {route("a", 1, "192.168.1.040", 0)}, unicastA, unicastA},
        {"public address", {route("a", 1, "8.8.8.8", 0)}, "", privateA},
        {"subnet broadcast passes", {route("a", 1, "192.168.1.255", 0)}, "", ""},
        {"private ranges",
         {route("a", 1, "10.0.0.1", 0), route("b", 1, "172.16.0.1", 0), route("c", 1, "172.31.255.254", 0),
          route("d", 1, "192.168.0.1", 0)},
         "",
         ""},
        {"just outside 172.16/12", {route("a", 1, "172.32.0.1", 0)}, "", privateA},
        // The first failure is reported, route by route.
        {"first failing route wins",
         {route("a", 1, "8.8.8.8", 0), route("b", 0, "10.0.0.1", 0)},
         "route b needs a desk universe 1–63999 and explicit Art-Net address 0–32767",
         "route b needs a desk universe 1–63999 and explicit Art-Net address 0–32767"},
    };
    for (const auto& c : cases) {
        // The case name goes into the failure output, so a failing row can be found in the table.
        EXPECT_EQ(message(validateLightingRoutes(c.routes)), c.lighting) << c.name;
        EXPECT_EQ(message(validateOutputRoutes(c.routes)), c.output) << c.name;
    }
}

TEST(RouteValidation, AtMost64OutputRoutes) {
    std::vector<lightingRoute> routes;
    // Ports 0 to 63 on one node keep every node port distinct, so the only rule left to trip is
    // the count.
    for (int i = 0; i < 64; ++i) routes.push_back(route("r" + std::to_string(i), 1, "192.168.1.40", i));
    EXPECT_FALSE(validateOutputRoutes(routes));
    // The 65th route, on port 64, is still unique, so the refusal can come only from the limit of
    // 64.
    routes.push_back(route("r64", 1, "192.168.1.40", 64));
    EXPECT_EQ(message(validateOutputRoutes(routes)), "at most 64 routes");
    EXPECT_FALSE(validateLightingRoutes(routes));  // only output is limited
}

// ---------------------------------------------------------------------------
// The routes file

class RoutesFile : public ::testing::Test {
protected:
    // Writes raw bytes in binary mode, so no newline translation happens. The stream is a
    // temporary that closes at the end of the statement, so the text is on disk before the next
    // load reads it.
    void write(const std::string& text) {
        std::ofstream(dir.file(std::string(paths::kRoutesFile)), std::ios::binary) << text;
    }
    // gtest builds a new fixture for each test, so every test starts with its own empty folder.
    support::TempDir dir;
};

TEST_F(RoutesFile, EncodingIsAnIndentedArrayWithoutTrailingNewline) {
    // Two-space indentation, keys in the order id, universe, destination, portAddress, and no
    // newline after the closing bracket.
    EXPECT_EQ(encodeRoutesFile({route("front", 1, "192.168.1.40", 0), route("back", 2, "10.0.0.5", 291)}),
              "[\n"
              "  {\n"
              "    \"id\": \"front\",\n"
              "    \"universe\": 1,\n"
              "    \"destination\": \"192.168.1.40\",\n"
              "    \"portAddress\": 0\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"back\",\n"
              "    \"universe\": 2,\n"
              "    \"destination\": \"10.0.0.5\",\n"
              "    \"portAddress\": 291\n"
              "  }\n"
              "]");
}

TEST_F(RoutesFile, SavedRoutesLoadBackIncludingAnEmptyList) {
    // An empty list must be written as [] (not null), or the store would
    // refuse to open after the routes were cleared.
    EXPECT_EQ(encodeRoutesFile({}), "[]");
    // The second list puts quotes and a non-ASCII letter into an id, and uses the extreme universe
    // and port values, so escaping and the range edges both survive the round trip.
    for (const auto& routes :
         {std::vector<lightingRoute>{}, std::vector<lightingRoute>{route("a \"x\" ü", 7, "172.16.4.2", 32767),
                                                                   route("b", 63999, "192.168.1.40", 0)}}) {
        write(encodeRoutesFile(routes));
        // Loads through the same file that write just replaced, so each pass sees only its own
        // list.
        auto loaded = loadOutputRoutes(dir.path());
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        EXPECT_EQ(*loaded, routes);
    }
}

TEST_F(RoutesFile, MissingFileHasNoRoutes) {
    // No file at all is an empty route list, not an error.
    auto loaded = loadOutputRoutes(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_TRUE(loaded->empty());
}

TEST_F(RoutesFile, DamagedOrInvalidFilesRefuseToOpen) {
    const char* invalid = "invalid saved output routes; refusing replacement";
    struct Case {
        std::string text;
        const char* error;
    };
    // 9u << 20 is 9437184 spaces. Every text that fails to parse, or decodes to something other
    // than an array of complete routes, gets the one generic refusal, while routes that decode but
    // fail the output checks keep the check's own message.
    const Case cases[] = {
        {std::string(9u << 20, ' '), invalid},  // beyond the reading cap
        {"null", invalid},
        {"", invalid},
        {"{}", invalid},
        {"[", invalid},
        {"[null]", invalid},
        {"[] []", invalid},
        {R"([{"id":"a","universe":1,"destination":"10.0.0.5"}])", invalid},
        {R"([{"id":"a","universe":1,"destination":"10.0.0.5","portAddress":0,"x":1}])", invalid},
        // Decoded fine, but refused by the output checks: their message as is.
        {R"([{"id":"a","universe":1,"destination":"8.8.8.8","portAddress":0}])",
         "route a must point at a controller on your home network (private IPv4)"},
        {R"([{"id":"a","universe":0,"destination":"10.0.0.5","portAddress":0}])",
         "route a needs a desk universe 1–63999 and explicit Art-Net address 0–32767"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto loaded = loadOutputRoutes(dir.path());
        // Only the first 80 characters go into the trace, because the first case is over 9 MiB
        // long.
        SCOPED_TRACE(c.text.substr(0, 80));
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message(), c.error);
    }
}

TEST_F(RoutesFile, UnreadableFileReportsTheReadError) {
    // A folder where the file should be cannot be read as a file.
    ASSERT_EQ(::mkdir(dir.file(std::string(paths::kRoutesFile)).c_str(), 0700), 0);
    auto loaded = loadOutputRoutes(dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message(), "invalid saved output routes; refusing replacement");
    EXPECT_NE(loaded.error().message().find(paths::kRoutesFile), std::string::npos) << loaded.error().message();
}

// ---------------------------------------------------------------------------
// Planning

lightingFrame frame(int64_t universe, uint8_t fill) {
    lightingFrame f;
    f.Universe = universe;
    // Every slot of the fixed slot array takes the same value, so frame(5, 0).Slots is the
    // all-zero frame that an unrendered universe plans to.
    f.Slots.fill(fill);
    return f;
}

TEST(Planning, OneFramePerRouteInRouteOrder) {
    // Universe 2 appears twice, and only its first frame, filled with 20, may be used. The 99
    // frame must be ignored.
    std::vector<lightingFrame> frames{frame(1, 10), frame(2, 20), frame(2, 99)};
    std::vector<lightingRoute> routes{route("b", 2, "10.0.0.2", 0), route("a", 1, "10.0.0.1", 0),
                                      route("z", 5, "10.0.0.1", 1), route("b2", 2, "10.0.0.3", 0)};
    // The result follows the route list, not the frame list: route index i gives planned index i.
    auto planned = planLightingFrames(frames, {}, routes);
    ASSERT_TRUE(planned.ok()) << planned.error().message();
    ASSERT_EQ(planned->size(), 4u);
    for (size_t i = 0; i < routes.size(); ++i) EXPECT_EQ((*planned)[i].Route, routes[i]);
    EXPECT_EQ((*planned)[0].Slots, frame(2, 20).Slots);  // the first frame of the universe
    EXPECT_EQ((*planned)[1].Slots, frame(1, 10).Slots);
    // Route z asks for universe 5, which has no rendered frame, so it gets zeros instead of an
    // error.
    EXPECT_EQ((*planned)[2].Slots, frame(5, 0).Slots);   // nothing rendered: 512 zeros
    EXPECT_EQ((*planned)[3].Slots, frame(2, 20).Slots);  // universes may be shared
}

TEST(Planning, Refusals) {
    // Each overlap gives a universe, a slot and the fixtures involved. Universe 4 has two
    // overlaps, and only the first listed (slot 2) is expected in the message, never slot 9.
    std::vector<lightingOverlap> overlaps{{3, 7, {"f1", "f2"}}, {4, 2, {"f3", "f4"}}, {4, 9, {"f3", "f5"}}};
    struct Case {
        const char* name;
        std::vector<lightingRoute> routes;
        const char* error;
    };
    const Case cases[] = {
        {"overlap in an unrouted universe", {route("a", 1, "10.0.0.1", 0)}, ""},
        {"first overlap of the routed universe",
         {route("a", 1, "10.0.0.1", 0), route("b", 4, "10.0.0.1", 1)},
         "route b has overlapping fixtures at universe 4 slot 2"},
        {"invalid routes", {route("a", 1, "localhost", 0)}, "route a needs a numeric unicast IPv4 destination"},
        // Planning is shared with consumers that may reach public nodes; only
        // the output checks demand private destinations.
        {"public destination", {route("a", 1, "8.8.8.8", 0)}, ""},
    };
    for (const auto& c : cases) {
        // Every case plans the same single frame of universe 4 against the same overlaps. Only the
        // routes change.
        auto planned = planLightingFrames({frame(4, 1)}, overlaps, c.routes);
        EXPECT_EQ(planned.ok() ? "" : planned.error().message(), c.error) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Output command

TEST(OutputCommand, Decodes) {
    struct Case {
        const char* json;
        outputCommand want;
    };
    const Case cases[] = {
        {R"({"deviceId":"d1","action":"arm"})", {"d1", "arm", {}}},
        {" {\"deviceId\":\"d1\",\"action\":\"routes\",\"routes\":null} \r\n\t", {"d1", "routes", {}}},
        {R"({"deviceId":"d1","action":"routes","routes":[{"id":"a","universe":1,"destination":"10.0.0.5","portAddress":3}]})",
         {"d1", "routes", {route("a", 1, "10.0.0.5", 3)}}},
        // Field keys match ignoring letter case; null leaves a field empty.
        {R"({"DeviceID":"d1","ACTION":"stop"})", {"d1", "stop", {}}},
        {R"({"deviceId":null,"action":"stop"})", {"", "stop", {}}},
        {"{}", {"", "", {}}},
    };
    for (const auto& c : cases) {
        auto got = decodeOutputCommand(c.json);
        ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.json;
    }
}

TEST(OutputCommand, RefusesEverythingElse) {
    // The nested routes follow the single-route rules: missing or null portAddress and unknown
    // keys are refused, and so is 1e0 as a universe, although its value is whole. Trailing
    // documents, unknown top-level keys and an unterminated object are refused too.
    const char* cases[] = {
        "",
        "null",
        "[]",
        R"("arm")",
        R"({"deviceId":"d1","action":"arm"} {"deviceId":"d1","action":"stop"})",
        R"({"deviceId":"d1","action":"arm"} x)",
        R"({"deviceId":"d1","action":"arm","force":true})",
        R"({"deviceId":"d1","action":1})",
        R"({"deviceId":"d1","action":"routes","routes":{}})",
        R"({"deviceId":"d1","action":"routes","routes":[null]})",
        R"({"deviceId":"d1","action":"routes","routes":[{"id":"a","universe":1,"destination":"10.0.0.5"}]})",
        R"({"deviceId":"d1","action":"routes","routes":[{"id":"a","universe":1,"destination":"10.0.0.5","portAddress":null}]})",
        R"({"deviceId":"d1","action":"routes","routes":[{"id":"a","universe":1,"destination":"10.0.0.5","portAddress":1,"x":0}]})",
        R"({"deviceId":"d1","action":"routes","routes":[{"id":"a","universe":1e0,"destination":"10.0.0.5","portAddress":1}]})",
        "{\"deviceId\":\"d1\",\"action\":\"arm\"",
    };
    for (const char* c : cases) EXPECT_FALSE(decodeOutputCommand(c).ok()) << c;
}

TEST(OutputCommand, EncodingLeavesOutEmptyRoutesAndDecodesBack) {
    outputCommand c{"d1", "arm", {}};
    // With no routes, the routes key is left out entirely rather than written as [] or null.
    EXPECT_EQ(encodeOutputCommand(c), R"({"deviceId":"d1","action":"arm"})");
    c = {"d1", "routes", {route("a", 1, "10.0.0.5", 3)}};
    // Encoding followed by decoding must return a command equal to the original, routes included.
    auto back = decodeOutputCommand(encodeOutputCommand(c));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
}

// ---------------------------------------------------------------------------
// Output status and pump frames

TEST(OutputStatus, MemberOrderInhibitedOnlyWhenSetRoutesNeverNull) {
    outputStatus s;
    s.DeviceID = "0123456789abcdef0123456789abcdef";
    // 9007199254740991 is 2^53 − 1, the largest integer a JSON double holds exactly, and it must
    // appear in full digits.
    s.Revision = 9007199254740991u;
    EXPECT_EQ(
        encodeOutputStatus(s),
        R"({"armed":false,"blackout":false,"routes":[],"deviceId":"0123456789abcdef0123456789abcdef","revision":9007199254740991})");
    s.Inhibited = "Storage needs a confirmed save before Arm.";
    s.Armed = true;
    s.Blackout = true;
    s.Routes = {route("a", 1, "10.0.0.5", 3)};
    s.Revision = 4;
    // Once set, inhibited comes first. The member order is fixed as inhibited, armed, blackout,
    // routes, deviceId, revision.
    EXPECT_EQ(encodeOutputStatus(s),
              R"({"inhibited":"Storage needs a confirmed save before Arm.","armed":true,"blackout":true,)"
              R"("routes":[{"id":"a","universe":1,"destination":"10.0.0.5","portAddress":3}],)"
              R"("deviceId":"0123456789abcdef0123456789abcdef","revision":4})");
}

// Builds a JSON array of count numbers, taking the first entries as raw text and filling the rest
// with 0. For example, ({"256"}, 3) gives "[256,0,0]".
std::string slotsJSON(const std::vector<std::string>& first, size_t count) {
    std::string s = "[";
    for (size_t i = 0; i < count; ++i) {
        if (i) s += ",";
        s += i < first.size() ? first[i] : "0";
    }
    return s + "]";
}

TEST(PumpFrames, EncodeDecodeRoundTrip) {
    // A default answer is disarmed, not blacked out, and has an empty frames array.
    EXPECT_EQ(encodePumpFrames({}), R"({"armed":false,"blackout":false,"frames":[]})");
    pumpFrames f;
    f.Armed = true;
    f.Frames.push_back({route("a", 1, "192.168.1.40", 0), frame(1, 0).Slots});
    f.Frames.push_back({route("b", 2, "10.0.0.5", 32767), frame(2, 255).Slots});
    f.Frames[0].Slots[0] = 1;
    f.Frames[0].Slots[511] = 200;
    std::string text = encodePumpFrames(f);
    // rfind from position 0 succeeds only at the start, so this checks that the text begins with
    // the expected prefix. Slot 0 was set to 1, so the slots open with "[1,0,".
    EXPECT_EQ(text.rfind(R"({"armed":true,"blackout":false,"frames":[{"route":{"id":"a","universe":1,)"
                         R"("destination":"192.168.1.40","portAddress":0},"slots":[1,0,)",
                         0),
              0u)
        << text.substr(0, 200);
    auto back = decodePumpFrames(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, f);
}

TEST(PumpFrames, DecodingKeepsLowBitsAndRefusesMalformedFrames) {
    const std::string r = R"({"id":"a","universe":1,"destination":"10.0.0.5","portAddress":0})";
    // Unknown top-level keys such as "extra" are accepted here, unlike inside a route, and a
    // missing blackout decodes as false.
    auto ok = decodePumpFrames(R"({"armed":true,"extra":1,"frames":[{"route":)" + r + R"(,"slots":)" +
                               slotsJSON({"256", "300", "-1", "255"}, 512) + "}]}");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    ASSERT_EQ(ok->Frames.size(), 1u);
    // Numbers keep their low eight bits: 256 gives 0, 300 gives 300 − 256 = 44, and −1 gives 255.
    EXPECT_EQ(ok->Frames[0].Slots[0], 0);
    EXPECT_EQ(ok->Frames[0].Slots[1], 44);
    EXPECT_EQ(ok->Frames[0].Slots[2], 255);
    EXPECT_EQ(ok->Frames[0].Slots[3], 255);

    // A null frames array is accepted as no frames.
    auto nullFrames = decodePumpFrames(R"({"armed":false,"blackout":false,"frames":null})");
    ASSERT_TRUE(nullFrames.ok());
    EXPECT_TRUE(nullFrames->Frames.empty());

    // The refusals cover a non-object answer, a wrong-typed flag, 511 or 513 slots instead of
    // exactly 512, a fractional slot, a missing route, a route with an extra key, a null frame and
    // a trailing document.
    const std::string bad[] = {
        "null",
        R"({"armed":"yes"})",
        R"({"armed":true,"frames":[{"route":)" + r + R"(,"slots":)" + slotsJSON({}, 511) + "}]}",
        R"({"armed":true,"frames":[{"route":)" + r + R"(,"slots":)" + slotsJSON({}, 513) + "}]}",
        R"({"armed":true,"frames":[{"route":)" + r + R"(,"slots":)" + slotsJSON({"1.5"}, 512) + "}]}",
        R"({"armed":true,"frames":[{"slots":)" + slotsJSON({}, 512) + "}]}",
        R"({"armed":true,"frames":[{"route":{"id":"a","universe":1,"destination":"10.0.0.5","portAddress":0,"x":1},"slots":)" +
            slotsJSON({}, 512) + "}]}",
        R"({"armed":true,"frames":[null]})",
        R"({"armed":true} {})",
    };
    for (const auto& b : bad) EXPECT_FALSE(decodePumpFrames(b).ok()) << b.substr(0, 160);
}

// The compact form carries what the JSON form carries, byte for byte as laid
// out in its header, and takes nothing short, long or out of range.
TEST(PumpFrames, CompactRoundTripLayoutAndRefusals) {
    pumpFrames f;
    f.Armed = true;
    f.Blackout = true;
    f.Frames.push_back({route("a", 1, "192.168.1.40", 0), frame(1, 0).Slots});
    f.Frames.push_back({route("bb", 63999, "10.0.0.5", 32767), frame(2, 255).Slots});
    f.Frames[0].Slots[0] = 1;
    f.Frames[0].Slots[511] = 200;
    auto compact = encodePumpFramesCompact(f);
    ASSERT_TRUE(compact.has_value());
    const std::string& c = *compact;
    // The header is 7 bytes: four magic bytes, a flags byte and a two-byte frame count. Each frame
    // holds a two-byte id length and the id, four bytes of universe, a one-byte destination length
    // and the destination, two bytes of port address, and 512 slots. That gives 7 + 534 + 531 =
    // 1072 bytes.
    ASSERT_EQ(c.size(), 7u + (2 + 1 + 4 + 1 + 12 + 2 + 512) + (2 + 2 + 4 + 1 + 8 + 2 + 512));
    // Counts are little-endian: 02 00 means two frames and 01 00 an id of length 1. The literal is
    // split before "a" so the \x00 escape does not swallow that hex digit, and the explicit length
    // keeps the embedded zero bytes.
    EXPECT_EQ(c.substr(0, 12), std::string("LVF1\x03\x02\x00\x01\x00"
                                           "a"
                                           "\x01\x00",
                                           12));
    // Bytes 12 and 13 finish frame one's universe. At 14, the length 0x0c = 12 is followed by the
    // 12 destination characters, which fill bytes 15 to 26.
    EXPECT_EQ(c.substr(14, 13), std::string("\x0c"
                                            "192.168.1.40",
                                            13));
    // Bytes 27 and 28 hold port address 0, so slot 1 sits at byte 29 and slot 512 at 29 + 511 =
    // 540.
    EXPECT_EQ(c.substr(27, 3), std::string("\x00\x00\x01", 3));  // port 0, then slot 1
    EXPECT_EQ(static_cast<uint8_t>(c[29 + 511]), 200);           // slot 512
    auto back = decodePumpFramesCompact(c);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, f);
    // An empty answer encodes and decodes back to the default value.
    auto empty = decodePumpFramesCompact(*encodePumpFramesCompact({}));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, pumpFrames{});

    // What the compact form cannot hold is left to JSON.
    pumpFrames tooLong = f;
    // An id of 70000 characters exceeds the 65535 that a two-byte length can hold, so the encoder
    // returns no value rather than a cut-off answer.
    tooLong.Frames[0].Route.ID.assign(70000, 'x');
    EXPECT_FALSE(encodePumpFramesCompact(tooLong).has_value());

    // Bytes 5 and 6 are the frame count and bytes 7 and 8 the first id length. Raising either
    // beyond what follows, changing the magic, setting an unknown flag, or removing or adding one
    // byte all give the same error.
    const std::string bad[] = {
        "",
        "LVF2" + c.substr(4),
        c.substr(0, 4) + "\x04" + c.substr(5),                      // unknown flag
        c.substr(0, c.size() - 1),                                  // one slot short
        c + "x",                                                    // trailing byte
        c.substr(0, 5) + std::string("\x03\x00", 2) + c.substr(7),  // one frame more than there is
        c.substr(0, 5) + std::string("\xff\xff", 2) + c.substr(7),  // far more frames than the bytes hold
        c.substr(0, 7) + std::string("\xff\xff", 2) + c.substr(9),  // an ID longer than the rest
    };
    for (const auto& b : bad) {
        auto got = decodePumpFramesCompact(b);
        ASSERT_FALSE(got.ok()) << b.size();
        EXPECT_EQ(got.error().message(), "decode output frames: broken compact answer");
    }
}

// Consecutive equal answers share a tag; any difference in a flag, a route
// or a slot gives a new one, also when an earlier answer comes back.
TEST(PumpAnswerTags, OneTagPerRunOfEqualAnswers) {
    pumpFrames base;
    base.Armed = true;
    base.Frames.push_back({route("a", 1, "192.168.1.40", 0), frame(1, 0).Slots});
    base.Frames.push_back({route("b", 2, "192.168.1.41", 1), frame(2, 9).Slots});
    // Copies base and applies one change, so each step differs from base in exactly one respect.
    auto with = [&](const std::function<void(pumpFrames&)>& change) {
        pumpFrames f = base;
        change(f);
        return f;
    };
    struct Step {
        const char* name;
        pumpFrames answer;
        bool sameTag;  // as the step before
    } steps[] = {
        {"first", base, false},
        {"again", base, true},
        {"slot", with([](pumpFrames& f) { f.Frames[1].Slots[511] = 1; }), false},
        {"back to the first", base, false},
        {"blackout", with([](pumpFrames& f) { f.Blackout = true; }), false},
        {"disarmed", pumpFrames{}, false},
        {"disarmed again", pumpFrames{}, true},
        {"armed", base, false},
        {"route id", with([](pumpFrames& f) { f.Frames[0].Route.ID = "c"; }), false},
        {"destination", with([](pumpFrames& f) { f.Frames[0].Route.Destination = "192.168.1.42"; }), false},
        {"port address", with([](pumpFrames& f) { f.Frames[0].Route.PortAddress = 5; }), false},
        {"frame order", with([](pumpFrames& f) { std::swap(f.Frames[0], f.Frames[1]); }), false},
        {"same again", with([](pumpFrames& f) { std::swap(f.Frames[0], f.Frames[1]); }), true},
    };
    // The name passed in keeps tags from different instances apart, as the check at the end shows.
    pumpAnswerTags tags("inst");
    std::set<std::string> seen;
    std::string previous;
    for (const auto& s : steps) {
        // Every tag begins and ends with a double quote.
        std::string tag = tags.tagFor(s.answer);
        EXPECT_EQ(tag.front(), '"') << s.name;
        EXPECT_EQ(tag.back(), '"') << s.name;
        if (s.sameTag) {
            EXPECT_EQ(tag, previous) << s.name;
        } else {
            // A changed answer must get a tag never handed out before, which the set of all
            // earlier tags enforces.
            EXPECT_TRUE(seen.insert(tag).second) << s.name << ": " << tag << " was given before";
        }
        previous = tag;
    }
    // Another instance (a restarted state service) never gives the same tag.
    EXPECT_NE(pumpAnswerTags("other").tagFor(base), pumpAnswerTags("inst").tagFor(base));
}

}  // namespace
