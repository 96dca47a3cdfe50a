// The rehearsal desk in memory: which requests reach its store, how arming is
// refused, and what the desk starts with.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lighting/show/validate.hpp"
#include "platform/json.hpp"
#include "server/rehearsal.hpp"
#include "server/web_assets.hpp"
#include "support/http_recorder.hpp"

namespace lumivar::server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Authorization value with the key the desk is created with; the sample-show test checks that the
// store's key is the part after the Bearer scheme.
const std::string kKey = "Bearer sandboxer";
// One output route as JSON, in the same field order the store writes back, so the routes test can
// compare the reply text with it directly.
const std::string kRoute = R"({"id":"stage","universe":1,"destination":"192.168.1.40","portAddress":0})";

// Reads the sample show from the embedded dashboard assets. A missing entry gives an empty string,
// which then fails JSON parsing in the tests that use it instead of dereferencing null.
std::string sampleShow() {
    const embedded::File* f = dashboardAssets().find("web/venue-library.json");
    return f ? std::string(f->data) : std::string();
}

// Builds a desk from the given sources, using defaults for any left empty. A failed creation
// records a non-fatal failure with its error text and returns null, so each test stops at its
// ASSERT_TRUE(desk).
std::shared_ptr<rehearsalDesk> makeDesk(rehearsalSources sources = {}) {
    auto desk = newRehearsalDesk(std::move(sources));
    EXPECT_TRUE(desk.ok()) << (desk.ok() ? "" : desk.error().message());
    return desk.ok() ? *desk : nullptr;
}

// Sends one request straight to the store and skips the desk's filter. Used to show that the
// store's own arming guard acts without the desk.
support::RecordingResponseWriter call(lighting::lightingStore& store, const std::string& method,
                                      const std::string& path, Fields headers,
                                      std::optional<std::string> body = std::nullopt) {
    support::RecordingResponseWriter w;
    auto r = support::makeRequest(method, path, std::move(headers), std::move(body));
    store.serve(w, r);
    return w;
}

// Sends one request through the desk. A non-zero chunk swaps the body for a stream that delivers
// it chunk bytes at a time, so reads split over several pieces are exercised; zero keeps the body
// whole.
support::RecordingResponseWriter call(rehearsalDesk& desk, const std::string& method, const std::string& path,
                                      Fields headers, std::optional<std::string> body = std::nullopt,
                                      size_t chunk = 0) {
    support::RecordingResponseWriter w;
    // The body is copied, not moved, because it is read again below to build the chunked stream.
    auto r = support::makeRequest(method, path, std::move(headers), body);
    if (body && chunk) r.body = std::make_shared<support::StringBody>(*body, chunk);
    desk.serve(w, r);
    return w;
}

// Builds an output command. extra is spliced in raw before the closing brace, so it must begin
// with a comma: command(id, "routes", ",\"routes\":[]") gives
// {"deviceId":"<id>","action":"routes","routes":[]}.
std::string command(const std::string& deviceId, const std::string& action, const std::string& extra = "") {
    return R"({"deviceId":")" + deviceId + R"(","action":")" + action + "\"" + extra + "}";
}

