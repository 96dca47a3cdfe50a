// The dry run through the real executable: each scenario's report compared
// byte for byte with packets built here from the Art-Net layout, and the
// captured packets read back by tshark from a capture file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// The device identity of every snapshot unless a case changes it.
const std::string kDevice = "0123456789abcdef0123456789abcdef";
// Used only to send a second device in one run, which must be refused.
const std::string kOtherDevice = "fedcba9876543210fedcba9876543210";

// A dimmer at slot 1 and an RGB fixture at slots 10-12 of universe.
std::string patchText(int universe, int dimmer, int red = 10, int green = 20, int blue = 30) {
    // The dimmer is at address 1 and the RGB fixture at address 10 of the same universe. The
    // values are the fixture levels that appear as slot values in packets.
    const std::string u = std::to_string(universe);
    return R"({"fixtures":[)"
           R"({"id":"a0000000-0000-4000-8000-000000000001","name":"House","universe":)" +
           u +
           R"(,"address":1,"profile":{"id":"dimmer","name":"Dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0}]},"values":[)" +
           std::to_string(dimmer) + R"(]},{"id":"a0000000-0000-4000-8000-000000000002","name":"Wash","universe":)" + u +
           R"(,"address":10,"profile":{"id":"rgb","name":"RGB","channels":[{"id":"red","name":"Red","defaultValue":0},{"id":"green","name":"Green","defaultValue":0},{"id":"blue","name":"Blue","defaultValue":0}]},"values":[)" +
           std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue) +
           R"(]}],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
}

// outputEnabled is a parameter so that one refusal case can send true.
std::string snapshotText(uint64_t revision, const std::string& patch, const std::string& device = kDevice,
                         bool outputEnabled = false) {
    return R"({"schema":1,"deviceId":")" + device + R"(","revision":)" + std::to_string(revision) + R"(,"patch":)" +
           patch + R"(,"outputEnabled":)" + (outputEnabled ? "true" : "false") + "}";
}

// The builders below give the minimal command objects used in scenarios.
std::string preview(const std::string& snapshot) { return R"({"action":"preview","snapshot":)" + snapshot + "}"; }
std::string action(const std::string& name) { return R"({"action":")" + name + R"("})"; }
std::string release(const std::string& id) { return R"({"action":"release","routeID":")" + id + R"("})"; }

// Route mirrors a scenario route. json() writes fields in the order the report prints them,
// because reports are compared byte for byte.
struct Route {
    std::string id;
    int universe;
    std::string destination;
    int portAddress;
    std::string json() const {
        return R"({"id":")" + id + R"(","universe":)" + std::to_string(universe) + R"(,"destination":")" + destination +
               R"(","portAddress":)" + std::to_string(portAddress) + "}";
    }
};

// Stage: universe 3 to a public address (allowed offline); side: universe 4,
// which no fixture uses, so its frames are dark.
const Route kStage{"stage", 3, "8.8.8.8", 1};
// Port address 261 is 0x0105, so its packets carry 0x05 then 0x01 in the port-address bytes.
const Route kSide{"side", 4, "192.168.1.20", 261};

// Joins routes and commands with commas inside a schema-1 scenario.
std::string scenario(const std::vector<Route>& routes, const std::vector<std::string>& commands) {
    std::string out = R"({"schema":1,"routes":[)";
    for (size_t i = 0; i < routes.size(); ++i) out += (i ? "," : "") + routes[i].json();
    out += R"(],"commands":[)";
    for (size_t i = 0; i < commands.size(); ++i) out += (i ? "," : "") + commands[i];
    return out + "]}";
}

// ---------------------------------------------------------------------------
// The expected report, built from the Art-Net layout rather than the
// program's packet builder.

