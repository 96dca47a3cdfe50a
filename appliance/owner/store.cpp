/*
 * Keeps the owner record in "owner.json", holding an exclusive lock on "service.lock" for as long
 * as the Store lives so only one service uses the directory. open reads, parses and validates the
 * record. Live sessions are kept in memory in sessions_ and written with every save, while saved_
 * mirrors the last record written. After any failed write, failed_ stays set: authenticate refuses
 * and no session checks as valid until restart. Every member that reads or changes state takes
 * mu_. authenticate holds it only around its two bookkeeping steps, not around key derivation.
 */
#include "owner/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/crypto.hpp"
#include "platform/file_server.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace lumivar::owner {

namespace {

constexpr size_t kRecordCap = 1 << 20;
constexpr int64_t kDefaultDays = 7;

Error invalidState() { return Error("owner state unavailable or invalid; use physical-card recovery"); }
Error invalidSessions() { return Error("owner sessions invalid; use physical-card recovery"); }
Error storageFailed() { return Error("owner storage unavailable; restart after repair"); }

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool hex32(std::string_view s) {
    auto bytes = crypto::hexDecode(s);
    return bytes && bytes->size() == 32;
}

// Unclaimed records have no password fields and no sessions. They carry a 32-byte hex setup hash
// unless localClaim is set, in which case they carry none. Claimed records drop localClaim and the
// setup hash, and need a valid name, a 32-byte hex salt and hash, and each session's key and csrf
// in hex with an expiry.
Err checkRecord(const Record& r) {
    if (r.schema != 1 || r.sessionDays < 0 || r.sessionDays > 90 || r.sessions.size() > kMaxSessions ||
        r.attempts < 0 || r.attempts > kMaxAttempts) {
        return invalidState();
    }
    if (r.username.empty()) {
        if (!r.salt.empty() || !r.passwordHash.empty()) return invalidState();
        if (r.localClaim ? !r.setupHash.empty() : !hex32(r.setupHash)) return invalidState();
        if (!r.sessions.empty()) return invalidSessions();
        return {};
    }
    if (r.localClaim || !validUsername(r.username) || !r.setupHash.empty() || !hex32(r.salt) ||
        !hex32(r.passwordHash)) {
        return invalidState();
    }
    for (const auto& [key, s] : r.sessions) {
        if (!hex32(key) || !hex32(s.csrf) || !s.expires) return invalidSessions();
    }
    return {};
}

bool validPassword(std::string_view p) {
    // The limit is 256 bytes, but the minimum counts code points by skipping UTF-8 continuation
    // bytes. So "ä" counts once though it takes two bytes.
    if (p.size() > 256 || !text::validUTF8(p)) return false;
    size_t points = 0;
    for (unsigned char c : p)
        if ((c & 0xC0) != 0x80) ++points;
    return points >= 15;
}

// Deletes sessions whose expiry is not later than now.
void dropExpired(std::map<std::string, Session>& sessions, Duration now) {
    // Sessions with no expiry are dropped too, which later code that dereferences expires relies
    // on.
    std::erase_if(sessions, [&](const auto& entry) { return !entry.second.expires || *entry.second.expires <= now; });
}

}  // namespace