// Without the key the store answers 401 to everything it is handed; the
// rehearsal's own refusal is a 403 before the key is looked at. So the status
// of a key-less request tells whether it got through.
TEST(RehearsalDesk, LetsOnlyItsRoutesThrough) {
    auto desk = makeDesk();
    ASSERT_TRUE(desk);
    const std::string id = desk->store().state.DeviceID;
    const Fields json = {{"Content-Type", "application/json"}};
    struct Case {
        std::string method, path;
        std::optional<std::string> body;
        bool passes;
    };
    // A routes command whose only fault is its size. kRehearsalOutputCommandLimit spaces push it
    // past that limit, so the desk must refuse it even though it parses and names the allowed
    // action.
    const std::string padded = R"({"deviceId":")" + id + R"(","action":"routes","routes":[])" +
                               std::string(kRehearsalOutputCommandLimit, ' ') + "}";
    // passes marks requests the desk hands to the store. Every near miss must be stopped by the
    // desk: wrong method, action spelled with a capital, an extra armed field, two documents in a
    // row, a body that is not JSON or is empty, a trailing slash, or the path in upper case.
    const Case cases[] = {
        {"GET", "/api/lighting", {}, true},
        {"PUT", "/api/lighting", "{}", true},
        {"DELETE", "/api/lighting", {}, true},
        {"GET", "/api/lighting/frames", {}, true},
        {"POST", "/api/lighting/frames", {}, true},
        {"PUT", "/api/lighting/import", "{}", true},
        {"POST", "/api/lighting/performance", "{}", true},
        {"POST", "/api/playback/flash", "{}", true},
        {"GET", "/api/output", {}, true},
        {"POST", "/api/output", command(id, "routes", ",\"routes\":[" + kRoute + "]"), true},
        {"POST", "/api/output", command(id, "routes"), true},
        // A routes command naming another device still passes: the store
        // refuses it with its own identity check.
        {"POST", "/api/output", command("0123456789abcdef0123456789abcdef", "routes"), true},

        {"POST", "/api/output", command(id, "arm"), false},
        {"POST", "/api/output", command(id, "resume"), false},
        {"POST", "/api/output", command(id, "blackout"), false},
        {"POST", "/api/output", command(id, "stop"), false},
        {"POST", "/api/output", command(id, "Routes"), false},
        {"POST", "/api/output", command(id, "routes", ",\"armed\":true"), false},
        {"POST", "/api/output", command(id, "routes") + command(id, "arm"), false},
        {"POST", "/api/output", "not json", false},
        {"POST", "/api/output", std::string(), false},
        {"POST", "/api/output", padded, false},
        {"PUT", "/api/output", command(id, "routes"), false},
        {"DELETE", "/api/output", {}, false},
        {"HEAD", "/api/output", {}, false},
        {"GET", "/api/desk/brand", {}, false},
        {"PUT", "/api/desk/brand", "{}", false},
        {"POST", "/api/system/reboot", "{\"deviceId\":\"" + id + "\"}", false},
        {"GET", "/api/protect/settings", {}, false},
        {"GET", "/api/output/pump", {}, false},
        {"GET", "/api/simulation", {}, false},
        {"GET", "/internal/output", {}, false},
        {"POST", "/internal/osc", "{}", false},
        {"GET", "/api/lighting/", {}, false},
        {"GET", "/API/lighting", {}, false},
    };
    // The headers carry a JSON type but no key. A forwarded request therefore reaches the store's
    // key check and gets 401, while a refused one is answered before that check.
    for (const Case& c : cases) {
        // The body is cut to 120 characters so the padded case does not flood the failure output.
        SCOPED_TRACE(c.method + " " + c.path + " " + (c.body ? c.body->substr(0, 120) : ""));
        auto w = call(*desk, c.method, c.path, json, c.body);
        if (c.passes) {
            EXPECT_EQ(w.status(), 401);
            EXPECT_EQ(w.body(), "Control key required\n");
        } else {
            EXPECT_EQ(w.status(), 403);
            EXPECT_EQ(w.body(), "Unavailable in the disposable rehearsal\n");
            EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
        }
    }
    // Nothing that got through changed the output.
    EXPECT_TRUE(desk->store().outputRoutes.empty());
    EXPECT_FALSE(desk->store().outputArmed);
}

// The routes command reaches the store byte for byte, however the body
// arrived, with the request's own header fields.
TEST(RehearsalDesk, HandsTheRoutesCommandOnUnchanged) {
    auto desk = makeDesk();
    ASSERT_TRUE(desk);
    const std::string id = desk->store().state.DeviceID;
    const std::string body = command(id, "routes", ",\"routes\":[" + kRoute + "]");

    // The store still checks what it always checks.
    auto plain = call(*desk, "POST", "/api/output", {{"Authorization", kKey}, {"Content-Type", "text/plain"}}, body);
    EXPECT_EQ(plain.status(), 415);
    EXPECT_EQ(plain.body(), "JSON required\n");

    // Chunk size 7 delivers the body seven bytes at a time. A 200 reply that repeats kRoute
    // exactly shows the desk put the pieces back together unchanged.
    auto w =
        call(*desk, "POST", "/api/output", {{"Authorization", kKey}, {"Content-Type", "application/json"}}, body, 7);
    ASSERT_EQ(w.status(), 200) << w.body();
    // The reply reports the rehearsal inhibition, stays unarmed and keeps revision 0 although a
    // route was stored.
    EXPECT_EQ(w.body(),
              R"({"inhibited":"Rehearsal · physical output disabled","armed":false,"blackout":false,"routes":[)" +
                  kRoute + R"(],"deviceId":")" + id + R"(","revision":0})" + "\n");
    ASSERT_EQ(desk->store().outputRoutes.size(), 1u);
    EXPECT_EQ(desk->store().outputRoutes[0].Destination, "192.168.1.40");
}

