// Self-signed TLS server identities: a fresh ECDSA P-256 key and a
// certificate for the given names, returned as PEM texts with the SHA-256
// fingerprint of the certificate's DER encoding.
//
// The certificate is X.509 v3 with the common name as its only subject
// attribute and issuer, the DNS names in the given order as its subject
// alternative names, key usage "digital signature" (critical), extended key
// usage "server authentication" and basic constraints present and not a
// certificate authority (critical). It is signed with ECDSA over SHA-256.
// Every failure of the key, certificate or encoding steps is an error; no
// partial identity is returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace lumivar::x509 {

struct ServerCertificateRequest {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::string serialHex;  // the serial number, hexadecimal (non-negative)
    int64_t notBefore = 0;  // Unix seconds
    int64_t notAfter = 0;   // Unix seconds
};

struct ServerIdentity {
    std::string certificatePem;  // "CERTIFICATE"
    std::string privateKeyPem;   // PKCS #8, "PRIVATE KEY"
    std::string fingerprint;     // lower-case hex SHA-256 of the certificate's DER bytes
};

Result<ServerIdentity> makeSelfSignedServer(const ServerCertificateRequest& request);

// The same Unix time moved by whole calendar years in UTC (29 February
// becomes 1 March in a year without it).
int64_t addCalendarYears(int64_t unixSeconds, int years);

}  // namespace lumivar::x509
