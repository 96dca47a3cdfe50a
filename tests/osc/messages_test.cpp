// Every refusal the OSC code can report, each produced through the code path
// that reports it: the codec, the configuration file and the address table.
// The answers of the lighting state service are covered with the real HTTP
// client in backend_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "osc/codec.hpp"
#include "osc/command.hpp"
#include "osc/config.hpp"
#include "osc_bytes.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace lumivar::osc;
using osctest::bundle;
using osctest::Bytes;
using osctest::msg;
using osctest::nested;

// Gathers one or more inputs for every refusal text the OSC code can give, each as a lambda
// driving its own path. The paths are decodeOSC, parseOSCElement or oscString on hand-built bytes,
// loadOSCConfig on a freshly written osc.json, or oscCommandFor on a message with two cue slots.
// The helpers turn each outcome into its error text or into a marker such as (decoded), so a
// wrongly accepted case fails with a readable mismatch. One test runs every case; the other checks
// a hand-kept catalogue against the texts the cases expect.
constexpr const char* kCue1 = "6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11";
constexpr const char* kCue2 = "A1B2C3D4-0000-4000-8000-00000000000F";

// Yields the decoder's error text, or (decoded) when the bytes are accepted.
std::string decodeErr(const Bytes& d) {
    auto r = decodeOSC(d.b);
    return r ? "(decoded)" : r.error().message();
}

// Loads osc.json with this text from a fresh data directory.
std::string loadErr(const std::string& text) {
    // Each call gets its own directory, so no case sees another's file. A failed write comes back
    // prefixed with write: so it cannot pass for a load refusal.
    support::TempDir dir;
    if (auto e = lumivar::files::writeFileTruncate(dir.file("osc.json"), text, 0600)) return "write: " + e->message();
    auto r = loadOSCConfig(dir.path());
    return r ? "(loaded)" : r.error().message();
}

// An enabled configuration with the given parts.
std::string cfg(const std::string& listen, const std::string& peers, const std::string& slots = "[]") {
    // Plain concatenation without escaping: listen must be bare text, while peers and slots must
    // already be JSON lists.
    return R"({"enabled":true,"listen":")" + listen + R"(","peers":)" + peers + R"(,"cueSlots":)" + slots + "}";
}
// The defaults give a private peer with feedback port 9001, so a case that varies another part is
// refused for that part.
std::string lanPeer(const std::string& address = "192.168.1.20", int port = 9001) {
    return R"({"address":")" + address + R"(","feedbackPort":)" + std::to_string(port) + "}";
}
std::string peers(std::initializer_list<std::string> ps) {
    std::string s = "[";
    // The comma is added once s holds more than the opening bracket: peers({a, b}) builds [a, then
    // [a,b, and finally [a,b].
    for (const auto& p : ps) s += (s.size() > 1 ? "," : "") + p;
    return s + "]";
}

// Arguments default to none, which the address table treats differently from a single 0 or 1. For
// example, /lumivar/master with none is refused, while a recall of a mapped slot with none is a
// press.
oscMessage m(std::string address, std::vector<oscArgument> args = {}) { return {std::move(address), std::move(args)}; }

// With the default slots, slot 1 is mapped to kCue1 and slot 2 is empty. An accepted message is
// reported as (mapped to ...) with its action.
std::string commandErr(const oscMessage& message, std::vector<std::string> slots = {kCue1, ""}) {
    oscConfig c;
    c.cueSlots = std::move(slots);
    auto r = oscCommandFor(message, c);
    return r ? "(mapped to " + r->action + ")" : r.error().message();
}

// want is the exact text produce must return; name only labels a failure.
struct Case {
    std::string want;
    std::string name;
    std::function<std::string()> produce;
};