std::string hex(const std::vector<uint8_t>& bytes) {
    // Lowercase, high nibble first; 0x50 becomes "50".
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// slots: (slot number from 1, value) pairs; the rest are 0.
std::vector<uint8_t> artDmx(int portAddress, int sequence, const std::vector<std::pair<int, int>>& slots) {
    // ArtDmx layout: the 8-byte ID, opcode 0x5000 little-endian, protocol version 14 big-endian,
    // sequence, physical 0, port address little-endian, then length 512 big-endian. That makes an
    // 18-byte header.
    std::vector<uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    p.insert(p.end(), {0x00, 0x50, 0, 14, uint8_t(sequence), 0, uint8_t(portAddress & 0xff), uint8_t(portAddress >> 8),
                       0x02, 0x00});
    // 18 header bytes plus 512 slots make 530 bytes; slots not set stay 0.
    p.resize(18 + 512, 0);
    // Slot 1 lands at byte 18, the first data byte after the header.
    for (auto [slot, value] : slots) p[17 + slot] = uint8_t(value);
    return p;
}

// The slots of patchText(u, 200): dimmer 200 and RGB at its default levels 10, 20 and 30.
const std::vector<std::pair<int, int>> kLit = {{1, 200}, {10, 10}, {11, 20}, {12, 30}};

// One expected captured packet; the route supplies the port address and the slots supply the data.
struct Packet {
    std::string action;
    Route route;
    uint64_t revision;
    int sequence;
    std::vector<std::pair<int, int>> slots;
};

// The exact stdout of a successful run, including the trailing newline. Mode, outputEnabled and
// physicalReady are fixed.
std::string report(const std::vector<Packet>& packets, const std::vector<std::string>& events) {
    std::string out = R"({"mode":"offline-dry-run","outputEnabled":false,"physicalReady":false,"capturedPackets":[)";
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        out += (i ? "," : "") + std::string(R"({"action":")") + p.action + R"(","route":)" + p.route.json() +
               R"(,"revision":)" + std::to_string(p.revision) + R"(,"sequence":)" + std::to_string(p.sequence) +
               R"(,"packetHex":")" + hex(artDmx(p.route.portAddress, p.sequence, p.slots)) + R"("})";
    }
    out += R"(],"events":[)";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}\n";
}

// routeID appears only when a route is given.
std::string event(const std::string& name, const std::string& route = "") {
    return R"({"action":")" + name + (route.empty() ? "" : R"(","routeID":")" + route) + R"("})";
}

// Every call overwrites the same scenario file, so cases can share one TempDir. Each call runs the
// real binary and fails if the run timed out.
support::ProcessResult dryRun(const support::TempDir& tmp, const std::string& text) {
    const std::string path = tmp.file("scenario.json");
    std::ofstream(path, std::ios::trunc) << text;
    auto r = support::runProcess(LUMIVAR_BINARY, {"--dry-run", path});
    EXPECT_FALSE(r.timedOut);
    return r;
}

