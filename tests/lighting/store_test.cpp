// The lighting store with its file writer and folder sync replaced, so that a
// failed write or a failed folder sync can be produced on demand, and with a
// manual clock.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "lighting/store.hpp"
#include "platform/files.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"
#include "store_fixture.hpp"

using namespace lumivar;
using namespace lumivar::lighting;

namespace {

using namespace storetest;

// A first open must create a 64-character control key with mode 0600, sync its folder and start at
// revision 0 with kPatch. A second open must read back the same key. Each damaged file must then
// make the open fail with its own message.
TEST(LightingStoreOpen, CreatesControlKeyOnceAndRefusesBadFiles) {
    Fixture f;
    auto s = f.open();
    ASSERT_TRUE(s);
    const std::string keyPath = f.dataDir + "/lighting/control-key";
    std::string key = readAll(keyPath);
    // The "key not hexadecimal" case below shows these 64 characters must be hexadecimal, so the
    // key holds 32 bytes.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key, s->key);
    struct stat st {};
    ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(f.syncs.load(), 1);  // the new key's folder entry was synced
    EXPECT_EQ(s->state.Revision, 0u);
    EXPECT_EQ(s->state.Patch, kPatch);
    // Releasing the first store makes the key compared below the one the second open read from the
    // file.
    s.reset();
    auto again = f.open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key, key);

    // Each case damages one file of a store that has already opened once, and names the exact
    // message the next open must fail with.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> damage;
        std::string error;
    } cases[] = {
        {"no identity", [](Fixture& x) { unlink((x.dataDir + "/device-id").c_str()); }, "device identity unavailable"},
        {"short identity", [](Fixture& x) { writeAll(x.dataDir + "/device-id", "abc"); }, "invalid device identity"},
        {"key with line end",
         [](Fixture& x) { writeAll(x.dataDir + "/lighting/control-key", std::string(64, 'a') + "\n"); },
         "invalid control key; refusing replacement"},
        {"key not hexadecimal", [](Fixture& x) { writeAll(x.dataDir + "/lighting/control-key", std::string(64, 'z')); },
         "invalid control key; refusing replacement"},
        // Files beyond their reading caps are refused with the same texts
        // as any other wrong content, not with a read error.
        {"identity over 4096 bytes", [](Fixture& x) { writeAll(x.dataDir + "/device-id", std::string(5000, 'a')); },
         "invalid device identity"},
        {"key over 4096 bytes",
         [](Fixture& x) { writeAll(x.dataDir + "/lighting/control-key", std::string(5000, 'a')); },
         "invalid control key; refusing replacement"},
        {"state over 2 MiB",
         [](Fixture& x) { writeAll(x.dataDir + "/lighting/state.json", std::string(3u << 20, ' ')); },
         "invalid saved lighting state; refusing replacement"},
    };
    // Every case starts from its own Fixture, whose first open creates the identity, key and state
    // files that damage then alters, so no case sees another's damage.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture g;
        ASSERT_TRUE(g.open());
        c.damage(g);
        std::string keyBefore = readAll(g.dataDir + "/lighting/control-key");
        // The reopen calls openLightingStoreWithSync with the real files::syncDirectory instead of
        // going through f.open().
        auto r = openLightingStoreWithSync(g.dataDir, files::syncDirectory);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        // A refused open must leave the key file byte for byte as it was, damaged keys included,
        // so no failure path writes a new key.
        EXPECT_EQ(readAll(g.dataDir + "/lighting/control-key"), keyBefore);
        // The oversized state must stay on disk at its full 3 << 20 = 3,145,728 bytes, neither
        // truncated nor replaced.
        if (std::string(c.name) == "state over 2 MiB")
            EXPECT_EQ(std::filesystem::file_size(g.dataDir + "/lighting/state.json"), 3u << 20);
    }
}