bool validUsername(std::string_view name) {
    // The first character must be a letter or digit; later ones may also be '_', '.' or '-'.
    if (name.empty() || name.size() > 64 || !isAlnum(name[0])) return false;
    for (char c : name)
        if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

Err atomicWrite(const std::string& path, std::string_view data) {
    files::ReplaceOutcome out = files::replaceFileAtomic(path, data, 0600, ".owner-", {});
    return out.err;
}

void setSessionCookie(http::ResponseWriter& w, std::string_view token, WallTime expiry, Duration now) {
    // Max-Age is the remaining time truncated to whole seconds and floored at 0: 90.7 s left gives
    // 90. With no expiry, Expires is the epoch and Max-Age is 0.
    Duration left = expiry ? *expiry - now : Duration::zero();
    int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    int64_t expiresUnix = expiry ? std::chrono::floor<std::chrono::seconds>(*expiry).count() : 0;
    std::string cookie = std::string(kCookieName) + "=" + std::string(token) +
                         "; Path=/; Expires=" + http::formatHTTPDate(expiresUnix) +
                         "; Max-Age=" + std::to_string(maxAge < 0 ? 0 : maxAge) + "; HttpOnly; Secure; SameSite=Strict";
    w.header().add("Set-Cookie", cookie);
}

void clearSessionCookie(http::ResponseWriter& w) {
    w.header().add("Set-Cookie", std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

Result<std::unique_ptr<Store>> Store::open(const std::string& directory, StoreOptions options) {
    std::string lockPath = files::joinPath(directory, "service.lock");
    // The non-blocking flock makes a second process fail at once with "owner service already
    // running" instead of waiting.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::fromErrno("open " + lockPath, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Error("owner service already running");
        return Error::fromErrno("lock " + lockPath, e);
    }
    auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
        ::close(fd);  // releases the lock
        return e;
    };
    // Read, parse and format failures are all reported as the same recovery message, hiding the
    // detail.
    auto text = files::readFile(files::joinPath(directory, "owner.json"), kRecordCap);
    if (!text) return fail(invalidState());
    auto record = parseRecord(*text);
    if (!record) return fail(invalidState());
    if (Err e = checkRecord(*record)) return fail(*e);
    return std::unique_ptr<Store>(new Store(directory, fd, std::move(*record), std::move(options)));
}

Store::Store(std::string directory, int lockFd, Record record, StoreOptions options)
    : directory_(std::move(directory)), lockFd_(lockFd), saved_(std::move(record)), options_(std::move(options)) {
    // Expired sessions are dropped only in memory; the file keeps them until the next save.
    sessions_ = saved_.sessions;
    dropExpired(sessions_, now());
}

Store::~Store() { close(); }

void Store::close() {
    std::lock_guard<std::mutex> l(mu_);
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

Record Store::saved() {
    std::lock_guard<std::mutex> l(mu_);
    return saved_;
}

bool Store::claimed() {
    std::lock_guard<std::mutex> l(mu_);
    return !saved_.username.empty();
}

bool Store::requiresSetupCode() {
    std::lock_guard<std::mutex> l(mu_);
    return saved_.username.empty() && !saved_.localClaim;
}

int64_t Store::sessionDays() {
    std::lock_guard<std::mutex> l(mu_);
    // A stored 0 means the default of 7 days.
    return saved_.sessionDays == 0 ? kDefaultDays : saved_.sessionDays;
}

// Callers hold mu_. The record is written with the current in-memory sessions. On failure saved_
// keeps its old value and failed_ stays set for the life of the Store.
Err Store::saveLocked(Record next) {
    next.sessions = sessions_;
    if (Err e = options_.write(files::joinPath(directory_, "owner.json"), encodeRecord(next))) {
        failed_ = true;
        return e;
    }
    saved_ = std::move(next);
    return {};
}

bool Store::validLocked(const std::string& key, Duration at) const {
    if (failed_) return false;
    auto it = sessions_.find(key);
    // The session must exist, have an expiry, and lie strictly before it.
    return it != sessions_.end() && it->second.expires && at < *it->second.expires;
}

Result<Tokens> Store::authenticate(std::string_view username, std::string_view password, std::string_view code,
                                   bool claim) {
    // First locked step: count the attempt and save the count.
    Record before;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (failed_) return storageFailed();
        if (claim && !saved_.username.empty()) return Error(std::string(kErrClaimed));
        Duration at = now();
        // During a lock-out nothing is counted or saved. Once it has passed, the counter restarts
        // from zero.
        if (saved_.retryAfter && at < *saved_.retryAfter) return Error(std::string(kErrLimited));
        Record next = saved_;
        if (next.retryAfter) {
            next.attempts = 0;
            next.retryAfter.reset();
        }
        // The attempt is counted and saved before any credential check, so a concurrent or
        // interrupted attempt still counts. The attempt that reaches kMaxAttempts saves the
        // lock-out.
        next.attempts += 1;
        if (next.attempts >= kMaxAttempts) next.retryAfter = at + kLockout;
        if (Err e = saveLocked(next)) return *e;
        before = saved_;
    }

    // Unlocked: the checks and the password key derivation.
    bool ok = false;
    std::string newSalt, newHash;
    if (claim) {
        // The setup code is checked first, and the name and password rules are combined after it.
        // A refused claim therefore fails the same way whichever part was wrong.
        ok = before.localClaim || crypto::constantTimeEqual(sha256Hex(code), before.setupHash);
        ok = validUsername(username) && validPassword(password) && ok;
        if (ok) {
            auto salt = randomHex(32);
            if (!salt) return salt.error();
            newSalt = *salt;
            auto key = derive(password, *crypto::hexDecode(newSalt));
            if (!key) return key.error();
            newHash = *key;
        }
    } else {
        // Derivation runs even when the name is wrong or the salt is not hex (an empty salt then),
        // so a wrong name costs the same time.
        std::string salt = crypto::hexDecode(before.salt).value_or(std::string());
        auto key = derive(password, salt);
        if (!key) return key.error();
        bool nameOk = !before.username.empty() && crypto::constantTimeEqual(username, before.username);
        bool keyOk = crypto::constantTimeEqual(*key, before.passwordHash);
        ok = nameOk && keyOk;
    }

    // Second locked step: apply the outcome to the record as it is now.
    std::lock_guard<std::mutex> l(mu_);
    if (failed_) return storageFailed();
    if (!ok) return Error(std::string(kErrCredentials));
    Record next = saved_;
    if (claim) {
        // Another claim may have won while this one was derived.
        if (!next.username.empty()) return Error(std::string(kErrClaimed));
        next.salt = newSalt;
        next.username = std::string(username);
        next.passwordHash = newHash;
        next.setupHash.clear();
        next.localClaim = false;
    } else if (next.salt != before.salt || next.passwordHash != before.passwordHash ||
               next.username != before.username) {
        // A password or name changed during derivation voids this login even though it matched the
        // old values.
        return Error(std::string(kErrCredentials));
    }
    next.attempts = 0;
    next.retryAfter.reset();
    // The record is saved once to clear the counter and again after the new session is added.
    // Either failing sets failed_.
    if (Err e = saveLocked(next)) return *e;
    auto tokens = createSessionLocked(now());
    if (!tokens) return tokens.error();
    if (Err e = saveLocked(saved_)) return *e;
    return tokens;
}

Result<std::string> Store::derive(std::string_view password, std::string_view salt) const {
    if (options_.derive) return options_.derive(password, salt, options_.iterations);
    return crypto::pbkdf2Sha256Hex(password, salt, options_.iterations);
}

Result<Tokens> Store::createSessionLocked(Duration at) {
    auto token = randomHex(32);
    if (!token) return token.error();
    auto csrf = randomHex(32);
    if (!csrf) return csrf.error();
    dropExpired(sessions_, at);
    // While the table is full, the session expiring soonest is evicted. Every remaining session
    // has an expiry because dropExpired ran just before.
    while (sessions_.size() >= kMaxSessions) {
        auto first = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (*it->second.expires < *first->second.expires) first = it;
        sessions_.erase(first);
    }
    int64_t days = saved_.sessionDays == 0 ? kDefaultDays : saved_.sessionDays;
    // Only the token's SHA-256 hex digest is kept; the token itself goes back to the caller for
    // the cookie.
    sessions_[sha256Hex(*token)] = Session{at + std::chrono::hours(24 * days), *csrf};
    return Tokens{*token, *csrf};
}

SessionState Store::session(std::string_view token) {
    std::string key = sha256Hex(token);
    std::lock_guard<std::mutex> l(mu_);
    SessionState out;
    auto it = sessions_.find(key);
    // The session is returned even when expired or after a failed write; only valid says whether
    // it may be used.
    if (it != sessions_.end()) out.session = it->second;
    out.valid = validLocked(key, now());
    return out;
}

Err Store::logout(std::string_view token) {
    std::string key = sha256Hex(token);
    std::lock_guard<std::mutex> l(mu_);
    // An unknown token erases nothing, yet the record is still saved.
    sessions_.erase(key);
    return saveLocked(saved_);
}

Result<Session> Store::configureSession(std::string_view token, int64_t days) {
    if (days < 1 || days > 90) return Error("choose a whole number from 1 to 90 days");
    std::string key = sha256Hex(token);
    std::lock_guard<std::mutex> l(mu_);
    Duration at = now();
    if (!validLocked(key, at)) return Error(std::string(kErrCredentials));
    Duration limit = at + std::chrono::hours(24 * days);
    dropExpired(sessions_, at);
    // Every session is capped at the new limit, and the caller's own session is set to exactly the
    // limit, which may extend it. With days=3 at time T, a session ending T+5d and the caller's
    // both become T+72h.
    for (auto& [k, s] : sessions_)
        if (*s.expires > limit) s.expires = limit;
    sessions_[key].expires = limit;
    Record next = saved_;
    next.sessionDays = days;
    if (Err e = saveLocked(next)) return *e;
    return sessions_[key];
}

}  // namespace lumivar::owner
