// A client that stops reading a large answer of the lighting state service
// must stall only its own connection: the store's mutex is free while that
// answer is being written, the pump's polls keep output armed and OSC
// commands answer at once. Driven over the real control socket with a show
// of about 1.6 MB, so that the answer cannot fit in the socket's buffer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "lighting/store.hpp"
#include "lighting/show/validate.hpp"
#include "lighting_service.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;

namespace {

constexpr const char* kDeviceID = "00112233445566778899aabbccddeeff";

std::string uuid(unsigned kind, unsigned i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, i);
    return buf;
}

// 32 four-channel fixtures in universe 1 and cues that each set all of them,
// up to about 1.6 MB.
std::string largeShow() {
    const std::string profile =
        R"({"id":"rgbd","name":"RGB dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0},)"
        R"({"id":"red","name":"Red","defaultValue":0},{"id":"green","name":"Green","defaultValue":0},)"
        R"({"id":"blue","name":"Blue","defaultValue":0}]})";
    std::string doc = R"({"fixtures":[)";
    for (unsigned i = 0; i < 32; ++i) {
        if (i) doc += ',';
        doc += R"({"id":")" + uuid(1, i) + R"(","name":"Par )" + std::to_string(i + 1) +
               R"(","universe":1,"address":)" + std::to_string(1 + 4 * i) + R"(,"profile":)" + profile +
               R"(,"values":[255,0,0,0]})";
    }
    doc += R"(],"groups":[],"presets":[],"pilotPages":[],"cues":[)";
    for (unsigned c = 0; doc.size() < 1600000; ++c) {
        if (c) doc += ',';
        doc += R"({"id":")" + uuid(2, c) + R"(","name":"Cue )" + std::to_string(c + 1) + R"(","fadeMs":1000,"looks":[)";
        for (unsigned i = 0; i < 32; ++i) {
            if (i) doc += ',';
            doc += R"({"fixtureID":")" + uuid(1, i) + R"(","profile":)" + profile + R"(,"values":[)" +
                   std::to_string((c + i) % 256) + ",10,20,30]}";
        }
        doc += "]}";
    }
    return doc + "]}";
}

std::string readAll(const std::string& path) {
    auto r = files::readFile(path, 1 << 22);
    return r.ok() ? *r : std::string();
}

// A raw connection to the control socket that sends one request and then
// reads nothing.
class StalledReader {
public:
    explicit StalledReader(const std::string& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~StalledReader() { ::close(fd_); }

    void send(const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
            ASSERT_GT(n, 0) << std::strerror(errno);
            sent += static_cast<size_t>(n);
        }
    }
    // Waits (bounded) until the answer has begun to arrive.
    bool answerStarted() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    }
    // Bytes that arrived and were not read.
    size_t queued() const {
        int n = 0;
        ::ioctl(fd_, FIONREAD, &n);
        return static_cast<size_t>(n);
    }

private:
    int fd_ = -1;
};

std::string member(const std::string& body, const std::string& key) {
    auto d = json::parse(body);
    return d ? std::string(d->root().get(key).raw()) : std::string();
}

struct Service {
    support::TempDir tmp;
    std::string dir = tmp.file("data");
    std::shared_ptr<lighting::lightingStore> store;
    std::unique_ptr<http::Server> server;
    std::thread serving;
    std::string key;
    std::shared_ptr<http::Client> client;

    Service() {
        ::mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/device-id") << kDeviceID;
        auto control = openLightingControl(dir);
        if (!control.ok()) {
            ADD_FAILURE() << control.error().message();
            return;
        }
        store = control->store;
        // The store's time stands still, so only a poll that does not get
        // through can lose output, never a slow disk under the test.
        store->now = std::make_shared<ManualClock>();
        server = std::move(control->server);
        serving =
            std::thread([this, l = std::move(control->listener)]() mutable { (void)server->serve(std::move(l)); });
        key = readAll(dir + "/lighting/control-key");
        http::ClientOptions o;
        o.unixSocketPath = socket();
        client = std::make_shared<http::Client>(o);
    }
    ~Service() {
        if (server) (void)server->shutdown(std::chrono::seconds(5));
        if (serving.joinable()) serving.join();
    }
    std::string socket() const { return dir + "/lighting/control.sock"; }

    std::string head(const std::string& method, const std::string& target, size_t bodyBytes) const {
        std::string h = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + key + "\r\n";
        if (bodyBytes) h += "Content-Type: application/json\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n";
        return h + "\r\n";
    }