// Builds the table afresh on each call, so each test gets its own lambdas; cases that need
// prepared inputs capture them by copy.
std::vector<Case> cases() {
    // tooDeep nests a message in five bundles and many holds 33 empty messages; the decoder
    // refuses them as too deep and as too many messages.
    Bytes tooDeep = nested(msg("/x", ","), 5);
    Bytes many = bundle({});
    for (int i = 0; i < 33; ++i) many.element(msg("/m", ","));
    // One byte past kMaxConfigBytes, 16385 bytes as the case name gives. It begins with {} and is
    // padded with spaces, so its size is the only fault.
    std::string big(kMaxConfigBytes + 1, ' ');
    big.replace(0, 2, "{}");

    // The cases are grouped by path: datagrams, the configuration file, then the address table,
    // with several inputs per text. In the 4100-byte case the address is 4092 characters, padded
    // with its zero to 4096, and the , tag pads to 4 more.
    std::vector<Case> cs = {
        // Datagrams.
        {"invalid OSC packet size", "empty", [] { return decodeErr(Bytes{}); }},
        {"invalid OSC packet size", "not a multiple of 4",
         [] { return decodeErr(Bytes().rawText(std::string_view("/ab\0\0,", 6))); }},
        {"invalid OSC packet size", "4100 bytes", [] { return decodeErr(msg("/" + std::string(4091, 'a'), ",")); }},
        {"OSC bundle too deep", "five bundles", [=] { return decodeErr(tooDeep); }},
        {"only immediate OSC bundles are supported", "time tag 0",
         [] { return decodeErr(bundle({msg("/x", ",")}, 0)); }},
        {"only immediate OSC bundles are supported", "time tag 2", [] { return decodeErr(bundle({}, 2)); }},
        {"only immediate OSC bundles are supported", "no room for a time tag",
         [] { return decodeErr(Bytes().rawText(std::string_view("#bundle\0", 8)).u32(1)); }},
        // Inside a datagram every element size is a multiple of 4, so a bundle
        // never ends with 1-3 spare bytes; only a bare element shows this.
        {"truncated OSC bundle", "two bytes after the time tag",
         [] {
             // An empty bundle plus two zero bytes is fed to parseOSCElement directly. decodeOSC
             // would refuse the whole datagram by its size first, as the not-a-multiple-of-4 case
             // shows.
             Bytes b = bundle({});
             b.raw({0, 0});
             std::vector<oscMessage> out;
             // The element starts at offset 0; out would receive any messages found.
             auto e = parseOSCElement(b.b, 0, out);
             return e ? e->message() : "(parsed)";
         }},
        {"invalid OSC bundle element", "size 0", [] { return decodeErr(bundle({}).u32(0).u32(0)); }},
        {"invalid OSC bundle element", "size not a multiple of 4", [] { return decodeErr(bundle({}).u32(6).u64(0)); }},
        {"invalid OSC bundle element", "size beyond the end", [] { return decodeErr(bundle({}).u32(12).u32(0)); }},
        {"too many OSC messages", "33 messages", [=] { return decodeErr(many); }},
        {"invalid OSC address", "empty address", [] { return decodeErr(msg("", ",")); }},
        {"invalid OSC address", "no leading slash", [] { return decodeErr(msg("abc", ",")); }},
        {"invalid OSC address", "unterminated", [] { return decodeErr(Bytes().rawText("/abc")); }},
        // The address's own string error is not passed on.
        {"invalid OSC address", "bad padding after a 4-character address",
         [] {
             // /abc fills a word, so the next word must be its zero terminator and padding; the 1
             // in it is reported as an address error, not a padding error.
             return decodeErr(Bytes().rawText("/abc").raw({0, 0, 1, 0}).str(","));
         }},
        {"invalid OSC address", "invalid UTF-8", [] { return decodeErr(msg("/\xff", ",")); }},
        {"invalid OSC type tags", "no type-tag string", [] { return decodeErr(Bytes().str("/x")); }},
        {"invalid OSC type tags", "no comma", [] { return decodeErr(msg("/x", "i").i32(1)); }},
        {"invalid OSC type tags", "nine arguments", [] { return decodeErr(msg("/x", ",TTTTTTTTT")); }},
        {"invalid OSC type tags", "tags not UTF-8", [] { return decodeErr(msg("/x", ",\xff")); }},
        {"truncated OSC number", "i without bytes", [] { return decodeErr(msg("/x", ",i")); }},
        {"truncated OSC number", "d with four bytes", [] { return decodeErr(msg("/x", ",d").u32(0)); }},
        {"non-finite OSC value", "f NaN", [] { return decodeErr(msg("/x", ",f").f32(std::nanf(""))); }},
        {"unsupported OSC type", "non-ASCII tag", [] { return decodeErr(msg("/x", ",é")); }},
        {"trailing OSC bytes", "extra word", [] { return decodeErr(msg("/x", ",i").i32(1).i32(2)); }},
        {"trailing OSC bytes", "arguments without tags", [] { return decodeErr(msg("/x", ",").i32(1)); }},
        {"missing OSC string", "s at the end", [] { return decodeErr(msg("/x", ",s")); }},
        {"unterminated OSC string", "s without zero", [] { return decodeErr(msg("/x", ",s").rawText("abcd")); }},
        {"truncated OSC padding", "bytes end inside the padding",
         [] {
             // ab and its zero end at byte 3 while the padding runs to byte 4, so the bytes stop
             // inside the padding; pos starts at 0, the string's first byte.
             const uint8_t b[] = {'a', 'b', 0};
             size_t pos = 0;
             auto r = oscString(b, pos);
             return r ? "(read)" : r.error().message();
         }},
        {"invalid OSC padding", "string padding",
         [] {
             // The zero after a ends the string; the padding that follows must be zero, and b is
             // not.
             return decodeErr(msg("/x", ",s").raw({'a', 0, 'b', 0}));
         }},
        {"invalid OSC padding", "4-character string",
         [] {
             // abcd fills a word, so the next word is terminator plus padding. Its first byte is
             // zero, so the string is terminated, and the 7 is refused as padding rather than as
             // an unterminated string.
             return decodeErr(msg("/x", ",s").rawText("abcd").raw({0, 0, 0, 7}));
         }},
        {"invalid OSC text", "string not UTF-8", [] { return decodeErr(msg("/x", ",s").str("\xc3\x28")); }},

        // The configuration file.
        {"OSC configuration too large", "16385 bytes", [=] { return loadErr(big); }},
        {"invalid osc.json", "malformed", [] { return loadErr("{\"enabled\":true"); }},
        {"invalid osc.json", "unknown member", [] { return loadErr(R"({"enabled":false,"port":9000})"); }},
        {"invalid osc.json", "unknown peer member",
         [] { return loadErr(R"({"peers":[{"address":"10.0.0.2","feedbackPort":9001,"name":"x"}]})"); }},
        {"invalid osc.json", "trailing data", [] { return loadErr(R"({"enabled":false} {})"); }},
        {"invalid osc.json", "wrong type", [] { return loadErr(R"({"enabled":"yes"})"); }},
        {"invalid osc.json", "fractional port",
         [] { return loadErr(R"({"peers":[{"address":"10.0.0.2","feedbackPort":9001.5}]})"); }},
        {"invalid osc.json", "exponent port",
         [] { return loadErr(R"({"peers":[{"address":"10.0.0.2","feedbackPort":9e3}]})"); }},
        {"invalid osc.json", "not an object", [] { return loadErr("[]"); }},
        {"invalid osc.json", "peers not a list", [] { return loadErr(R"({"peers":{}})"); }},
        {"invalid osc.json", "peer not an object", [] { return loadErr(R"({"peers":[1]})"); }},
        {"invalid osc.json", "cue slot not text", [] { return loadErr(R"({"cueSlots":[null,7]})"); }},
        {"OSC listen must use an explicit private or loopback IPv4 address", "unspecified address",
         [] { return loadErr(cfg("0.0.0.0:9000", peers({lanPeer()}))); }},
        {"OSC listen must use an explicit private or loopback IPv4 address", "public address",
         [] { return loadErr(cfg("8.8.8.8:9000", peers({lanPeer()}))); }},
        {"OSC listen must use an explicit private or loopback IPv4 address", "no port",
         [] { return loadErr(cfg("192.168.1.10", peers({lanPeer()}))); }},
        {"OSC listen must use an explicit private or loopback IPv4 address", "host name",
         [] { return loadErr(cfg("localhost:9000", peers({lanPeer()}))); }},
        {"OSC listen must use an explicit private or loopback IPv4 address", "IPv6 loopback",
         [] { return loadErr(cfg("[::1]:9000", peers({lanPeer()}))); }},
        {"OSC listen must use an explicit private or loopback IPv4 address", "leading zero",
         [] { return loadErr(cfg("192.168.01.10:9000", peers({lanPeer()}))); }},
        {"OSC requires a non-Art-Net port from 1024 to 65535", "Art-Net port",
         [] { return loadErr(cfg("192.168.1.10:6454", peers({lanPeer()}))); }},
        {"OSC requires a non-Art-Net port from 1024 to 65535", "1023",
         [] { return loadErr(cfg("192.168.1.10:1023", peers({lanPeer()}))); }},
        {"OSC requires a non-Art-Net port from 1024 to 65535", "65536",
         [] { return loadErr(cfg("192.168.1.10:65536", peers({lanPeer()}))); }},
        {"OSC requires a non-Art-Net port from 1024 to 65535", "signed",
         [] { return loadErr(cfg("192.168.1.10:+9000", peers({lanPeer()}))); }},
        {"OSC requires a non-Art-Net port from 1024 to 65535", "empty port",
         [] { return loadErr(cfg("192.168.1.10:", peers({lanPeer()}))); }},
        {"OSC requires 1–8 peers and at most 8 cue slots", "no peers",
         [] { return loadErr(cfg("192.168.1.10:9000", "[]")); }},
        {"OSC requires 1–8 peers and at most 8 cue slots", "nine peers",
         [] {
             std::string ps = "[";
             for (int i = 1; i <= 9; ++i) ps += (i > 1 ? "," : "") + lanPeer("192.168.1." + std::to_string(20 + i));
             return loadErr(cfg("192.168.1.10:9000", ps + "]"));
         }},
        {"OSC requires 1–8 peers and at most 8 cue slots", "nine slots",
         [] { return loadErr(cfg("192.168.1.10:9000", peers({lanPeer()}), R"(["","","","","","","","",""])")); }},
        {"OSC peers require private/loopback IPv4 addresses and non-Art-Net feedback ports", "public peer",
         [] { return loadErr(cfg("192.168.1.10:9000", peers({lanPeer("8.8.8.8")}))); }},
        {"OSC peers require private/loopback IPv4 addresses and non-Art-Net feedback ports", "host name peer",
         [] { return loadErr(cfg("192.168.1.10:9000", peers({lanPeer("desk.local")}))); }},
        {"OSC peers require private/loopback IPv4 addresses and non-Art-Net feedback ports", "Art-Net feedback port",
         [] { return loadErr(cfg("192.168.1.10:9000", peers({lanPeer("192.168.1.20", 6454)}))); }},
        {"OSC peers require private/loopback IPv4 addresses and non-Art-Net feedback ports", "low feedback port",
         [] { return loadErr(cfg("192.168.1.10:9000", peers({lanPeer("192.168.1.20", 1023)}))); }},
        {"OSC peers require private/loopback IPv4 addresses and non-Art-Net feedback ports", "missing feedback port",
         [] { return loadErr(cfg("192.168.1.10:9000", R"([{"address":"192.168.1.20"}])")); }},
        {"duplicate OSC peer", "same address, other port",
         [] {
             // Duplicates are judged by address, so a second feedback port does not make a peer
             // distinct.
             return loadErr(
                 cfg("192.168.1.10:9000", peers({lanPeer("192.168.1.20", 9001), lanPeer("192.168.1.20", 9002)})));
         }},
        {"duplicate OSC peer", "IPv4-mapped form of the same address",
         [] {
             // The ::ffff: spelling counts as the same IPv4 address, so it duplicates the plain
             // peer.
             return loadErr(cfg("192.168.1.10:9000", peers({lanPeer("192.168.1.20"), lanPeer("::ffff:192.168.1.20")})));
         }},
        {"OSC feedback cannot target its own listener", "listen port",
         [] { return loadErr(cfg("192.168.1.10:9000", peers({lanPeer("192.168.1.10", 9000)}))); }},
        {"OSC loopback and LAN endpoints must not be mixed", "loopback listener, LAN peer",
         [] { return loadErr(cfg("127.0.0.1:9000", peers({lanPeer()}))); }},
        {"OSC loopback and LAN endpoints must not be mixed", "LAN listener, loopback peer",
         [] { return loadErr(cfg("10.0.0.1:9000", peers({lanPeer("127.0.0.1")}))); }},
        {"OSC cue slots must contain saved cue UUIDs or empty strings", "a name",
         [] { return loadErr(cfg("192.168.1.10:9000", peers({lanPeer()}), R"(["cue-1"])")); }},
        {"OSC cue slots must contain saved cue UUIDs or empty strings", "dash missing",
         [] {
             // Same length as kCue1 but with its first dash replaced by 0, so a slot is refused
             // unless its dashes are in place.
             return loadErr(
                 cfg("192.168.1.10:9000", peers({lanPeer()}), R"(["6f1c1e8e05b7a-4c52-9d43-0c2a1f0b9e11"])"));
         }},

        // The address table.
        {"Blackout button requires a press or 0/1", "half press",
         [] { return commandErr(m("/lumivar/blackout/on", {0.5})); }},
        {"Blackout button requires a press or 0/1", "two arguments",
         [] {
             // A second argument is refused even when both are presses, since a button takes no
             // more than one.
             return commandErr(m("/lumivar/blackout/off", {1.0, 1.0}));
         }},
        {"Blackout button requires a press or 0/1", "string 1",
         [] { return commandErr(m("/lumivar/blackout/on", {std::string("1")})); }},
        {"Expected one numeric OSC argument", "master without value", [] { return commandErr(m("/lumivar/master")); }},
        {"Expected one numeric OSC argument", "two values",
         [] {
             // Master needs exactly one number: none and two are refused alike, and a numeric
             // string gets its own refusal below.
             return commandErr(m("/lumivar/master", {0.5, 0.5}));
         }},
        {"Expected one numeric OSC argument", "unknown address without value",
         [] { return commandErr(m("/lumivar/other")); }},
        {"Expected a numeric OSC argument", "string value",
         [] { return commandErr(m("/lumivar/master", {std::string("0.5")})); }},
        {"Sync requires 0 or 1", "half", [] { return commandErr(m("/lumivar/sync", {0.5})); }},
        {"Master must be between 0 and 1", "above", [] { return commandErr(m("/lumivar/master", {1.0001})); }},
        {"Master must be between 0 and 1", "below", [] { return commandErr(m("/lumivar/master", {-0.1})); }},
        {"Blackout requires 0 or 1", "two", [] { return commandErr(m("/lumivar/blackout", {2.0})); }},
        {"Cue recall requires 0 or 1", "half", [] { return commandErr(m("/lumivar/cue/1/recall", {0.5})); }},
        {"Cue slot is not mapped", "slot 3 of two", [] { return commandErr(m("/lumivar/cue/3/recall", {1.0})); }},
        {"Cue slot is not mapped", "empty slot", [] { return commandErr(m("/lumivar/cue/2/recall")); }},
        {"Cue slot is not mapped", "slot 0", [] { return commandErr(m("/lumivar/cue/0/recall")); }},
        {"Cue slot is not mapped", "negative slot", [] { return commandErr(m("/lumivar/cue/-1/recall")); }},
        {"Cue slot is not mapped", "release of an unmapped slot",
         [] { return commandErr(m("/lumivar/cue/5/recall", {0.0})); }},
        {"Invalid cue identity", "not a UUID", [] { return commandErr(m("/lumivar/cue/house-lights/recall")); }},
        {"Invalid cue identity", "empty identity", [] { return commandErr(m("/lumivar/cue//recall")); }},
        {"Invalid cue identity", "slot number too large for a number",
         [] { return commandErr(m("/lumivar/cue/99999999999999999999/recall")); }},
        {"Unknown Lumivar OSC address", "other address", [] { return commandErr(m("/lumivar/other", {1.0})); }},
        {"Unknown Lumivar OSC address", "letter case", [] { return commandErr(m("/lumivar/Master", {1.0})); }},
        {"Unknown Lumivar OSC address", "six parts", [] { return commandErr(m("/lumivar/cue/1/recall/now", {1.0})); }},
    };
    // Each of these eleven tags is refused as unsupported although eight zero bytes follow it, so
    // the refusal comes from the tag and not from running out of data.
    for (char tag : std::string("bhtNIcrmS[]")) {
        cs.push_back({"unsupported OSC type", std::string("tag ") + tag,
                      [tag] { return decodeErr(msg("/x", std::string(",") + tag).u64(0)); }});
    }
    return cs;
}