TEST(RehearsalDesk, ArmingIsRefusedAtTheDeskAndByTheStoresGuard) {
    auto desk = makeDesk();
    ASSERT_TRUE(desk);
    const std::string id = desk->store().state.DeviceID;
    const Fields headers = {{"Authorization", kKey}, {"Content-Type", "application/json"}};
    ASSERT_EQ(
        call(*desk, "POST", "/api/output", headers, command(id, "routes", ",\"routes\":[" + kRoute + "]")).status(),
        200);

    // The desk refuses arm with 403 before the store ever sees it.
    auto refused = call(*desk, "POST", "/api/output", headers, command(id, "arm"));
    EXPECT_EQ(refused.status(), 403);
    EXPECT_EQ(refused.body(), "Unavailable in the disposable rehearsal\n");

    // Even with a route in place and the request handed to the store itself,
    // the guard refuses with its own message.
    auto guarded = call(desk->store(), "POST", "/api/output", headers, command(id, "arm"));
    EXPECT_EQ(guarded.status(), 409);
    EXPECT_EQ(guarded.body(), "Rehearsal · physical output disabled\n");
    EXPECT_FALSE(desk->store().outputArmed);

    // A status read shows the inhibition text and armed false, so the store-level refusal left
    // nothing armed.
    auto status = call(*desk, "GET", "/api/output", {{"Authorization", kKey}});
    ASSERT_EQ(status.status(), 200);
    auto doc = json::parse(status.body());
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().get("inhibited").str(), "Rehearsal · physical output disabled");
    EXPECT_FALSE(doc->root().get("armed").asBool());
}

TEST(RehearsalDesk, StartsWithTheSampleShowAtRevisionZero) {
    // Two desks are built so their device IDs can be compared; each creation gets its own
    // identity.
    auto a = makeDesk();
    auto b = makeDesk();
    ASSERT_TRUE(a && b);
    auto w = call(*a, "GET", "/api/lighting", {{"Authorization", kKey}});
    ASSERT_EQ(w.status(), 200);
    auto doc = json::parse(w.body());
    ASSERT_TRUE(doc.ok());
    json::Value root = doc->root();
    // A fresh desk is at schema 1 and revision 0, with output disabled.
    EXPECT_EQ(root.get("schema").asInt64(), 1);
    EXPECT_EQ(root.get("revision").asUint64(), 0u);
    EXPECT_FALSE(root.get("outputEnabled").asBool());
    const std::string id = root.get("deviceId").str();
    // The device ID is 32 lowercase hex characters, and the same value comes back in the
    // X-Device-ID header.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_EQ(w.headers().get("X-Device-ID"), id);
    const std::string sampleText = sampleShow();
    auto sample = json::parse(sampleText);
    ASSERT_TRUE(sample.ok());
    // The patch is compared raw with the embedded sample, so the desk must serve the sample text
    // as it is, not re-encoded; the sample has 11 fixtures.
    EXPECT_EQ(root.get("patch").raw(), sample->root().raw());
    EXPECT_EQ(root.get("patch").get("fixtures").size(), 11u);
    // Each desk is its own device.
    EXPECT_NE(b->store().state.DeviceID, id);
    EXPECT_EQ(a->store().key, "sandboxer");
}

