// Sends ArtDmx packets over loopback UDP while tshark captures them, and
// compares tshark's own decoding with what was sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "artnet/packet.hpp"
#include "platform/udp.hpp"
#include "support/tshark.hpp"

using namespace lumivar;
using namespace std::chrono_literals;
using support::kTshark;

namespace {

// A child process whose standard output and error are read through pipes.
class Child {
public:
    // Forks and runs argv[0] by path through execv, with no PATH search, and sends the child's
    // standard output and error into two pipes; the parent keeps only the read ends. A child that
    // cannot exec exits with 127, which the parent sees only as end of output. Returns false when
    // a pipe or the fork fails.
    bool start(const std::vector<std::string>& argv) {
        int out[2], err[2];
        // O_CLOEXEC keeps these descriptors from passing through execv; dup2 onto 1 and 2 makes
        // copies without the flag, so the redirected output survives the exec.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        return true;
    }

    // The next complete line of standard output, waiting at most timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Lines already buffered are returned before any new read, so one read holding several
            // lines serves several calls; the newline itself is dropped.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Gives up once the deadline has passed or output has ended; text after the last
            // newline is then never returned.
            if (left.count() <= 0 || eof_) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A poll timeout loops back to the deadline check above, which then returns nullopt.
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            // A zero read (the child closed its output) or an error marks end of output; the loop
            // still hands out complete buffered lines before giving up.
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(buf, size_t(n));
        }
    }

    std::string errors() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0) errText_.append(buf, size_t(n));
        return errText_;
    }

    // Reports end of standard output, which the warm-up loop takes as tshark having quit.
    bool exited() const { return eof_; }

    // SIGINT lets tshark end its capture, and waitpid reaps it. A second call, as from the
    // destructor, does nothing more because the pid and descriptors are reset to -1.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
        out_ = err_ = -1;
    }
    ~Child() { stop(); }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string buffer_, errText_;
    bool eof_ = false;
};

struct Decoded {
    std::string universe, sequence, length, data;
};

// Splits one fields line on '|' into universe, sequence, length and data, in the order of the -e
// options; a missing field stays empty.
Decoded split(const std::string& line) {
    Decoded d;
    std::stringstream ss(line);
    std::getline(ss, d.universe, '|');
    std::getline(ss, d.sequence, '|');
    std::getline(ss, d.length, '|');
    std::getline(ss, d.data, '|');
    return d;
}

TEST(ArtDmxOnTheWire, TsharkDecodesWhatWasSent) {
    if (::access(kTshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";

    auto sender = net::UdpSocket::open(net::Endpoint{net::IPv4(127, 0, 0, 1), 0});
    ASSERT_TRUE(sender.ok()) << sender.error().message();
    auto local = sender->localEndpoint();
    ASSERT_TRUE(local.ok());
    // The destination is loopback on the Art-Net port, so tshark sees the packets on lo whether or
    // not anything receives them.
    const net::Endpoint node{net::IPv4(127, 0, 0, 1), artnet::kPort};

    // Only this test's packets: from its own source port to 6454.
    std::string filter = "udp src port " + std::to_string(local->port) + " and udp dst port 6454";
    Child tshark;
    // -l flushes each line as it is printed, so readLine sees packets promptly; -n avoids name
    // lookups; -T fields with separator=| gives one parseable line per packet.
    ASSERT_TRUE(tshark.start({kTshark, "-i", "lo", "-l", "-n", "-f", filter, "-T", "fields", "-E", "separator=|", "-e",
                              "artnet.output.universe", "-e", "artnet.output.sequence", "-e", "artnet.output.length",
                              "-e", "dmx_chan.data_filter"}));

    // Until the capture runs, send warm-up packets on a port address that
    // the real packets do not use.
    std::vector<uint8_t> zeros(512, 0);
    auto warm = artnet::DMXPacket(zeros, 32767, 1);
    ASSERT_TRUE(warm.ok());
    bool ready = false;
    // At most 150 sends with a 100 ms wait each, about 15 seconds; the first decoded warm-up line
    // proves the capture is live, and tshark quitting ends the wait early.
    for (int i = 0; i < 150 && !ready; ++i) {
        ASSERT_TRUE(sender->sendTo(*warm, node).ok());
        if (auto line = tshark.readLine(100ms)) ready = split(*line).universe == "32767";
        if (tshark.exited()) break;
    }
    if (!ready) {
        std::string err = tshark.errors();
        // "ermission" matches both "Permission" and "permission".
        if (err.find("ermission") != std::string::npos || err.find("not permitted") != std::string::npos)
            GTEST_SKIP() << "packet capture is not permitted here: " << err;
        FAIL() << "tshark never reported a captured packet: " << err;
    }

    struct Sent {
        int64_t portAddress;
        uint8_t sequence;
        std::vector<uint8_t> slots;
    };
    std::vector<Sent> sent;
    uint8_t sequence = 254;  // crosses the wrap: 255, 1, 2
    for (int64_t portAddress : {0, 291, 32766}) {
        Sent s{portAddress, artnet::nextSequence(sequence), std::vector<uint8_t>(512)};
        sequence = s.sequence;
        // Each packet gets its own slot pattern: for port address 291, slot 1 is (31 + 291) & 0xFF
        // = 66, so packets mixed up in decoding show in the data field.
        for (size_t i = 0; i < 512; ++i) s.slots[i] = uint8_t((i * 31 + portAddress) & 0xFF);
        auto p = artnet::DMXPacket(s.slots, s.portAddress, s.sequence);
        ASSERT_TRUE(p.ok());
        auto n = sender->sendTo(*p, node);
        ASSERT_TRUE(n.ok()) << n.error().message();
        // 530 bytes is the 18-byte ArtDmx header plus 512 slots.
        ASSERT_EQ(*n, 530u);
        sent.push_back(std::move(s));
    }

    std::vector<Decoded> seen;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Reads until there is one decoded line per sent packet or 15 seconds pass; the size check
    // below reports any shortfall.
    while (seen.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        auto line = tshark.readLine(500ms);
        if (!line) continue;
        Decoded d = split(*line);
        if (d.universe == "32767") continue;  // a late warm-up packet
        seen.push_back(d);
    }
    tshark.stop();
    ASSERT_EQ(seen.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        // tshark reports the port address in its universe field, so it is compared in decimal.
        EXPECT_EQ(seen[i].universe, std::to_string(sent[i].portAddress));
        EXPECT_EQ(seen[i].sequence, std::to_string(sent[i].sequence));
        EXPECT_EQ(seen[i].length, "512");
        // The comparison relies on support::hexBytes producing the same text that tshark prints
        // for dmx_chan.data_filter.
        EXPECT_EQ(seen[i].data, support::hexBytes(sent[i].slots));
    }
    EXPECT_EQ(seen[0].sequence, "255");
    EXPECT_EQ(seen[1].sequence, "1");
}

}  // namespace
