// The owner card: the file a boot volume carries to a device's first boot
// with its host name, TLS identity and the hash of a one-time setup code.
//
// prepareCard checks that the folder is the boot volume of an owner-enabled
// image (four regular files), takes the host name from the receipt the
// device's provisioning left on it (required for recovery, refused without
// it), makes a new card and creates "lumivar-owner.json" exclusively with
// mode 0600. Nothing on the volume changes on a refusal. A card file whose
// write, fsync or close failed is removed again, so that a later run can
// retry; an existing card file (not yet consumed by the device) stops the
// run with the system's "file exists" error.
//
// newCard touches no file: it draws the host name (when none is given) and
// the setup code from the random source, and makes a self-signed P-256
// certificate for "<host>.local" and "<host>", valid from 24 hours before
// the clock's now until five calendar years after it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace lumivar::owner {

inline constexpr const char* kCardFile = "lumivar-owner.json";
inline constexpr const char* kCardReceiptFile = "lumivar-owner-receipt.json";

struct Card {
    int schema = 1;
    std::string hostname;
    std::string setupHash;
    std::string certificate;
    std::string privateKey;
    bool recovery = false;
};

// What the owner is shown once.
struct Receipt {
    std::string hostname;
    std::string code;         // 64 lower-case hex characters
    std::string fingerprint;  // SHA-256 of the certificate's DER bytes
};

// Everything the card takes from the system, replaceable in tests.
struct CardEnvironment {
    std::shared_ptr<const Clock> clock = SystemClock::shared();
    std::function<Result<std::string>()> randomHex;  // 64 hex characters; empty: the system's source
    std::function<ssize_t(int fd, const void* data, size_t size)> write;  // empty: ::write
    std::function<int(int fd)> fsync;                                     // empty: ::fsync
    std::function<int(int fd)> close;                                     // empty: ::close
};

struct NewCardResult {
    Card card;
    Receipt receipt;
};

Result<NewCardResult> newCard(const std::string& hostname, bool recovery, const CardEnvironment& env = {});

Result<Receipt> prepareCard(const std::string& bootDirectory, bool recovery, const CardEnvironment& env = {});

// The card as written: one compact JSON object, keys in the record's order.
std::string encodeCard(const Card& card);

// The host name a receipt names; an error when the text is not a JSON object
// whose "hostname" is a string matching the host rule.
Result<std::string> receiptHostname(std::string_view text);

}  // namespace lumivar::owner