// Once the rename has replaced state.json, a failed folder sync still reports revision 1, but with
// status 500 and both fault flags set. After the sync works again, the next GET clears the flags
// and edits resume.
TEST(LightingStoreWrites, FolderSyncFailureAfterRename) {
    Fixture f;
    auto s = f.open();
    ASSERT_TRUE(s);
    f.failSync = true;
    // The body is the revision-0 snapshot and the file afterwards holds snapshot(1), so the rename
    // went through even though the save is reported as unconfirmed.
    auto put = f.call(*s, "PUT", "/api/lighting", f.snapshot(0));
    EXPECT_EQ(put.status(), 500);
    EXPECT_EQ(put.body(), "Lighting save was not confirmed; reconnect before editing\n");
    EXPECT_EQ(put.headers().get("X-Lighting-Revision"), "1");  // the file was replaced
    EXPECT_EQ(readAll(f.dataDir + "/lighting/state.json"), f.snapshot(1));
    EXPECT_TRUE(s->durabilityPending);
    EXPECT_TRUE(s->outputStorageFault);

    // While the folder cannot be synced, reads answer 503 and nothing is written.
    auto get = f.call(*s, "GET", "/api/lighting");
    EXPECT_EQ(get.status(), 503);
    EXPECT_EQ(get.body(), "Lighting storage durability is unconfirmed; reconnect after storage recovers\n");
    EXPECT_EQ(get.headers().get("X-Lighting-Revision"), "1");
    EXPECT_EQ(get.headers().get("X-Device-ID"), f.id);
    {
        // The commit is called directly under s->mu, outside HTTP, to show that while durability
        // is pending even a commit of kPatch is refused and the file stays at snapshot(1).
        std::lock_guard<std::mutex> l(s->mu);
        auto e = s->commitLightingLocked(kPatch);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), "Lighting storage unavailable or revision exhausted; reconnect before editing");
    }
    EXPECT_EQ(readAll(f.dataDir + "/lighting/state.json"), f.snapshot(1));

    // Once the sync succeeds the next read clears both flags and serves the new state.
    f.failSync = false;
    // failSync is now false, so this read's sync succeeds; the body is snapshot(1) followed by a
    // newline.
    get = f.call(*s, "GET", "/api/lighting");
    EXPECT_EQ(get.status(), 200);
    EXPECT_EQ(get.body(), f.snapshot(1) + "\n");
    EXPECT_FALSE(s->durabilityPending);
    EXPECT_FALSE(s->outputStorageFault);
    EXPECT_EQ(f.call(*s, "PUT", "/api/lighting", f.snapshot(1)).status(), 200);
}

// A save that fails before the rename keeps revision 1 and the old file, and sets
// outputStorageFault but not durabilityPending. It leaves no temporary file behind, and a later
// successful save clears the fault at revision 2.
TEST(LightingStoreWrites, WriteFailureBeforeRenameKeepsOldStateAndNoTemporaryFile) {
    Fixture f;
    auto s = f.open();
    ASSERT_TRUE(s);
    ASSERT_EQ(f.call(*s, "PUT", "/api/lighting", f.snapshot(0)).status(), 200);
    // The folder refuses new files: the temporary file cannot be created.
    const std::string dir = f.dataDir + "/lighting";
    // Mode 0500 keeps read and search on the folder but drops write, so no new file can be created
    // in it.
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    bool root = geteuid() == 0;
    if (root) {
        // Root ignores folder modes; fail the write through the injected writer instead.
        s->writeState = [](const std::string&, std::string_view) {
            return lightingWriteOutcome{false, Error("write state.json: no space left on device")};
        };
    }
    auto put =
        f.call(*s, "PUT", "/api/lighting",
               f.snapshot(1, R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[],"master":0.5})"));
    // The mode goes back to 0700 right after the call and before any check, so the folder stays
    // writable for the rest of the test.
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(put.status(), 500);
    EXPECT_EQ(put.body(), "Lighting save was not confirmed; reconnect before editing\n");
    EXPECT_EQ(put.headers().get("X-Lighting-Revision"), "1");
    EXPECT_EQ(s->state.Revision, 1u);
    EXPECT_EQ(readAll(dir + "/state.json"), f.snapshot(1));
    EXPECT_FALSE(s->durabilityPending);
    EXPECT_TRUE(s->outputStorageFault);
    // rfind(".state-", 0) looks only at position 0, so it returns 0 exactly when a file name
    // starts with .state-.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().rfind(".state-", 0), 0u) << entry.path();

    // A later confirmed save clears the fault.
    s->writeState = atomicLightingWrite;
    EXPECT_EQ(f.call(*s, "PUT", "/api/lighting", f.snapshot(1)).status(), 200);
    EXPECT_FALSE(s->outputStorageFault);
    EXPECT_EQ(s->state.Revision, 2u);
}

