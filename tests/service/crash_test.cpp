// Nothing acknowledged is ever lost: a writer PUTs new revisions in a loop
// while the service is killed with SIGKILL at random moments. After every
// restart the saved state is a sound snapshot whose revision is at least the
// last one that was answered 200.
#include <signal.h>

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "lighting/show/snapshot.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;

namespace {

std::string readAll(const std::string& path) {
    auto r = files::readFile(path, 1 << 22);
    return r.ok() ? *r : std::string();
}

// A patch whose content changes with the revision, so every write differs.
std::string patchFor(uint64_t n) {
    return R"({"fixtures":[{"id":"6f1f0f8e-1c2b-4a4e-9f3e-)" +
           std::string(12 - std::to_string(n % 1000000).size(), '0') + std::to_string(n % 1000000) +
           R"(","name":"Wash","universe":1,"address":1,"profile":{"id":"dimmer","name":"Dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0}]},"values":[)" +
           std::to_string(n % 256) + R"(]}],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
}

TEST(LightingServiceCrash, AcknowledgedRevisionsSurviveSigkill) {
    support::TempDir tmp;
    const std::string dir = tmp.file("data");
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayMs(5, 120);
    const int rounds = 100;
    uint64_t lastAcked = 0;
    int kills = 0, writesAcked = 0;

    for (int round = 0; round < rounds; ++round) {
        support::Child service(LUMIVAR_BINARY, {"--data-dir", dir});
        ASSERT_TRUE(service.waitForLine("\"bootstrap.ready\"")) << "round " << round << ": " << service.out();

        // The saved state is sound and holds everything acknowledged.
        const std::string id = readAll(dir + "/device-id");
        if (round > 0) {
            lighting::lightingSnapshot snap;
            std::string saved = readAll(dir + "/lighting/state.json");
            ASSERT_FALSE(lighting::decodeLightingSnapshot(saved, snap)) << saved;
            EXPECT_EQ(snap.DeviceID, id);
            ASSERT_GE(snap.Revision, lastAcked) << "round " << round;
            lastAcked = snap.Revision;  // the next writer continues from what is saved
        }

        http::ClientOptions o;
        o.unixSocketPath = dir + "/lighting/control.sock";
        http::Client client(o);
        const std::string key = readAll(dir + "/lighting/control-key");
        std::atomic<bool> done{false};
        std::atomic<uint64_t> acked{lastAcked};
        std::thread writer([&] {
            uint64_t revision = acked.load();
            while (!done.load()) {
                http::ClientRequest r;
                r.method = "PUT";
                r.target = "/api/lighting";
                r.headers.set("Host", "localhost");
                r.headers.set("Authorization", "Bearer " + key);
                r.headers.set("Content-Type", "application/json");
                r.body = R"({"schema":1,"deviceId":")" + id + R"(","revision":)" + std::to_string(revision) +
                         R"(,"patch":)" + patchFor(revision + 1) + R"(,"outputEnabled":false})";
                auto resp = client.roundTrip(r);
                if (!resp.ok()) break;  // the service is gone
                if (resp->status != 200) {
                    ADD_FAILURE() << "unexpected answer " << resp->status << ": " << resp->body;
                    break;
                }
                revision = std::stoull(resp->headers.get("X-Lighting-Revision"));
                acked.store(revision);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
        service.signal(SIGKILL);
        service.wait();
        ++kills;
        done.store(true);
        writer.join();
        writesAcked += static_cast<int>(acked.load() - lastAcked);
        lastAcked = acked.load();
    }
    RecordProperty("kills", kills);
    RecordProperty("acknowledgedWrites", writesAcked);
    std::printf("crash test: %d kills, %d acknowledged writes, final revision %llu\n", kills, writesAcked,
                static_cast<unsigned long long>(lastAcked));
    EXPECT_GT(writesAcked, rounds);  // the writer really raced the kills
}

}  // namespace
