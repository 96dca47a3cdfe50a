/*
 * Wraps OpenSSL for PBKDF2-HMAC-SHA-256 derivation and constant-time comparison and decodes hex;
 * derivation failures come back as Error values, never as exceptions.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "platform/random.hpp"

namespace lumivar::crypto {

Result<std::string> pbkdf2Sha256Hex(std::string_view password, std::string_view salt, int iterations) {
    // OpenSSL takes int lengths, so sizes beyond INT_MAX are refused before the casts below; fewer
    // than one iteration is refused as well.
    if (password.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX) ||
        iterations < 1) {
        return Error("password key: invalid input");
    }
    unsigned char key[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof key, key) != 1) {
        // Emptying the thread's OpenSSL error queue leaves no stale entry for a later OpenSSL call
        // to report.
        ERR_clear_error();
        return Error("password key: derivation failed");
    }
    std::string hex = hexEncode(key, sizeof key);
    // The raw key bytes are wiped from the stack once their hex text exists.
    OPENSSL_cleanse(key, sizeof key);
    return hex;
}

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high nibble comes first: "4f" gives the byte 0x4f.
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp is not called for zero length; two empty texts are simply equal.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumivar::crypto