// At revision 2^53−1 a PUT is refused with 409 "Revision exhausted". With a live gesture running,
// a PUT is refused for the gesture whatever its content type or body.
TEST(LightingStoreWrites, RevisionExhaustedAndLiveGestureOrder) {
    Fixture f;
    auto s = f.open();
    ASSERT_TRUE(s);
    s->state.Revision = 9007199254740991ull;
    auto put = f.call(*s, "PUT", "/api/lighting", f.snapshot(9007199254740991ull));
    EXPECT_EQ(put.status(), 409);
    EXPECT_EQ(put.body(), "Revision exhausted\n");

    // A running gesture is reported before the content type and the body.
    s->state.Revision = 0;
    s->performance.emplace();
    s->performance->patch = kPatch;
    // The expiry lies one hour past the store's own clock, so the gesture is still live when the
    // request arrives.
    s->performance->expires = s->currentTime() + std::chrono::hours(1);
    auto refused = f.call(*s, "PUT", "/api/lighting", std::nullopt, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(refused.status(), 409);
    EXPECT_EQ(refused.body(), "A live gesture is active; wait for it to finish and reload\n");
    EXPECT_EQ(refused.headers().get("X-Performance-State"), "live");
}

// A body that arrives only when the test lets it, to stand for a slow upload.
class GatedBody final : public http::BodySource {
public:
    explicit GatedBody(std::string data) : data_(std::move(data)) {}
    // The call marks reading_ and wakes waitReading, then blocks until release opens the gate. It
    // then copies up to size bytes from offset_ and advances it, returning 0 once all data is out;
    // a 10-byte body read with size 8 gives 8, 2, then 0.
    Result<size_t> read(char* buffer, size_t size) override {
        std::unique_lock<std::mutex> l(mu_);
        reading_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
        size_t n = std::min(size, data_.size() - offset_);
        std::memcpy(buffer, data_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    // Returns once a thread has entered read, so the caller knows the upload is stalled mid-body.
    void waitReading() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return reading_; });
    }
    // Opens the gate for good and wakes the blocked reader; later reads do not wait.
    void release() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    // Guards offset_, reading_ and open_; cv_ carries both the reading_ and open_ wake-ups.
    std::mutex mu_;
    std::condition_variable cv_;
    std::string data_;
    size_t offset_ = 0;
    bool reading_ = false;
    bool open_ = false;
};

TEST(LightingStoreWrites, SlowUploadDoesNotHoldTheLock) {
    Fixture f;
    auto s = f.open();
    ASSERT_TRUE(s);
    auto body = std::make_shared<GatedBody>(f.snapshot(0));
    auto req = support::makeRequest("PUT", "/api/lighting",
                                    {{"Authorization", "Bearer " + s->key}, {"Content-Type", "application/json"}});
    req.body = body;
    support::RecordingResponseWriter putAnswer;
    // serve runs on its own thread because it blocks inside GatedBody::read until release. req and
    // putAnswer are captured by reference and outlive the thread, which is joined below.
    std::thread uploader([&] { s->serve(putAnswer, req); });
    body->waitReading();
    // The upload is stalled mid-body; readers and the frames route still answer.
    EXPECT_EQ(f.call(*s, "GET", "/api/lighting").status(), 200);
    EXPECT_EQ(f.call(*s, "GET", "/api/lighting/frames").status(), 200);
    body->release();
    // Joining before reading putAnswer guarantees the serving thread has finished writing it.
    uploader.join();
    EXPECT_EQ(putAnswer.status(), 200);
    EXPECT_EQ(s->state.Revision, 1u);
}

