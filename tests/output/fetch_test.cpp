// The pump's fetch against a real HTTP server on a Unix socket standing in
// for the lighting state service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "output/pump.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/temp_dir.hpp"

using namespace lumivar;
using namespace lumivar::output;
using namespace std::chrono_literals;

namespace {

// A fake state service: answers "/internal/output" as the test says and
// notes the pump header of every poll.
class FakeStateService {
public:
    // The listener is bound before the serve thread starts; when listenUnix fails the test is
    // already marked failed and the object is left with no server or thread, which is why the
    // destructor checks both before using them.
    FakeStateService() {
        auto l = http::listenUnix(socketPath());
        EXPECT_TRUE(l.ok()) << l.error().message();
        if (!l) return;
        // The handler captures this, so serve() runs on the server's thread while the test thread
        // calls answer(), hold() and the readers; every field they share is therefore guarded by
        // mu_.
        server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
                                                 http::ServerOptions{});
        // Serving ends with the shutdown in the destructor; how it ends is not
        // what these tests look at.
        thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
    }
    // The order matters: release() wakes any poll parked by hold(), so shutdown does not spend its
    // 2 s on a handler that cannot finish, and the join comes last, after serve() has returned.
    ~FakeStateService() {
        release();
        if (server_) (void)server_->shutdown(2s);  // see the constructor
        if (thread_.joinable()) thread_.join();
    }
    std::string socketPath() const { return dir_.file("control.sock"); }

    // Sets the answer for every later poll until the next call. An empty etag leaves the ETag
    // header out, and a held poll picks up a change made before release().
    void answer(int status, std::string body, std::string type = "application/json", std::string etag = "") {
        std::lock_guard<std::mutex> l(mu_);
        status_ = status;
        body_ = std::move(body);
        type_ = std::move(type);
        etag_ = std::move(etag);
    }
    // One entry per poll, in arrival order, copied under the lock; the tests expect an empty
    // string for a poll that sent no If-None-Match.
    std::vector<std::string> ifNoneMatch() {
        std::lock_guard<std::mutex> l(mu_);
        return ifNoneMatch_;
    }
    std::vector<std::string> accepts() {
        std::lock_guard<std::mutex> l(mu_);
        return accepts_;
    }
    // Polls wait until release() while held.
    void hold() {
        std::lock_guard<std::mutex> l(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> l(mu_);
        held_ = false;
        cv_.notify_all();
    }
    std::vector<std::pair<std::string, std::string>> polls() {
        std::lock_guard<std::mutex> l(mu_);
        return polls_;
    }

private:
    // The request is recorded before the wait, so a held poll already shows in polls() and the
    // header lists. The answer fields are read only after the wait, under the same lock.
    void serve(http::ResponseWriter& w, http::Request& r) {
        std::unique_lock<std::mutex> l(mu_);
        polls_.push_back({r.method + " " + r.target, r.headers.get("X-Lumivar-Pump")});
        accepts_.push_back(r.headers.get("Accept"));
        ifNoneMatch_.push_back(r.headers.get("If-None-Match"));
        // Waiting releases mu_, so answer(), release() and the readers stay usable while a poll is
        // held.
        cv_.wait(l, [&] { return !held_; });
        if (!etag_.empty()) w.header().set("ETag", etag_);
        w.header().set("Content-Type", type_);
        w.writeHeader(status_);
        http::writeBody(w, body_);
    }

    support::TempDir dir_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    int status_ = 200;
    std::string body_;
    std::string type_ = "application/json";
    std::vector<std::pair<std::string, std::string>> polls_;
    std::vector<std::string> accepts_;
    std::string etag_;
    std::vector<std::string> ifNoneMatch_;
};

// Each call makes a fresh client. The epoch test passes one client to two fetch functions, so the
// epoch it sees is tied to the fetch function and not to the client.
std::shared_ptr<http::Client> clientFor(const std::string& socketPath) {
    http::ClientOptions o;
    o.unixSocketPath = socketPath;
    return std::make_shared<http::Client>(o);
}

// One armed route with its first and last slots set, so a decoder that lost or shifted either end
// of the slots would not compare equal.
pumpFrames armedFrames() {
    pumpFrames f;
    f.Armed = true;
    plannedLightingFrame p;
    p.Route = lightingRoute{"front", 1, "192.168.1.40", 3};
    p.Slots[0] = 255;
    p.Slots[511] = 7;
    f.Frames.push_back(p);
    return f;
}

// Three polls in all: two from fetch and one from other. The pump header of the first must be 32
// lowercase hex characters, and the second must carry the same value. The third comes from a
// second fetch function on the same client and must carry a different one.
TEST(FetchPumpFrames, PollsWithOneEpochPerFetchFunction) {
    FakeStateService state;
    // The trailing newline after the JSON body is accepted, unlike the trailing " {}" in Failures.
    state.answer(200, encodePumpFrames(armedFrames()) + "\n");
    auto client = clientFor(state.socketPath());
    auto fetch = fetchPumpFrames(client);
    for (int i = 0; i < 2; ++i) {
        auto got = fetch({}, 200ms);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, armedFrames());
    }
    auto other = fetchPumpFrames(client);
    ASSERT_TRUE(other({}, 200ms).ok());

