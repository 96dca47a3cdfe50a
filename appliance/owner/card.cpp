/*
 * Prepares a device's owner card on a mounted boot volume. prepareCard checks the image files,
 * takes any existing host name from the receipt, calls newCard to draw random values and make a
 * self-signed certificate, and only then creates the card file. CardEnvironment supplies the
 * clock, randomness and the write, fsync and close calls. Nothing is written before the final
 * create, so every earlier refusal leaves the volume unchanged.
 */
#include "owner/card.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "owner/host_name.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/random.hpp"
#include "platform/x509.hpp"

namespace lumivar::owner {
namespace {

// checkBootVolume requires each of these names to be a regular file in the chosen folder.
constexpr const char* kImageFiles[] = {"config.txt", "cmdline.txt", "kernel8.img", "lumivar-owner-image"};
// The receipt is read with a 64 KiB cap.
constexpr size_t kReceiptCap = 64 * 1024;

Result<std::string> drawHex(const CardEnvironment& env) {
    if (env.randomHex) return env.randomHex();
    return randomHex(32);
}

Err checkBootVolume(const std::string& boot) {
    for (const char* name : kImageFiles) {
        auto kind = files::fileKind(files::joinPath(boot, name));
        if (!kind || *kind != files::FileKind::Regular)
            return Error("choose the mounted boot volume of an owner-enabled Lumivar image");
    }
    return {};
}

// The host name to keep: empty for a fresh card.
Result<std::string> existingHostname(const std::string& boot, bool recovery) {
    // A missing receipt (ENOENT) means a fresh card unless recovery was asked for, and other read
    // errors are returned as they are. A present receipt must name a valid host and is refused
    // without recovery.
    auto text = files::readFile(files::joinPath(boot, kCardReceiptFile), kReceiptCap);
    if (!text) {
        if (text.error().sysErrno() != ENOENT) return text.error();
        if (recovery) return Error("recovery requires this card\u2019s existing owner receipt; no changes written");
        return std::string();
    }
    auto name = receiptHostname(*text);
    if (!name) return name.error();
    if (!recovery) return Error("card was already prepared; use explicit recovery to replace owner access");
    return name;
}

Err writeAll(int fd, std::string_view bytes, const CardEnvironment& env) {
    // Repeats until every byte is written, covering short writes, and retries after EINTR. A
    // zero-byte write is treated as EIO so the loop cannot spin forever.
    while (!bytes.empty()) {
        ssize_t n = env.write ? env.write(fd, bytes.data(), bytes.size()) : ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::fromErrno("write", n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Create, write, fsync, close; the first failure wins. A file this call
// created but could not complete is removed, so a later run can retry.
Err createCardFile(const std::string& path, std::string_view bytes, const CardEnvironment& env) {
    // O_EXCL makes an existing card file fail instead of being overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error::fromErrno("open " + path, errno);
    Err err = writeAll(fd, bytes, env);
    // fsync runs only after a full write. close is always attempted so the descriptor is released,
    // but only the first error is kept.
    if (!err && (env.fsync ? env.fsync(fd) : ::fsync(fd)) != 0) err = Error::fromErrno("fsync " + path, errno);
    int closed = env.close ? env.close(fd) : ::close(fd);
    if (!err && closed != 0) err = Error::fromErrno("close " + path, errno);
    if (err) ::unlink(path.c_str());
    return err;
}

x509::ServerCertificateRequest certificateRequest(const std::string& hostname, std::string serialHex,
                                                  const CardEnvironment& env) {
    // Uses wall-clock seconds. notBefore sits one day earlier, and notAfter is five calendar years
    // later.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().wall).count();
    x509::ServerCertificateRequest req;
    req.commonName = hostname + ".local";
    req.dnsNames = {hostname + ".local", hostname};
    req.serialHex = std::move(serialHex);
    req.notBefore = now - 24 * 3600;
    req.notAfter = x509::addCalendarYears(now, 5);
    return req;
}

}  // namespace

std::string encodeCard(const Card& card) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("schema").integer(card.schema);
    w.key("hostname").string(card.hostname);
    w.key("setupHash").string(card.setupHash);
    w.key("certificate").string(card.certificate);
    w.key("privateKey").string(card.privateKey);
    w.key("recovery").boolean(card.recovery);
    w.endObject();
    return out;
}

// Every failure, whether unparsable text, a non-object, a non-string host name or a name failing
// matchesHostPattern, returns the same error.
Result<std::string> receiptHostname(std::string_view text) {
    const Error invalid("invalid existing card identity");
    auto doc = json::parse(text);
    if (!doc) return invalid;
    json::Value name = doc->root().field("hostname");
    if (!doc->root().isObject() || !name.isString()) return invalid;
    std::string hostname = name.str();
    if (!matchesHostPattern(hostname)) return invalid;
    return hostname;
}

Result<NewCardResult> newCard(const std::string& hostname, bool recovery, const CardEnvironment& env) {
    NewCardResult out;
    auto first = drawHex(env);
    if (!first) return first.error();
    // A fresh host name uses the first six hex characters of the first draw; for example, a draw
    // starting "a1b2c3" gives "lumivar-a1b2c3".
    out.card.hostname = hostname.empty() ? "lumivar-" + first->substr(0, 6) : hostname;
    auto code = drawHex(env);
    if (!code) return code.error();
    // 16 random bytes: a serial number uniform in 0 .. 2^128 - 1.
    auto serial = drawHex(env);
    if (!serial) return serial.error();
    // Taking the first 32 hex characters yields 16 bytes of serial.
    auto identity = x509::makeSelfSignedServer(certificateRequest(out.card.hostname, serial->substr(0, 32), env));
    if (!identity) return identity.error();
    // The card stores only the SHA-256 of the setup code, and the plain code leaves only in the
    // receipt.
    out.card.setupHash = sha256Hex(*code);
    out.card.certificate = identity->certificatePem;
    out.card.privateKey = identity->privateKeyPem;
    out.card.recovery = recovery;
    out.receipt = Receipt{out.card.hostname, *code, identity->fingerprint};
    return out;
}

// Steps run in the order volume check, host name, new card, file creation, so any refusal before
// the last step writes nothing.
Result<Receipt> prepareCard(const std::string& bootDirectory, bool recovery, const CardEnvironment& env) {
    if (Err e = checkBootVolume(bootDirectory)) return *e;
    auto hostname = existingHostname(bootDirectory, recovery);
    if (!hostname) return hostname.error();
    auto made = newCard(*hostname, recovery, env);
    if (!made) return made.error();
    if (Err e = createCardFile(files::joinPath(bootDirectory, kCardFile), encodeCard(made->card), env)) return *e;
    return made->receipt;
}

}  // namespace lumivar::owner
