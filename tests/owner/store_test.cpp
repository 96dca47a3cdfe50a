// The credential store on a real owner directory, with a manual clock:
// claim rules, lock-out and its persistence, session limits and expiry,
// the record's open rules and failed writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <iterator>

#include "owner/record.hpp"
#include "owner/store.hpp"
#include "platform/crypto.hpp"
#include "platform/random.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace owner = lumivar::owner;
using lumivar::ManualClock;

// kCode is the setup code whose sha256Hex SetUp stores as setupHash. Tests pass it as the code
// argument when claiming.
constexpr const char* kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The password is 16 characters, clearing the length floor that the claim cases below probe.
const std::string kPassword = "fifteen chars ok";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class Store : public ::testing::Test {
protected:
    // Each test starts from an unclaimed schema-1 record holding the setup-code hash and zero
    // attempts.
    void SetUp() override {
        writeFile(dir.file("owner.json"),
                  std::string(R"({"schema":1,"setupHash":")") + lumivar::sha256Hex(kCode) + R"(","attempts":0})");
    }
    // Builds options that share the fixture's manual clock and use 1000 iterations. Every write
    // goes through a hook that fails while failWrites is set and otherwise calls atomicWrite. An
    // open failure is reported as a non-fatal expectation, and a null pointer is returned.
    std::unique_ptr<owner::Store> open() {
        owner::StoreOptions o;
        o.clock = clock;
        o.iterations = 1000;  // the rules, not the cost, are under test here
        o.write = [this](const std::string& path, std::string_view data) -> lumivar::Err {
            if (failWrites) return lumivar::Error("disk full");
            return owner::atomicWrite(path, data);
        };
        auto s = owner::Store::open(dir.path(), o);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
        return s.ok() ? std::move(*s) : nullptr;
    }
    // Opens with default options and returns "" on success. The store is dropped at return, so its
    // service lock does not outlive the call; the loop at 301 depends on this to reopen after each
    // accepted record.
    std::string openError() {
        auto s = owner::Store::open(dir.path());
        return s.ok() ? "" : s.error().message();
    }

    support::TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    bool failWrites = false;
};

// Turns a login result into "ok" or its error text, so refusals can be compared as strings.
std::string message(const lumivar::Result<owner::Tokens>& r) { return r.ok() ? "ok" : r.error().message(); }

TEST(OwnerCrypto, PasswordKeyIsPbkdf2HmacSha256) {
    // RFC 7914 section 11 / the usual PBKDF2-HMAC-SHA256 vectors, one block.
    EXPECT_EQ(*lumivar::crypto::pbkdf2Sha256Hex("password", "salt", 1),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    // The same password and salt at 4096 iterations must give a different, fixed key, so the
    // iteration count really reaches the derivation.
    EXPECT_EQ(*lumivar::crypto::pbkdf2Sha256Hex("password", "salt", 4096),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // Inputs of different lengths compare unequal, as do inputs of equal length that differ.
    EXPECT_FALSE(lumivar::crypto::constantTimeEqual("abc", "abd"));
    EXPECT_FALSE(lumivar::crypto::constantTimeEqual("abc", "abcd"));
    EXPECT_TRUE(lumivar::crypto::constantTimeEqual("abc", "abc"));
}

TEST_F(Store, ClaimPasswordAndUsernameRules) {
    struct Case {
        const char* name;
        std::string username, password, code;
        const char* result;
    } cases[] = {
        {"wrong code", "admin", kPassword, "nope", "credentials rejected"},
        {"code with a space", "admin", kPassword, std::string(kCode) + " ", "credentials rejected"},
        {"14 code points", "admin",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", kCode,
         "credentials rejected"},
        {"257 bytes", "admin", std::string(257, 'x'), kCode, "credentials rejected"},
        {"bad username", "-admin", kPassword, kCode, "credentials rejected"},
    };
    // Each case opens a fresh store and tries to claim (last argument true). Every case must be
    // refused with the same generic message and leave the device unclaimed, whether the code, the
    // password length or the username was at fault.
    for (const Case& c : cases) {
        auto s = open();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message(s->authenticate(c.username, c.password, c.code, true)), c.result);
        EXPECT_FALSE(s->claimed());
        // Reset the counter for the next case.
        writeFile(dir.file("owner.json"),
                  std::string(R"({"schema":1,"setupHash":")") + lumivar::sha256Hex(kCode) + R"(","attempts":0})");
    }
    auto s = open();
    // 15 code points of two bytes each.
    std::string multi;
    // 15 two-byte code points make 30 bytes. The 14-point case above was 28 bytes and refused, so
    // the floor counts code points, not bytes.
    for (int i = 0; i < 15; ++i) multi += "\u00e9";
    // A dot and a digit in the username are accepted, unlike the leading hyphen in the case list.
    auto claimed = s->authenticate("admin.1", multi, kCode, true);
    ASSERT_TRUE(claimed.ok()) << message(claimed);
    EXPECT_TRUE(s->claimed());
    EXPECT_FALSE(s->requiresSetupCode());
    EXPECT_TRUE(s->session(claimed->token).valid);
    // Once claimed, a second claim is refused even with the right code and password.
    EXPECT_EQ(message(s->authenticate("admin.1", multi, kCode, true)), "device already claimed");
    owner::Record r = s->saved();
    // A claim clears the setup hash and resets the attempt counter in the saved record.
    EXPECT_EQ(r.setupHash, "");
    EXPECT_EQ(r.attempts, 0);
    // Recomputing PBKDF2 over the password with the hex-decoded stored salt and 1000 iterations
    // must give the stored hash.
    EXPECT_EQ(r.passwordHash, *lumivar::crypto::pbkdf2Sha256Hex(multi, *lumivar::crypto::hexDecode(r.salt), 1000));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("owner.json").c_str(), &st), 0);
    // The record file is written with owner-only read and write permission, 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file reads back as what the store holds.
    auto back = owner::parseRecord(readAll(dir.file("owner.json")));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->username, "admin.1");
    EXPECT_EQ(back->sessions.size(), 1u);
}

