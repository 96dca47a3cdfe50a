/*
 * Produces lower-case hex strings from OpenSSL's random generator and from SHA-256 digests, both
 * through hexEncode.
 */
#include "platform/random.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace lumivar {

std::string hexEncode(const unsigned char* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // Each byte becomes two characters, high nibble first: 0xa7 becomes "a7".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

Result<std::string> randomHex(size_t nBytes) {
    // RAND_bytes takes an int length, so larger requests are refused rather than truncated.
    if (nBytes > static_cast<size_t>(INT_MAX)) {
        return Error("random source: request too large");
    }
    std::vector<unsigned char> bytes(nBytes);
    // A request for zero bytes skips the generator and yields an empty string.
    if (nBytes > 0 && RAND_bytes(bytes.data(), static_cast<int>(nBytes)) != 1) {
        unsigned long code = ERR_get_error();
        char text[256] = "unknown failure";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        // Empties the rest of the thread's OpenSSL error queue so that later callers do not see
        // this failure.
        ERR_clear_error();
        return Error(std::string("random source: ") + text);
    }
    return hexEncode(bytes.data(), bytes.size());
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest with SHA-256 cannot fail short of memory exhaustion.
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return hexEncode(digest, size);
}

}  // namespace lumivar
