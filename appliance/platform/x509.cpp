/*
 * Generates a self-signed TLS server identity with OpenSSL. makeSelfSignedServer creates a P-256
 * key, buildCertificate fills in and signs a version 3 certificate from the request, and encode
 * turns the certificate and key into PEM text plus a SHA-256 fingerprint of the DER certificate.
 * Each OpenSSL object is held by a unique_ptr with its matching free function, so early returns
 * release it. Failures become Error values through sslError, which names the step and the oldest
 * queued OpenSSL error.
 */
#include "platform/x509.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "platform/random.hpp"

namespace lumivar::x509 {
namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Error sslError(const char* step) {
    // Takes the oldest queued error and drops the rest, so a later failure does not report a stale
    // one.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message = std::string("certificate: ") + step;
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += std::string(": ") + text;
    }
    return Error(message);
}

Result<std::string> bioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into the string before the BIO is
    // freed.
    long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || data == nullptr) return sslError("reading PEM");
    return std::string(data, static_cast<size_t>(size));
}

Err setSerial(X509* cert, const std::string& hex) {
    BIGNUM* raw = nullptr;
    // BN_hex2bn returns how many hex digits it read, and requiring all of hex rejects trailing
    // junk: "1A2G" reads 3 of 4 and fails. raw may already be allocated at this point, which is
    // why it is freed.
    if (hex.empty() || BN_hex2bn(&raw, hex.c_str()) != static_cast<int>(hex.size())) {
        BN_free(raw);
        return Error("certificate: invalid serial number");
    }
    BnPtr bn(raw);
    ASN1_INTEGER* serial = X509_get_serialNumber(cert);
    if (BN_to_ASN1_INTEGER(bn.get(), serial) == nullptr) return sslError("setting the serial number");
    return {};
}

Err setNames(X509* cert, const std::string& commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1)
        return sslError("setting the common name");
    // Setting the issuer to the subject name makes the certificate self-signed.
    if (X509_set_issuer_name(cert, name) != 1) return sslError("setting the issuer");
    return {};
}

Err addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslError("adding an extension");
    return {};
}

Err addExtensions(X509* cert, const std::vector<std::string>& dnsNames) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate acts as both issuer and subject for extension values, and no configuration
    // database backs them.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string san;
    // Builds "DNS:a,DNS:b" from the names in order; an empty list is refused before any extension
    // is added.
    for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    if (san.empty()) return Error("certificate: no DNS names");
    if (Err e = addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature")) return e;
    if (Err e = addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth")) return e;
    if (Err e = addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE")) return e;
    return addExtension(cert, &ctx, NID_subject_alt_name, san);
}

Result<CertPtr> buildCertificate(const ServerCertificateRequest& req, EVP_PKEY* key) {
    CertPtr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslError("creating the certificate");
    if (Err e = setSerial(cert.get(), req.serialHex)) return *e;
    // Times are Unix seconds; ASN1_TIME_set returns null when it fails.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(req.notBefore)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(req.notAfter)))
        return sslError("setting the validity");
    if (Err e = setNames(cert.get(), req.commonName)) return *e;
    if (X509_set_pubkey(cert.get(), key) != 1) return sslError("setting the public key");
    if (Err e = addExtensions(cert.get(), req.dnsNames)) return *e;
    // Signing comes last because the signature covers every field set before it.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return sslError("signing");
    return cert;
}

Result<ServerIdentity> encode(X509* cert, EVP_PKEY* key) {
    ServerIdentity id;
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // The private key is written unencrypted, with no cipher and no passphrase.
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return sslError("writing PEM");
    auto certPem = bioText(certBio.get());
    auto keyPem = bioText(keyBio.get());
    if (!certPem) return certPem.error();
    if (!keyPem) return keyPem.error();
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the output buffer, which is released with
    // OPENSSL_free below.
    int derSize = i2d_X509(cert, &der);
    if (derSize <= 0) return sslError("encoding DER");
    // The fingerprint hashes the DER bytes, not the PEM text.
    id.fingerprint = sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(derSize)));
    OPENSSL_free(der);
    id.certificatePem = std::move(*certPem);
    id.privateKeyPem = std::move(*keyPem);
    return id;
}

}  // namespace

Result<ServerIdentity> makeSelfSignedServer(const ServerCertificateRequest& request) {
    // The key is freed when this function returns, after encode has written it out as PEM.
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return sslError("generating the P-256 key");
    auto cert = buildCertificate(request, key.get());
    if (!cert) return cert.error();
    return encode(cert->get(), key.get());
}

// Does calendar arithmetic in UTC: only the year field changes and timegm normalises the rest, so
// a leap day moved into a common year becomes the first of March. The time of day is kept.
int64_t addCalendarYears(int64_t unixSeconds, int years) {
    time_t t = static_cast<time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    tm.tm_year += years;
    return static_cast<int64_t>(timegm(&tm));
}

}  // namespace lumivar::x509