TEST(RehearsalDesk, EditsRaiseTheRevisionInMemory) {
    auto desk = makeDesk();
    ASSERT_TRUE(desk);
    const Fields headers = {{"Authorization", kKey}, {"Content-Type", "application/json"}};
    const std::string id = desk->store().state.DeviceID;
    const std::string patch = R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
    // Writes the same empty patch on top of the given base revision. The store accepts the write
    // only when that revision matches its current one.
    auto put = [&](uint64_t revision) {
        return call(*desk, "PUT", "/api/lighting", headers,
                    R"({"schema":1,"deviceId":")" + id + R"(","revision":)" + std::to_string(revision) +
                        R"(,"patch":)" + patch + R"(,"outputEnabled":false})");
    };
    // Base revision 0 matches a fresh desk, so the write is accepted and the new revision 1 comes
    // back in X-Lighting-Revision.
    auto first = put(0);
    ASSERT_EQ(first.status(), 200) << first.body();
    EXPECT_EQ(first.headers().get("X-Lighting-Revision"), "1");
    // Base revision 0 is now stale, so the same write is refused with 409 and revision 1 is kept.
    auto stale = put(0);
    EXPECT_EQ(stale.status(), 409);
    EXPECT_EQ(stale.body(), "Revision changed; reload before editing\n");
    auto read = call(*desk, "GET", "/api/lighting", {{"Authorization", kKey}});
    auto doc = json::parse(read.body());
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().get("revision").asUint64(), 1u);
    EXPECT_EQ(doc->root().get("patch").raw(), patch);
    // Neither flag is raised: the in-memory desk has no disk write pending and no storage fault.
    EXPECT_FALSE(desk->store().durabilityPending);
    EXPECT_FALSE(desk->store().outputStorageFault);
}

// The sample show's effects run from the moment the desk exists: two reads of
// the frames a moment apart differ without any edit.
TEST(RehearsalDesk, RunningEffectsMoveFromTheStart) {
    // A manual clock moves effect time only when the test advances it, so two reads with no
    // advance in between must match.
    auto clock = std::make_shared<ManualClock>();
    rehearsalSources sources;
    sources.clock = clock;
    auto desk = makeDesk(sources);
    ASSERT_TRUE(desk);
    // startedAt is already set at creation, which is why effects run without any edit.
    EXPECT_FALSE(desk->store().effectClock->startedAt.empty());
    auto frames = [&] {
        auto w = call(*desk, "GET", "/api/lighting/frames", {{"Authorization", kKey}});
        EXPECT_EQ(w.status(), 200) << w.body();
        auto doc = json::parse(w.body());
        return doc.ok() ? std::string(doc->root().get("frames").raw()) : std::string();
    };
    const std::string before = frames();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(frames(), before) << "no time passed, nothing may move";
    // After 370 ms of effect time the running sample effects produce different frames.
    clock->advance(std::chrono::milliseconds(370));
    EXPECT_NE(frames(), before);
}

TEST(RehearsalDesk, StartFailuresAreReturned) {
    // The sample show is checked like any other show document.
    const std::string broken = R"({"fixtures":[{"id":"x"}],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";
    auto expected = lighting::validateLightingPatch(broken);
    ASSERT_TRUE(expected.has_value());
    rehearsalSources brokenShow;
    // Each source is replaced on its own, so each failure path is reached with the other sources
    // at their defaults.
    brokenShow.sampleShow = [&]() -> Result<std::string> { return broken; };
    auto invalid = newRehearsalDesk(brokenShow);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message(), expected->message());

    rehearsalSources missingShow;
    missingShow.sampleShow = []() -> Result<std::string> { return Error("gone"); };
    auto unreadable = newRehearsalDesk(missingShow);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "gone");

    rehearsalSources noEntropy;
    // Creation fails whenever the random source fails, and the source's message is passed through
    // unchanged.
    noEntropy.random = [](size_t) -> Result<std::string> { return Error("no entropy"); };
    auto noRandom = newRehearsalDesk(noEntropy);
    ASSERT_FALSE(noRandom.ok());
    EXPECT_EQ(noRandom.error().message(), "no entropy");

    // The embedded show itself passes.
    EXPECT_EQ(lighting::validateLightingPatch(sampleShow()), std::nullopt);
}

}  // namespace
}  // namespace lumivar::server
