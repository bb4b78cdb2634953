#ifndef VMQRV_TESTS_SUPPORT_TESTCERTIFICATES_H
#define VMQRV_TESTS_SUPPORT_TESTCERTIFICATES_H

#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// A certificate and its key, as PEM files.
struct CertificateFiles {
    std::string certificate;
    std::string key;
    std::string subject;     // one line, RFC 2253 order
    std::string fingerprint; // SHA-256 of the DER form, lower-case hex
};

// Two CAs and the certificates the TLS tests need, made with OpenSSL in a directory (P-256 keys,
// so that making them takes milliseconds). The service's certificates name localhost and
// 127.0.0.1; "wrong name" names another host only; "expired" ended yesterday. Client
// certificates are issued by the client CA, the stranger's by the other CA.
struct TestCertificates {
    explicit TestCertificates(const std::string& directory);

    std::string caFile;       // issues the service's certificates and the clients'
    std::string otherCaFile;  // a CA nobody trusts
    CertificateFiles service; // localhost, 127.0.0.1
    CertificateFiles wrongName;
    CertificateFiles expired;
    CertificateFiles client;   // CN=client-a
    CertificateFiles client2;  // CN=client-b
    CertificateFiles stranger; // CN=client-a again, issued by the other CA
};

// The SHA-256 of a text in lower-case hex, as an access file's token-sha256: entry names a token.
std::string hexSha256(const std::string& text);

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