TEST(DryRun, ScenariosGiveTheirExactReport) {
    // p4 is the patch sent as revision 4: the same universe with the dimmer at 100.
    const std::string p3 = patchText(3, 200), p4 = patchText(3, 100);
    // The same content as p3, with other spacing and key order.
    std::string p3Reformatted = " { \"pilotPages\" : [], \"presets\":[], \"groups\":[], \"cues\":[]," +
                                patchText(3, 200).substr(1, patchText(3, 200).find(R"(,"cues")") - 1) + " } ";
    // The substr keeps only the fixtures member, moved after the other keys. Spaces are added here
    // and around the braces, so the content is equal but the text differs.
    p3Reformatted.replace(p3Reformatted.find("[200]"), 5, "[ 200 ]");
    struct Case {
        std::string name;
        std::string scenario;
        std::string report;
    };
    // Each route counts its own sequence, one per packet sent. Universe 4 has no fixture, so side
    // gets an all-zero frame. Blackout sends zeros for the kept revision and the count continues
    // to 3. A released route is skipped and its second release adds no event. A repeated stop and
    // null members add nothing.
    const std::vector<Case> cases = {
        {"empty routes and one stop", scenario({}, {action("stop")}), report({}, {event("stop")})},
        {"two revisions share one sequence per route",
         scenario({kStage, kSide}, {preview(snapshotText(3, p3)), preview(snapshotText(4, p4))}),
         report({{"preview", kStage, 3, 1, kLit},
                 {"preview", kSide, 3, 1, {}},
                 {"preview", kStage, 4, 2, {{1, 100}, {10, 10}, {11, 20}, {12, 30}}},
                 {"preview", kSide, 4, 2, {}}},
                {event("preview"), event("preview")})},
        {"blackout darkens the kept revision and counts on",
         scenario({kStage}, {preview(snapshotText(7, p3)), action("blackout"), preview(snapshotText(7, p3))}),
         report({{"preview", kStage, 7, 1, kLit}, {"blackout", kStage, 7, 2, {}}, {"preview", kStage, 7, 3, kLit}},
                {event("preview"), event("blackout"), event("preview")})},
        {"same revision reformatted",
         scenario({kStage}, {preview(snapshotText(5, p3)), preview(snapshotText(5, p3Reformatted))}),
         report({{"preview", kStage, 5, 1, kLit}, {"preview", kStage, 5, 2, kLit}},
                {event("preview"), event("preview")})},
        {"released route gets nothing and is released once",
         scenario({kStage, kSide}, {release("side"), release("side"), preview(snapshotText(1, p3))}),
         report({{"preview", kStage, 1, 1, kLit}}, {event("release", "side"), event("preview")})},
        {"stop twice records one event, null members are absent",
         scenario({kStage}, {R"({"action":"stop","snapshot":null,"routeID":null})", action("stop")}),
         report({}, {event("stop")})},
        {"no routes still previews", scenario({}, {preview(snapshotText(2, p3))}), report({}, {event("preview")})},
    };
    // Shared across cases because dryRun rewrites the scenario file each time.
    support::TempDir tmp;
    for (const auto& c : cases) {
        auto r = dryRun(tmp, c.scenario);
        // Success means exit status 0, nothing on stderr and stdout equal to the expected report.
        EXPECT_EQ(r.exitStatus, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, c.report) << c.name;
    }
}