    auto polls = state.polls();
    ASSERT_EQ(polls.size(), 3u);
    for (const auto& p : polls) EXPECT_EQ(p.first, "GET /internal/output");
    const std::string& epoch = polls[0].second;
    EXPECT_EQ(epoch.size(), 32u);
    EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos) << epoch;
    EXPECT_EQ(polls[1].second, epoch);
    EXPECT_NE(polls[2].second, epoch);  // a new pump is a new epoch
}

// The pump asks for the compact form and reads whichever form comes back,
// by its Content-Type.
TEST(FetchPumpFrames, ReadsTheCompactOrTheJSONForm) {
    FakeStateService state;
    auto fetch = fetchPumpFrames(clientFor(state.socketPath()));
    state.answer(200, *encodePumpFramesCompact(armedFrames()), kCompactFramesType);
    auto compact = fetch({}, 200ms);
    ASSERT_TRUE(compact.ok()) << compact.error().message();
    EXPECT_EQ(*compact, armedFrames());
    state.answer(200, encodePumpFrames(armedFrames()) + "\n");
    auto json = fetch({}, 200ms);
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ(*json, armedFrames());
    // JSON under the compact type is a broken answer, not JSON.
    state.answer(200, encodePumpFrames(armedFrames()), kCompactFramesType);
    EXPECT_FALSE(fetch({}, 200ms).ok());
    // Each of the three polls sent exactly the compact type as its Accept header, whatever form
    // the previous answer took.
    EXPECT_EQ(state.accepts(), std::vector<std::string>(3, kCompactFramesType));
}

// A tagged compact answer is kept; a 304 that names its tag gives it again,
// anything else about a 304 is a failure that forgets the kept answer.
TEST(FetchPumpFrames, NotModifiedGivesTheKeptAnswer) {
    FakeStateService state;
    auto fetch = fetchPumpFrames(clientFor(state.socketPath()));
    pumpFrames other = armedFrames();
    // other differs from armedFrames() in one slot, so a kept answer and a fresh one can be told
    // apart.
    other.Frames[0].Slots[0] = 1;
    struct Step {
        int status;
        std::string body, type, etag;
        std::optional<pumpFrames> want;  // none: the fetch fails with "output state unavailable"
    };
    const Step steps[] = {
        {304, "", "", R"("s-1")", std::nullopt},  // nothing kept yet
        {200, *encodePumpFramesCompact(armedFrames()), kCompactFramesType, R"("s-1")", armedFrames()},
        {304, "", "", R"("s-1")", armedFrames()},
        {304, "", "", R"("s-1")", armedFrames()},
        {304, "", "", R"("s-2")", std::nullopt},  // another tag: the kept answer is dropped
        {304, "", "", R"("s-1")", std::nullopt},
        {200, *encodePumpFramesCompact(other), kCompactFramesType, R"("s-3")", other},
        {200, encodePumpFrames(armedFrames()) + "\n", "application/json", "", armedFrames()},  // JSON: untagged
        {304, "", "", R"("s-3")", std::nullopt},
    };
    // Traced: step 1 keeps armedFrames() under "s-1", and steps 2 and 3 send that tag and get the
    // frames back. Step 4 sends it too, but its "s-2" drops what was kept, so step 5 sends no tag
    // and fails. Step 6 keeps other under "s-3", and the untagged JSON of step 7 replaces it, so
    // step 8 sends nothing and fails.
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        state.answer(s.status, s.body, s.type, s.etag);
        auto got = fetch({}, 200ms);
        if (s.want) {
            ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
            EXPECT_EQ(*got, *s.want) << i;
        } else {
            ASSERT_FALSE(got.ok()) << i;
            EXPECT_EQ(got.error().message(), "output state unavailable") << i;
        }
    }
    // Each poll names the tag of the answer kept before it.
    EXPECT_EQ(state.ifNoneMatch(),
              (std::vector<std::string>{"", "", R"("s-1")", R"("s-1")", R"("s-1")", "", "", R"("s-3")", ""}));
}