TEST_F(Store, LockOutOpensOnTheFifthFailureAndSurvivesARestart) {
    auto s = open();
    ASSERT_TRUE(s->authenticate("admin", kPassword, kCode, true).ok());
    // Four failures, then success: the count starts again.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(message(s->authenticate("admin", "wrong", "", false)), "credentials rejected");
    // A success after four failures resets the saved count to zero, so the fifth failure that
    // follows starts a fresh count.
    EXPECT_TRUE(s->authenticate("admin", kPassword, "", false).ok());
    EXPECT_EQ(s->saved().attempts, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(message(s->authenticate("admin", "wrong", "", false)), "credentials rejected");
    EXPECT_EQ(message(s->authenticate("admin", kPassword, "", false)), "too many attempts; wait five minutes");
    EXPECT_EQ(s->saved().attempts, 5);  // a refusal in the window is not counted
    // Dropping the store and reopening makes the lock-out come from the file, not from memory.
    s.reset();
    s = open();
    // The failures were made at the start time. At 299 s the lock still holds; one more second
    // reaches 300 s, and the window is over.
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(message(s->authenticate("admin", kPassword, "", false)), "too many attempts; wait five minutes");
    clock->advance(std::chrono::seconds(1));
    // After the window the next attempt counts as the first.
    EXPECT_EQ(message(s->authenticate("admin", "wrong", "", false)), "credentials rejected");
    // Once the window is over, a failure starts the count at 1 and clears the stored retry time.
    EXPECT_EQ(s->saved().attempts, 1);
    EXPECT_FALSE(s->saved().retryAfter.has_value());
}

TEST_F(Store, SessionsExpireAreCappedAndShortened) {
    auto s = open();
    auto first = s->authenticate("admin", kPassword, kCode, true);
    ASSERT_TRUE(first.ok());
    std::vector<owner::Tokens> all{*first};
    // Sixteen more logins, each one second after the last, make 17 sessions against a cap of 16.
    for (int i = 1; i < 17; ++i) {
        clock->advance(std::chrono::seconds(1));
        auto t = s->authenticate("admin", kPassword, "", false);
        ASSERT_TRUE(t.ok());
        all.push_back(*t);
    }
    // The 17th login evicted the session that expires first.
    EXPECT_FALSE(s->session(all[0].token).valid);
    EXPECT_TRUE(s->session(all[1].token).valid);
    EXPECT_EQ(s->saved().sessions.size(), 16u);

    auto now = s->now();
    // Setting one day through any session moves that session's expiry to now + 24 h. The check on
    // all[5] shows every other session is moved too.
    auto updated = s->configureSession(all[16].token, 1);
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated->expires, now + std::chrono::hours(24));
    EXPECT_EQ(*s->session(all[5].token).session.expires, now + std::chrono::hours(24));
    EXPECT_EQ(s->sessionDays(), 1);
    // Zero is outside the accepted 1..90 range; an open refuses 91, as the next test shows.
    EXPECT_EQ(s->configureSession(all[16].token, 0).error().message(), "choose a whole number from 1 to 90 days");
    // An unknown token gets the same generic refusal as a bad password.
    EXPECT_EQ(s->configureSession("nobody", 3).error().message(), "credentials rejected");

    // After exactly 24 h the session whose expiry is now + 24 h is no longer valid, so a session
    // ends at its expiry instant.
    clock->advance(std::chrono::hours(24));
    EXPECT_FALSE(s->session(all[16].token).valid);

    // A logout whose write fails still ends the session; so does every
    // session once a write has failed.
    clock->set(ManualClock::defaultStart());
    auto fresh = s->authenticate("admin", kPassword, "", false);
    ASSERT_TRUE(fresh.ok());
    auto other = s->authenticate("admin", kPassword, "", false);
    ASSERT_TRUE(other.ok());
    failWrites = true;
    // has_value() is true here because the failed write comes back as an error, yet the logged-out
    // session ends in memory too.
    EXPECT_TRUE(s->logout(fresh->token).has_value());
    EXPECT_FALSE(s->session(fresh->token).valid);
    // After a failed write the other session also ends, although only one was logged out.
    EXPECT_FALSE(s->session(other->token).valid);
    failWrites = false;
    // Writes work again, but logins stay refused until the store is reopened.
    EXPECT_EQ(message(s->authenticate("admin", kPassword, "", false)),
              "owner storage unavailable; restart after repair");
}