// Each refusal must exit with status 1, print only its message, and print no partial report even
// after earlier commands succeeded.
TEST(DryRun, RefusalsPrintTheirNumberedMessageAndNoReport) {
    const std::string p3 = patchText(3, 200);
    // 65 stop commands; the run must refuse this count.
    std::vector<std::string> many(65, action("stop"));
    std::vector<Route> manyRoutes;
    // 65 routes with distinct universes and port addresses, one over the stated limit of 64.
    for (int i = 0; i < 65; ++i) manyRoutes.push_back({"r" + std::to_string(i), i + 1, "10.0.0.1", i});
    // Two fixtures both at address 1 of universe 3, which the routed stage universe must refuse.
    const std::string overlapping =
        R"({"fixtures":[{"id":"a0000000-0000-4000-8000-000000000001","name":"A","universe":3,"address":1,"profile":{"id":"dimmer","name":"Dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0}]},"values":[1]},)"
        R"({"id":"a0000000-0000-4000-8000-000000000002","name":"B","universe":3,"address":1,"profile":{"id":"dimmer","name":"Dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0}]},"values":[2]}],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
    struct Case {
        std::string name;
        std::string scenario;
        std::string err;
    };
    // Shape and schema faults share this message; range and per-command faults have their own
    // below.
    const std::string invalid = "invalid dry-run scenario";
    // Per-command messages number commands from 1. 9007199254740992 is 2^53, one past the largest
    // accepted revision, and universe 0 is below the 1–63999 range.
    const std::vector<Case> cases = {
        {"zero commands", scenario({}, {}), invalid},
        {"65 commands", scenario({}, many), invalid},
        {"schema 2", R"({"schema":2,"routes":[],"commands":[{"action":"stop"}]})", invalid},
        {"schema missing", R"({"routes":[],"commands":[{"action":"stop"}]})", invalid},
        {"routes missing", R"({"schema":1,"commands":[{"action":"stop"}]})", invalid},
        {"routes null", R"({"schema":1,"routes":null,"commands":[{"action":"stop"}]})", invalid},
        {"unknown key", R"({"schema":1,"routes":[],"commands":[{"action":"stop"}],"x":1})", invalid},
        {"unknown command key", R"({"schema":1,"routes":[],"commands":[{"action":"stop","x":1}]})", invalid},
        {"repeated key", R"({"schema":1,"Schema":1,"routes":[],"commands":[{"action":"stop"}]})", invalid},
        {"trailing data", scenario({}, {action("stop")}) + " {}", invalid},
        {"route missing a member",
         R"({"schema":1,"routes":[{"id":"a","universe":1,"destination":"10.0.0.1"}],"commands":[{"action":"stop"}]})",
         invalid},
        {"snapshot missing a member", scenario({}, {R"({"action":"preview","snapshot":{"schema":1}})"}), invalid},
        {"not an object", "[]", invalid},
        {"65 routes", scenario(manyRoutes, {action("stop")}), "dry run supports at most 64 explicit routes"},
        {"route out of range", scenario({{"a", 0, "10.0.0.1", 1}}, {action("stop")}),
         "route a needs a desk universe 1–63999 and explicit Art-Net address 0–32767"},
        {"stale revision", scenario({kStage}, {preview(snapshotText(4, p3)), preview(snapshotText(3, p3))}),
         "command 2: stale snapshot revision"},
        {"same revision, other patch",
         scenario({kStage}, {preview(snapshotText(4, p3)), preview(snapshotText(4, patchText(3, 201)))}),
         "command 2: same revision contains different patch data"},
        {"device changed",
         scenario({kStage}, {preview(snapshotText(4, p3)), preview(snapshotText(5, p3, kOtherDevice))}),
         "command 2: device changed; start a separate dry run"},
        {"blackout first", scenario({kStage}, {action("stop"), action("blackout")}),
         "command 2: blackout needs an active dry-run snapshot"},
        {"blackout after stop", scenario({kStage}, {preview(snapshotText(1, p3)), action("stop"), action("blackout")}),
         "command 3: blackout needs an active dry-run snapshot"},
        {"preview after stop", scenario({kStage}, {action("stop"), preview(snapshotText(1, p3))}),
         "command 2: dry run is stopped"},
        {"release after stop", scenario({kStage}, {action("stop"), release("stage")}), "command 2: dry run is stopped"},
        {"unknown route", scenario({kStage}, {release("nowhere")}), "command 1: unknown route identity"},
        {"release without a route", scenario({kStage}, {action("release")}), "command 1: unknown route identity"},
        {"snapshot on stop", scenario({}, {R"({"action":"stop","snapshot":)" + snapshotText(1, p3) + "}"}),
         "command 1: only preview accepts a snapshot"},
        {"route on preview",
         scenario({kStage}, {R"({"action":"preview","routeID":"stage","snapshot":)" + snapshotText(1, p3) + "}"}),
         "command 1: only release accepts a route identity"},
        {"preview without snapshot", scenario({}, {action("preview")}), "command 1: preview needs a snapshot"},
        {"unknown action", scenario({}, {action("stop"), action("arm")}), "command 2: unknown offline action"},
        {"missing action", scenario({}, {"{}"}), "command 1: unknown offline action"},
        {"output enabled", scenario({}, {preview(snapshotText(1, p3, kDevice, true))}),
         "command 1: invalid offline snapshot envelope"},
        {"revision above 2^53-1", scenario({}, {preview(snapshotText(9007199254740992ull, p3))}),
         "command 1: invalid offline snapshot envelope"},
        {"short device", scenario({}, {preview(snapshotText(1, p3, "0123"))}),
         "command 1: invalid offline snapshot envelope"},
        {"device not hex", scenario({}, {preview(snapshotText(1, p3, std::string(32, 'z')))}),
         "command 1: invalid device identity"},
        {"overlap in a routed universe", scenario({kStage}, {preview(snapshotText(1, overlapping))}),
         "command 1: route stage has overlapping fixtures at universe 3 slot 1"},
    };
    support::TempDir tmp;
    for (const auto& c : cases) {
        // The same scenario file is reused for each case.
        auto r = dryRun(tmp, c.scenario);
        EXPECT_EQ(r.exitStatus, 1) << c.name;
        EXPECT_EQ(r.err, c.err + "\n") << c.name;
        // Nothing goes to stdout on refusal.
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(DryRun, InputFailures) {
    support::TempDir tmp;
    // A file that does not exist reports "open", the path and the system's error text on stderr.
    auto r = support::runProcess(LUMIVAR_BINARY, {"--dry-run", tmp.file("missing.json")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "open " + tmp.file("missing.json") + ": No such file or directory\n");

    // 2 MiB is read; one byte more is refused before decoding.
    std::string text = scenario({}, {action("stop")});
    // 2u << 20 is 2,097,152 bytes, exactly 2 MiB, and trailing spaces keep the JSON valid. One
    // more byte exceeds the limit.
    std::string padded = text + std::string((2u << 20) - text.size(), ' ');
    r = dryRun(tmp, padded);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = dryRun(tmp, padded + " ");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "dry-run input exceeds 2 MiB\n");
}

// tshark, reading the captured packets from a capture file, sees ArtDmx with
// the route's port address, the sequence and the slots the show sets.
TEST(DryRun, TsharkDissectsTheCapturedPackets) {
    // 0x1234 & 0x7fff is still 0x1234, which is 4660 in decimal, the universe tshark reports
    // below.
    support::TempDir tmp;
    auto r = dryRun(tmp, scenario({{"far", 3, "10.0.0.9", 0x1234 & 0x7fff}},
                                  {preview(snapshotText(1, patchText(3, 200))), action("blackout")}));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // text2pcap reads an offset-prefixed hex dump, one packet per offset 0.
    std::ofstream dump(tmp.file("dump.txt"));
    // at walks through stdout, and count is the number of packets found.
    size_t at = 0;
    int count = 0;
    while ((at = r.out.find("\"packetHex\":\"", at)) != std::string::npos) {
        // 13 is the length of "packetHex":" so that at points at the first hex digit.
        at += 13;
        // A 530-byte packet is 1060 hex characters.
        std::string hexText = r.out.substr(at, 1060);
        // Each dump line holds 16 bytes (32 hex digits) after a six-digit byte offset, e.g. the
        // second line starts at offset 000010.
        for (size_t i = 0; i < hexText.size(); i += 32) {
            char offset[16];
            std::snprintf(offset, sizeof offset, "%06zx", i / 2);
            dump << offset;
            for (size_t j = i; j < std::min(i + 32, hexText.size()); j += 2) dump << ' ' << hexText.substr(j, 2);
            dump << '\n';
        }
        ++count;
    }
    dump.close();
    // One preview packet and one blackout packet.
    ASSERT_EQ(count, 2);
    // -u wraps each packet in UDP with source and destination port 6454, the Art-Net port, so
    // tshark applies its Art-Net dissector.
    auto conv = support::runProcess("/usr/bin/text2pcap",
                                    {"-q", "-u", "6454,6454", tmp.file("dump.txt"), tmp.file("dump.pcap")});
    ASSERT_EQ(conv.exitStatus, 0) << conv.err;
    // One output line per packet, with the fields separated by "|".
    auto read = support::runProcess(
        "/usr/bin/tshark", {"-r", tmp.file("dump.pcap"), "-T", "fields", "-E", "separator=|", "-e",
                            "artnet.header.opcode", "-e", "artnet.output.universe", "-e", "artnet.output.sequence",
                            "-e", "artnet.output.length", "-e", "dmx_chan.data_filter"});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    // Only the 512 data bytes from offset 18 are compared, so the sequence and port address in
    // this locally built packet do not matter.
    const auto packet = artDmx(0x1234, 1, kLit);
    const std::string lit = hex(std::vector<uint8_t>(packet.begin() + 18, packet.end()));
    // 512 zero bytes of the blackout frame, as 1024 hex zeros.
    const std::string dark(1024, '0');
    // Opcode 0x5000, universe 4660, sequences 1 and 2 for preview then blackout, and 512 data
    // bytes each.
    EXPECT_EQ(read.out, "0x5000|4660|1|512|" + lit + "\n0x5000|4660|2|512|" + dark + "\n");
}

}  // namespace
