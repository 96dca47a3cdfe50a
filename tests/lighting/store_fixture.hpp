// A data directory with a device identity and a lighting store opened on it,
// with a manual clock and a folder sync that a test can make fail.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>

#include "lighting/store.hpp"
#include "platform/files.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"

namespace storetest {

using namespace lumivar;
using namespace lumivar::lighting;

// The five collections empty, in compact form. snapshot() uses this as the default patch.
constexpr const char* kPatch = R"({"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]})";

inline std::string readAll(const std::string& path) {
    // Reads at most 1 << 22 = 4,194,304 bytes. Any failure, including a missing file, becomes
    // "<missing>", so a test can check both content and absence with one comparison.
    auto r = files::readFile(path, 1 << 22);
    return r.ok() ? *r : std::string("<missing>");
}

inline void writeAll(const std::string& path, const std::string& bytes) {
    // Truncates and writes the raw bytes. Write errors are not checked.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A data directory with a device identity, and a store opened on it whose
// folder sync can be made to fail.
struct Fixture {
    // The directory is created owner-only and the device id is written into it before any open().
    // Derived fixtures call open() from member initialisers, which run after this body.
    Fixture() {
        dataDir = tmp.file("data");
        mkdir(dataDir.c_str(), 0700);
        writeAll(dataDir + "/device-id", id);
    }
    std::unique_ptr<lightingStore> open() {
        // Each sync the store requests is counted. While failSync is set, it fails with an I/O
        // error in place of the real directory sync.
        auto s = openLightingStoreWithSync(dataDir, [this](const std::string& p) -> Err {
            ++syncs;
            if (failSync) return Error("sync " + p + ": input/output error");
            return files::syncDirectory(p);
        });
        // A failed open is recorded as a test failure and yields nullptr, which is why callers
        // assert on the store before using it.
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
        if (!s.ok()) return nullptr;
        auto store = std::move(*s);
        // The store reads time from the shared manual clock, so tests move time only with
        // clock->advance.
        store->now = clock;
        return store;
    }
    // Builds the five-member envelope with this fixture's device id. Output is always off and the
    // caller supplies the revision.
    std::string snapshot(uint64_t revision, const std::string& patch = kPatch) const {
        return R"({"schema":1,"deviceId":")" + id + R"(","revision":)" + std::to_string(revision) + R"(,"patch":)" +
               patch + R"(,"outputEnabled":false})";
    }
    support::RecordingResponseWriter call(lightingStore& s, const std::string& method, const std::string& target,
                                          std::optional<std::string> body = std::nullopt,
                                          std::vector<std::pair<std::string, std::string>> extra = {}) {
        // Every call is authorised with the store's own key.
        std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer " + s.key}};
        bool typed = false;
        for (auto& e : extra) typed = typed || e.first == "Content-Type";
        // A JSON type is added only when there is a body and the caller gave no Content-Type.
        // Extra headers are appended after it, so callers can override the type or add other
        // headers.
        if (body && !typed) h.emplace_back("Content-Type", "application/json");
        for (auto& e : extra) h.push_back(e);
        auto r = support::makeRequest(method, target, h, body);
        support::RecordingResponseWriter w;
        s.serve(w, r);
        return w;
    }

    support::TempDir tmp;
    std::string dataDir;
    std::string id = "0123456789abcdef0123456789abcdef";
    std::atomic<bool> failSync{false};
    std::atomic<int> syncs{0};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

}  // namespace storetest