TEST_F(Store, OpenRulesAndTheServiceLock) {
    const std::string hash = lumivar::sha256Hex(kCode);
    // 64 'a' characters form a well-formed hex value for the salt, hash, session keys and CSRF
    // fields.
    const std::string hex(64, 'a');
    // Record-level faults share this message; faults inside the sessions map get the sessions
    // message.
    const std::string invalid = "owner state unavailable or invalid; use physical-card recovery";
    const std::string sessions = "owner sessions invalid; use physical-card recovery";
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    } cases[] = {
        {"not JSON", "{", invalid},
        {"schema 2", R"({"schema":2,"setupHash":")" + hash + R"("})", invalid},
        {"short setup hash", R"({"schema":1,"setupHash":"abcd"})", invalid},
        {"local claim with hash", R"({"schema":1,"localClaim":true,"setupHash":")" + hash + R"("})", invalid},
        {"attempts 6", R"({"schema":1,"setupHash":")" + hash + R"(","attempts":6})", invalid},
        {"days 91", R"({"schema":1,"setupHash":")" + hash + R"(","sessionDays":91})", invalid},
        {"claimed with hash",
         R"({"schema":1,"username":"a","salt":")" + hex + R"(","passwordHash":")" + hex + R"(","setupHash":")" + hash +
             R"("})",
         invalid},
        {"bad session key",
         R"({"schema":1,"username":"a","salt":")" + hex + R"(","passwordHash":")" + hex +
             R"(","sessions":{"xyz":{"expires":"2026-01-02T00:00:00Z","csrf":")" + hex + R"("}}})",
         sessions},
        {"session with zero expiry",
         R"({"schema":1,"username":"a","salt":")" + hex + R"(","passwordHash":")" + hex + R"(","sessions":{")" + hex +
             R"(":{"expires":"0001-01-01T00:00:00Z","csrf":")" + hex + R"("}}})",
         sessions},
        {"local claim", R"({"schema":1,"localClaim":true,"unknown":[1]})", ""},
        {"expired session dropped",
         R"({"schema":1,"username":"a","salt":")" + hex + R"(","passwordHash":")" + hex + R"(","sessions":{")" + hex +
             R"(":{"expires":"2020-01-01T00:00:00.5+02:00","csrf":")" + hex + R"("}}})",
         ""},
    };
    // Each record is written in turn and opened with default options. The last two must open: a
    // local claim with an unknown member, and a session whose expiry is in the past, read with
    // fractions and an offset, which is dropped rather than refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("owner.json"), c.json);
        EXPECT_EQ(openError(), c.error);
    }
    // While this store is open, a second open fails on the service lock; after close(), an open
    // succeeds again.
    auto first = owner::Store::open(dir.path());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(openError(), "owner service already running");
    (*first)->close();
    EXPECT_EQ(openError(), "");
}