// Firing a cue with a 2000 ms fade moves the fixture's slot from 0 to 255 on the manual clock. The
// frames route shows the value at each step, and the fade header counts down.
TEST(LightingStoreFrames, AnswersFramesOfTheLivePatchAndCueFadeHeader) {
    Fixture f;
    auto s = f.open();
    ASSERT_TRUE(s);
    // The fixture sits in universe 2 at address 3 with one dimmer channel, its value left as the
    // VALUE placeholder.
    const std::string fixture =
        R"({"id":"11111111-1111-1111-1111-111111111111","name":"Wash","universe":2,"address":3,)"
        R"("profile":{"id":"dimmer","name":"Dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0}]},"values":[VALUE]})";
    auto withValue = [&](int v) {
        std::string fx = fixture;
        fx.replace(fx.find("VALUE"), 5, std::to_string(v));
        return fx;
    };
    const std::string look =
        R"({"fixtureID":"11111111-1111-1111-1111-111111111111","profile":{"id":"dimmer","name":"Dimmer","channels":[{"id":"dimmer","name":"Dimmer","defaultValue":0}]},"values":[255]})";
    const std::string cue =
        R"({"id":"22222222-2222-2222-2222-222222222222","name":"Full","fadeMs":2000,"looks":[)" + look + "]}";
    // dark holds the fixture at 0 next to the cue. fired sets the fixture to 255 and adds a
    // cueFire naming that cue.
    const std::string dark =
        R"({"fixtures":[)" + withValue(0) + R"(],"cues":[)" + cue + R"(],"groups":[],"presets":[],"pilotPages":[]})";
    const std::string fired =
        R"({"fixtures":[)" + withValue(255) + R"(],"cues":[)" + cue +
        R"(],"groups":[],"presets":[],"pilotPages":[],"cueFire":{"id":"33333333-3333-3333-3333-333333333333","cueID":"22222222-2222-2222-2222-222222222222","paused":false}})";
    // PUTs based on revisions 0 and 1 leave the fired show at revision 2, the revision every
    // frames answer below must carry.
    ASSERT_EQ(f.call(*s, "PUT", "/api/lighting", f.snapshot(0, dark)).status(), 200);
    auto put = f.call(*s, "PUT", "/api/lighting", f.snapshot(1, fired));
    ASSERT_EQ(put.status(), 200) << put.body();
    EXPECT_EQ(put.headers().get("X-Cue-Fade-Remaining-Ms"), "2000");

    // Returns the value of a 1-based DMX slot in the first frame, or -1 when it is not an integer;
    // slot 3 is index 2, the fixture's address.
    auto slotAt = [&](int slot) {
        auto w = f.call(*s, "GET", "/api/lighting/frames");
        EXPECT_EQ(w.status(), 200);
        auto d = json::parse(w.body());
        EXPECT_TRUE(d.ok());
        auto root = d->root();
        EXPECT_EQ(root.get("revision").asInt64(), 2);
        EXPECT_EQ(root.get("frames").at(0).get("universe").asInt64(), 2);
        return root.get("frames").at(0).get("slots").at(slot - 1).asInt64().value_or(-1);
    };
    // At t = 0 the slot is 0. After 1 s of the 2000 ms fade it is half of 255, 127.5, so 128
    // within 1, with 1000 ms left. At 2 s it is 255, while slot 2, below address 3, stays 0.
    EXPECT_EQ(slotAt(3), 0);
    f.clock->advance(std::chrono::seconds(1));
    EXPECT_NEAR(slotAt(3), 128, 1);
    EXPECT_EQ(f.call(*s, "GET", "/api/lighting").headers().get("X-Cue-Fade-Remaining-Ms"), "1000");
    f.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(slotAt(3), 255);
    EXPECT_EQ(slotAt(2), 0);

    // An empty show renders empty lists, never null.
    ASSERT_EQ(f.call(*s, "PUT", "/api/lighting", f.snapshot(2)).status(), 200);
    auto empty = f.call(*s, "GET", "/api/lighting/frames");
    EXPECT_EQ(empty.body(), R"({"schema":1,"deviceId":")" + f.id +
                                R"(","revision":3,"outputEnabled":false,"frames":[],"overlaps":[]})"
                                "\n");
}

}  // namespace
