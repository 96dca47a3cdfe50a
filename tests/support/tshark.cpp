/*
 * Runs tshark through "ip netns exec" so it captures inside a test namespace, wrapped in a Capture
 * that stops it with SIGINT. awaitCapture sends warm-up packets until tshark prints one, so
 * callers start only after the capture is live.
 */
#include "support/tshark.hpp"

#include <signal.h>

#include <chrono>
#include <sstream>

#include "artnet/packet.hpp"
#include "support/netns.hpp"

namespace support {

using namespace std::chrono_literals;
using lumivar::Err;
using lumivar::Error;
namespace net = lumivar::net;

void StopGently::operator()(Child* c) const {
    c->signal(SIGINT);
    // Waits up to 10 s after SIGINT before killing; the Child is deleted either way.
    if (!c->wait(10s)) c->kill();
    delete c;
}

Capture startArtNetCapture(const std::string& netns, const std::string& link, const std::vector<std::string>& fields) {
    // -l flushes each line as it is printed, -n skips name lookups, -f limits capture to Art-Net's
    // port, and -T fields with -E prints the chosen fields joined by '|'.
    std::vector<std::string> args{"netns", "exec",   netns, kTshark,      "-i",
                                  link,    "-l",     "-n",  "-f",         "udp dst port 6454",
                                  "-T",    "fields", "-E",  "separator=|"};
    for (const auto& f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    return Capture(new Child("/usr/sbin/ip", args));
}

Err awaitCapture(Child& tshark, const std::string& netns, net::IPv4 from, net::IPv4 to) {
    Err failure;
    bool ready = false;
    Err entered = runInNetns(netns, [&] {
        auto s = net::UdpSocket::open(net::Endpoint{from, 0});
        if (!s) {
            failure = s.error();
            return;
        }
        std::vector<uint8_t> zeros(512, 0);
        // 512 zero channels on port address 32767.
        auto warm = lumivar::artnet::DMXPacket(zeros, 32767, 1);
        for (int i = 0; i < 150 && !ready; ++i) {
            if (auto sent = s->sendTo(*warm, net::Endpoint{to, lumivar::artnet::kPort}); !sent) {
                failure = sent.error();
                return;
            }
            // Each try waits up to 100 ms, so the capture gets about 15 s in all. The match needs
            // '|' on both sides, so the field showing 32767 must be neither first nor last.
            ready = tshark.waitForLine("|32767|", 100ms).has_value();
        }
    });
    if (entered) return entered;
    if (failure) return failure;
    if (!ready) return Error("tshark never reported a captured packet: " + tshark.err());
    return std::nullopt;
}

std::vector<std::string> captureFields(const std::string& line, size_t count) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '|')) out.push_back(f);
    // Pads with empty strings or drops extra fields; "a|b" with count 3 gives {"a", "b", ""}, and
    // a trailing empty field lost by getline is restored.
    out.resize(count);
    return out;
}

std::string hexBytes(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        // High nibble first, so 0xA5 becomes "a5".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace support
