// The owner credential store: the one administrator account of the device,
// kept in "owner.json" of the owner state directory, which provisioning
// outside this program creates; the store never creates it.
//
// - open takes an exclusive advisory lock on "service.lock" (a second store
//   on the directory is refused) and accepts only a record that keeps every
//   rule of a claimed or an unclaimed device.
// - authenticate claims an unclaimed device (with the one-time setup code,
//   unless the device allows a local claim) or logs in, and issues a session
//   token with its CSRF token. Every attempt is counted and saved before the
//   credentials are looked at; the attempt that brings the count to five
//   locks claims and logins device-wide for 300 s, across restarts. A success
//   clears the count.
// - Sessions live at most sessionDays (7 by default); at most 16 are kept,
//   the one expiring first giving way to a new one.
// - A failed write of the record disables authentication and every session
//   until the process restarts (nothing is trusted that may not be on disk).
//
// One mutex guards the record, and every operation holds it for its file
// writes, but never for the 600000-iteration password key derivation: a
// login runs that between two locked steps, so session look-ups of other
// requests do not wait for it. Times come from the injected clock (its wall
// reading, as the record carries wall-clock times).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "owner/record.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace lumivar::owner {

inline constexpr std::string_view kErrClaimed = "device already claimed";
inline constexpr std::string_view kErrLimited = "too many attempts; wait five minutes";
inline constexpr std::string_view kErrCredentials = "credentials rejected";
inline constexpr std::string_view kCookieName = "__Host-lumivar-owner";
inline constexpr int kPasswordIterations = 600000;
inline constexpr size_t kMaxSessions = 16;
inline constexpr int kMaxAttempts = 5;
inline constexpr Duration kLockout = std::chrono::seconds(300);

bool validUsername(std::string_view name);

// Writes data to path atomically: a temporary ".owner-" file in the same
// folder (mode 0600), fsync, rename, fsync of the folder.
[[nodiscard]] Err atomicWrite(const std::string& path, std::string_view data);

// Adds the session cookie for token, expiring at expiry.
void setSessionCookie(http::ResponseWriter& w, std::string_view token, WallTime expiry, Duration now);
// Adds the header that deletes the session cookie.
void clearSessionCookie(http::ResponseWriter& w);

struct StoreOptions {
    std::shared_ptr<const Clock> clock = SystemClock::shared();
    // How the record reaches the disk; tests replace it to make writes fail.
    std::function<Err(const std::string& path, std::string_view data)> write = atomicWrite;
    int iterations = kPasswordIterations;
    // The password key derivation (password, raw salt, iterations) -> hex.
    std::function<Result<std::string>(std::string_view, std::string_view, int)> derive;
};

struct Tokens {
    std::string token;
    std::string csrf;
};

struct SessionState {
    Session session;
    bool valid = false;
};

class Store {
public:
    [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::string& directory, StoreOptions options = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Releases the advisory lock; the store answers nothing useful after it.
    void close();

    bool claimed();
    bool requiresSetupCode();
    [[nodiscard]] Result<Tokens> authenticate(std::string_view username, std::string_view password,
                                              std::string_view code, bool claim);
    SessionState session(std::string_view token);
    [[nodiscard]] Err logout(std::string_view token);
    int64_t sessionDays();
    [[nodiscard]] Result<Session> configureSession(std::string_view token, int64_t days);

    Duration now() const { return options_.clock->now().wall; }
    // The record as last written successfully.
    Record saved();

private:
    Store(std::string directory, int lockFd, Record record, StoreOptions options);
    [[nodiscard]] Err saveLocked(Record next);
    bool validLocked(const std::string& key, Duration now) const;
    [[nodiscard]] Result<Tokens> createSessionLocked(Duration now);
    [[nodiscard]] Result<std::string> derive(std::string_view password, std::string_view salt) const;

    std::mutex mu_;
    std::string directory_;
    int lockFd_ = -1;
    Record saved_;
    bool failed_ = false;
    std::map<std::string, Session> sessions_;
    StoreOptions options_;
};

}  // namespace lumivar::owner
