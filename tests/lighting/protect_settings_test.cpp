// The room camera's private settings route of the lighting state service:
// stored normalised, the key kept back from every answer, each refusal with
// its message, the file replaced whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store_fixture.hpp"

namespace {

using namespace storetest;

// A fingerprint in mixed form, with an upper-case prefix and a colon followed by 62 upper-case hex
// digits. The stored form on the next line is the same 64 hex digits in lower case with the colon
// removed.
const std::string kPin = "AB:" + std::string(62, 'C');
const std::string kPinStored = "ab" + std::string(62, 'c');

// The base Fixture constructor runs before this member initialiser, so the data directory and
// device-id file exist when open() is called. The store is therefore live as soon as a
// ProtectFixture is built.
struct ProtectFixture : Fixture {
    std::unique_ptr<lightingStore> store = open();
    // The file the route writes to. The tests read it back to check what was kept on disk.
    std::string file() const { return dataDir + "/lighting/protect.json"; }
    // call adds an application/json Content-Type whenever a body is given and no type is passed.
    // Every put therefore reaches the route as JSON.
    support::RecordingResponseWriter put(const std::string& body) {
        return call(*store, "PUT", "/api/protect/settings", body);
    }
};

TEST(ProtectSettingsRoute, StoresNormalisedAndNeverAnswersTheKey) {
    ProtectFixture f;
    // Before any save, the route answers empty strings and configured false rather than an error.
    auto empty = f.call(*f.store, "GET", "/api/protect/settings");
    EXPECT_EQ(empty.status(), 200);
    EXPECT_EQ(empty.body(), "{\"console\":\"\",\"fingerprint\":\"\",\"configured\":false}\n");

    // The console host arrives in mixed case and the key is sent in the clear. Both the host and
    // the fingerprint come back lower-cased.
    auto w = f.put(R"({"console":"https://Console.LAN","fingerprint":")" + kPin + R"(","key":"secret-1"})");
    ASSERT_EQ(w.status(), 200) << w.body();
    // The answer names console, fingerprint and configured, but never the key.
    const std::string reply = R"({"console":"https://console.lan","fingerprint":")" + kPinStored +
                              R"(","configured":true})"
                              "\n";
    EXPECT_EQ(w.body(), reply);
    // A later GET gives the same text, so the answer is built from the stored state rather than
    // echoed from the request.
    EXPECT_EQ(f.call(*f.store, "GET", "/api/protect/settings").body(), reply);
    // On disk the key is kept, the JSON is compact and there is no trailing newline. The HTTP
    // answers, by contrast, end in a newline.
    EXPECT_EQ(readAll(f.file()),
              R"({"console":"https://console.lan","fingerprint":")" + kPinStored + R"(","key":"secret-1"})");
    struct stat st {};
    ASSERT_EQ(stat(f.file().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits. 0600 means owner read and write, with
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Saving again without the key keeps it while address and pin stay.
    w = f.put(R"({"console":"https://console.lan","fingerprint":")" + kPinStored + R"(","key":""})");
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_NE(readAll(f.file()).find("secret-1"), std::string::npos);
    // A changed pin needs the key again.
    w = f.put(R"({"console":"https://console.lan","fingerprint":"","key":""})");
    // The empty fingerprint differs from the stored pin, so an empty key is not enough here.
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "enter the read-only Protect integration key\n");
    EXPECT_NE(readAll(f.file()).find("secret-1"), std::string::npos);

    // After DELETE, readAll gives "<missing>" if the file is removed. That text has no key in it
    // either, so the check passes whether the file is removed or rewritten without the key.
    w = f.call(*f.store, "DELETE", "/api/protect/settings");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"console\":\"\",\"fingerprint\":\"\",\"configured\":false}\n");
    EXPECT_EQ(readAll(f.file()).find("secret-1"), std::string::npos);
}

TEST(ProtectSettingsRoute, RefusalsCarryTheirMessages) {
    ProtectFixture f;
    struct Case {
        std::string method, body, type;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"PUT", R"({"console":"https://192.168.1.2:8443","key":"k"})", "application/json", 400,
         "use the console HTTPS port 443\n"},
        {"PUT", R"({"console":"https://1.1.1.1","key":"k"})", "application/json", 400,
         "choose a private LAN console\n"},
        {"PUT", R"({"console":"https://c.lan","key":"k"})", "text/plain", 400, "Expected camera settings\n"},
        {"PUT", R"({"console":5})", "application/json", 400, "Expected camera settings\n"},
        {"PUT", "not json", "application/json", 400, "Expected camera settings\n"},
        {"PUT", R"({"key":")" + std::string(9000, 'k') + "\"}", "application/json", 400, "Expected camera settings\n"},
        {"POST", "{}", "application/json", 405, "Method not allowed\n"},
    };
    for (const auto& c : cases) {
        // Passing Content-Type explicitly stops call from adding its JSON type, so the text/plain
        // case really arrives as text/plain.
        auto w = f.call(*f.store, c.method, "/api/protect/settings", c.body, {{"Content-Type", c.type}});
        EXPECT_EQ(w.status(), c.status) << c.body.substr(0, 60);
        EXPECT_EQ(w.body(), c.text) << c.body.substr(0, 60);
    }
    // No refusal wrote anything: readAll still reports the file as absent.
    EXPECT_EQ(readAll(f.file()), "<missing>");
    // Only the leading JSON value counts; what follows is not read.
    auto w = f.put(R"({"console":"https://c.lan","key":"k","extra":1} and more)");
    EXPECT_EQ(w.status(), 200) << w.body();

    // This request is built by hand because call always adds the bearer header. Without any
    // Authorization the route answers 401.
    auto noKey = support::makeRequest("GET", "/api/protect/settings", {});
    support::RecordingResponseWriter rw;
    f.store->serve(rw, noKey);
    EXPECT_EQ(rw.status(), 401);
}

TEST(ProtectSettingsRoute, UnreadableOrUnsavableFileAnswers503) {
    ProtectFixture f;
    // A file that exists but does not parse makes GET fail with 503. It does not fall back to the
    // empty answer of a missing file.
    writeAll(f.file(), "{broken");
    auto w = f.call(*f.store, "GET", "/api/protect/settings");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "Cannot read private camera settings\n");

    writeAll(f.file(), "{}");
    // From now on, every directory sync the store asks for returns an I/O error. The save
    // therefore fails after writing.
    f.failSync = true;
    w = f.put(R"({"console":"https://c.lan","key":"k"})");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "Camera settings could not be saved\n");
}

}  // namespace