// Both non-200 statuses give one fixed message, whatever their body. Only decoding failures carry
// the decoder's own text after the "decode output frames: " prefix.
TEST(FetchPumpFrames, Failures) {
    FakeStateService state;
    auto fetch = fetchPumpFrames(clientFor(state.socketPath()));
    struct Case {
        int status;
        std::string body;
        std::string error;  // exact, or a prefix when it ends in ": "
    };
    const Case cases[] = {
        {503, "Lighting state unavailable\n", "output state unavailable"},
        {404, "404 page not found\n", "output state unavailable"},
        {200, encodePumpFrames(armedFrames()) + " {}", "decode output frames: "},
        {200, R"({"armed":true,"frames":[{"route":{"id":"a"},"slots":[]}]})",
         "decode output frames: route requires explicit universe"},
    };
    // answer() is left at its default JSON type, so every body here goes to the JSON decoder.
    for (const auto& c : cases) {
        state.answer(c.status, c.body);
        auto got = fetch({}, 200ms);
        ASSERT_FALSE(got.ok()) << c.status << " " << c.body;
        // rfind(c.error, 0) == 0 is a starts-with check, used for the cases that give only a
        // prefix.
        if (c.error.ends_with(": "))
            EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
        else
            EXPECT_EQ(got.error().message(), c.error);
    }
}

// A missing socket must fail with its own error rather than the bad-status message, so the two can
// be told apart. A held poll must end the fetch near its 200 ms deadline: not before 150 ms and
// well under 1 s.
TEST(FetchPumpFrames, NoServiceOrASlowOneFailsWithinTheDeadline) {
    support::TempDir dir;
    auto missing = fetchPumpFrames(clientFor(dir.file("control.sock")));
    auto got = missing({}, 200ms);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message(), "output state unavailable");

    FakeStateService state;
    state.answer(200, encodePumpFrames(armedFrames()));
    state.hold();
    auto fetch = fetchPumpFrames(clientFor(state.socketPath()));
    auto start = std::chrono::steady_clock::now();
    got = fetch({}, 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    // The poll is released only after took has been measured. The parked handler then answers and
    // ends before the destructor shuts the server down.
    state.release();
    EXPECT_FALSE(got.ok());
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1s);
}

// The pump ticks once on a failing service and sends nothing. On a good answer it sends two
// packets to the route's node on port 6454: the node's ArtPoll, then the ArtDmx, in the order the
// pump tests check in more detail.
TEST(FetchPumpFrames, DrivesThePump) {
    FakeStateService state;
    struct Recorder final : pumpSender {
        Err Send(std::span<const uint8_t> packet, const net::Endpoint& to) override {
            sent.push_back(to.str() + " " + std::to_string(packet.size()));
            return {};
        }
        std::vector<std::string> sent;
    };
    auto sender = std::make_shared<Recorder>();
    auto clock = std::make_shared<ManualClock>();
    log::Logger logger(log::Logger::kDiscard);
    outputPump pump(fetchPumpFrames(clientFor(state.socketPath())), sender, logger, clock);

    state.answer(503, "Lighting state unavailable\n");
    pump.tick(clock->now());
    EXPECT_TRUE(sender->sent.empty());
    EXPECT_FALSE(pump.status(clock->now()).Sending);

    state.answer(200, encodePumpFrames(armedFrames()) + "\n");
    clock->advance(33ms);
    pump.tick(clock->now());
    EXPECT_EQ(sender->sent, (std::vector<std::string>{"192.168.1.40:6454 14", "192.168.1.40:6454 530"}));
    EXPECT_TRUE(pump.status(clock->now()).Sending);
}

}  // namespace