// The name is printed with each mismatch so the failing input can be found; a wrongly accepted
// case shows its marker text.
TEST(OSCMessages, EachRefusalFromItsCodePath) {
    for (const auto& c : cases()) {
        EXPECT_EQ(c.produce(), c.want) << c.name;
    }
}

// The check runs one way only: a catalogue text that no case expects fails the test. A case
// expecting a text left out of the catalogue goes unnoticed here.
TEST(OSCMessages, EveryMessageHasACase) {
    const std::set<std::string> catalogue = {
        "invalid OSC packet size",
        "OSC bundle too deep",
        "only immediate OSC bundles are supported",
        "truncated OSC bundle",
        "invalid OSC bundle element",
        "too many OSC messages",
        "invalid OSC address",
        "invalid OSC type tags",
        "truncated OSC number",
        "non-finite OSC value",
        "unsupported OSC type",
        "trailing OSC bytes",
        "missing OSC string",
        "unterminated OSC string",
        "truncated OSC padding",
        "invalid OSC padding",
        "invalid OSC text",
        "OSC configuration too large",
        "invalid osc.json",
        "OSC listen must use an explicit private or loopback IPv4 address",
        "OSC requires a non-Art-Net port from 1024 to 65535",
        "OSC requires 1–8 peers and at most 8 cue slots",
        "OSC peers require private/loopback IPv4 addresses and non-Art-Net feedback ports",
        "duplicate OSC peer",
        "OSC feedback cannot target its own listener",
        "OSC loopback and LAN endpoints must not be mixed",
        "OSC cue slots must contain saved cue UUIDs or empty strings",
        "Blackout button requires a press or 0/1",
        "Expected one numeric OSC argument",
        "Expected a numeric OSC argument",
        "Sync requires 0 or 1",
        "Master must be between 0 and 1",
        "Blackout requires 0 or 1",
        "Cue recall requires 0 or 1",
        "Cue slot is not mapped",
        "Invalid cue identity",
        "Unknown Lumivar OSC address",
    };
    // Only the expected texts are gathered; no lambda runs in this test.
    std::set<std::string> covered;
    for (const auto& c : cases()) covered.insert(c.want);
    for (const auto& text : catalogue) EXPECT_TRUE(covered.count(text)) << "no case produces \"" << text << "\"";
}

}  // namespace