// The key derivation runs outside the store's lock: while a login derives,
// session look-ups, logouts and other attempts go on; the attempt was counted
// and saved before the derivation began.
TEST_F(Store, LoginDerivesWithoutHoldingTheLock) {
    // entered tells the test that the blocked derivation has started, and release lets it finish.
    // The shared future lets the derivation wait on release.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Only derivations started while block is true stop. The claim at 333 runs with block false,
    // so it derives at once.
    std::atomic<bool> block{false};
    owner::StoreOptions o;
    o.clock = clock;
    o.iterations = 1000;
    o.derive = [&](std::string_view p, std::string_view salt, int n) {
        if (block) {
            entered.set_value();
            released.wait();
        }
        return lumivar::crypto::pbkdf2Sha256Hex(p, salt, n);
    };
    auto opened = owner::Store::open(dir.path(), o);
    ASSERT_TRUE(opened.ok());
    auto& s = *opened;
    auto mine = s->authenticate("admin", kPassword, kCode, true);
    ASSERT_TRUE(mine.ok());

    block = true;
    // Runs the second login on its own thread and waits until it is inside the derivation.
    auto login = std::async(std::launch::async, [&] { return s->authenticate("admin", kPassword, "", false); });
    entered.get_future().wait();
    // Cleared before the other attempts begin, so their derivations do not stop as well or set
    // entered a second time.
    block = false;
    // The blocked login's attempt was already counted and saved before its derivation began.
    EXPECT_EQ(s->saved().attempts, 1);
    auto others = std::async(std::launch::async, [&] {
        bool valid = s->session(mine->token).valid;
        bool wrong = !s->authenticate("admin", "wrong", "", false).ok();
        // While the first login is still deriving, a session look-up works and a wrong password is
        // refused and counted, bringing the saved count to 2.
        return valid && wrong && s->saved().attempts == 2;
    });
    // A look-up that waited for the derivation would never finish here.
    ASSERT_EQ(others.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(others.get());
    release.set_value();
    auto done = login.get();
    ASSERT_TRUE(done.ok()) << message(done);
    // When the blocked login finishes and succeeds, it resets the count to 0, which also clears
    // the failure counted while it was deriving.
    EXPECT_EQ(s->saved().attempts, 0);
    EXPECT_TRUE(s->session(done->token).valid);
}

TEST(OwnerRecord, TimesReadBackAndTheZeroTimeIsNone) {
    // Each text must read back to the same text: nanoseconds, whole seconds, and a fractional time
    // before 1970.
    for (const char* text : {"2026-12-15T03:53:43.123456789Z", "2026-01-01T00:00:00Z", "1969-12-31T23:59:59.5Z"}) {
        auto t = owner::parseTime(text);
        ASSERT_TRUE(t.ok()) << text;
        EXPECT_EQ(owner::formatTime(*t), text);
    }
    // The zero time parses without error but yields no time at all.
    EXPECT_FALSE(owner::parseTime("0001-01-01T00:00:00Z")->has_value());
    // The +02:00 offset is taken off: 02:00 local is 2026-01-01T00:00:00Z, which is 1767225600
    // seconds after the epoch.
    EXPECT_EQ(**owner::parseTime("2026-01-01T02:00:00+02:00"), std::chrono::seconds(1767225600));
    // Refused: a date that doesn't exist, a missing zone, a space in place of T, and text after
    // the offset.
    for (const char* bad :
         {"2026-02-30T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01 00:00:00Z", "0001-01-01T00:00:00+01:00x"})
        EXPECT_FALSE(owner::parseTime(bad).ok()) << bad;
}

}  // namespace