    // A request that must be answered within 2 s (the write time-out of a
    // stalled answer is 10 s).
    http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                              const std::string& pumpEpoch = "") {
        http::ClientRequest r;
        r.method = method;
        r.target = target;
        r.headers.set("Host", "localhost");
        r.headers.set("Authorization", "Bearer " + key);
        if (!pumpEpoch.empty()) r.headers.set(output::kPumpHeader, pumpEpoch);
        if (!body.empty()) r.headers.set("Content-Type", "application/json");
        r.body = body;
        r.timeout = std::chrono::seconds(2);
        auto resp = client->roundTrip(r);
        EXPECT_TRUE(resp.ok()) << method << " " << target << ": " << (resp.ok() ? "" : resp.error().message());
        return resp.ok() ? *resp : http::ClientResponse{};
    }

    std::string snapshot(const std::string& patch, uint64_t revision) const {
        return std::string(R"({"schema":1,"deviceId":")") + kDeviceID + R"(","revision":)" + std::to_string(revision) +
               R"(,"patch":)" + patch + R"(,"outputEnabled":false})";
    }
    // The saved revision, as the output status reports it.
    std::string revision() {
        auto d = json::parse(call("GET", "/api/output").body);
        return d ? std::string(d->root().get("revision").raw()) : std::string("?");
    }
};

TEST(StalledReader, LargeAnswersAreWrittenWithoutHoldingTheStore) {
    Service s;
    ASSERT_TRUE(s.server);
    const std::string show = largeShow();
    ASSERT_FALSE(lighting::validateLightingPatch(show));
    ASSERT_EQ(s.call("PUT", "/api/lighting", s.snapshot(show, 0)).status, 200);
    // The pump makes itself known before output is armed: a new epoch disarms.
    const std::string epoch = "pump-1";
    ASSERT_EQ(s.call("GET", "/internal/output", "", epoch).status, 200);
    auto routed = s.call(
        "POST", "/api/output",
        std::string(R"({"deviceId":")") + kDeviceID +
            R"(","action":"routes","routes":[{"id":"a","universe":1,"destination":"10.0.0.5","portAddress":0}]})");
    ASSERT_EQ(routed.status, 200) << routed.body;
    auto armed = s.call("POST", "/api/output", std::string(R"({"deviceId":")") + kDeviceID + R"(","action":"arm"})");
    ASSERT_EQ(armed.status, 200) << armed.body;
    ASSERT_EQ(member(s.call("GET", "/internal/output", "", epoch).body, "armed"), "true");

    struct Case {
        const char* name;
        // The request the stalled reader sends; run just before it.
        std::function<std::string(Service&)> request;
    };
    const Case cases[] = {
        {"read of the show", [](Service& x) { return x.head("GET", "/api/lighting", 0); }},
        {"answer to a save",
         [&](Service& x) {
             const std::string body = x.snapshot(show, std::stoull(x.revision()));
             return x.head("PUT", "/api/lighting", body.size()) + body;
         }},
        {"end of a gesture",
         [](Service& x) {
             auto begun = x.call("POST", "/api/lighting/performance",
                                 std::string(R"({"deviceId":")") + kDeviceID + R"(","action":"begin","revision":)" +
                                     x.revision() + "}");
             EXPECT_EQ(begun.status, 200) << begun.body;
             const std::string body = std::string(R"({"deviceId":")") + kDeviceID + R"(","action":"end","token":)" +
                                      member(begun.body, "token") + R"(,"sequence":1})";
             return x.head("POST", "/api/lighting/performance", body.size()) + body;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StalledReader stalled(s.socket());
        stalled.send(c.request(s));
        ASSERT_TRUE(stalled.answerStarted());
        // Part of the answer is queued and the rest is still being written.
        EXPECT_LT(stalled.queued(), show.size());

        ASSERT_TRUE(s.store->mu.try_lock()) << "the store's mutex is held while the answer is written";
        s.store->mu.unlock();
        auto poll = s.call("GET", "/internal/output", "", epoch);
        EXPECT_EQ(poll.status, 200);
        EXPECT_EQ(member(poll.body, "armed"), "true");
        auto state = s.call("GET", "/internal/osc");
        EXPECT_EQ(state.status, 200) << state.body;
        auto command = s.call("POST", "/internal/osc", R"({"action":"master","value":0.5})");
        EXPECT_EQ(command.status, 200) << command.body;
        EXPECT_EQ(member(s.call("GET", "/internal/output", "", epoch).body, "armed"), "true");
    }
}

}  // namespace
