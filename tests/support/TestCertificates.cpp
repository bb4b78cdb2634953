/*
 * Makes X.509 certificates and their keys in memory with OpenSSL and writes them out as PEM files.
 * The constructor makes the two CAs first, since their keys sign all the other certificates. For
 * each of those, issue() builds and signs, then write() stores certificate and key and records the
 * subject and fingerprint as text. Only paths and strings outlive the constructor; the OpenSSL
 * objects, CA keys included, are freed by its end. A failed check() throws std::runtime_error and
 * so ends the construction.
 */
#include "tests/support/TestCertificates.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

// Gives two digits per byte, high half first, so a leading zero stays: 0x0a becomes "0a".
std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0xf];
    }
    return text;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long day = 24 * 60 * 60;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("making test certificates: ") + what);
    }
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context gives OpenSSL the subject and issuer certificates, which values such as "hash" are
// worked out from. It has no configuration database, so a value cannot refer to a configuration
// section.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // Appends a copy (-1 means at the end), so the original is still ours to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Keeps the key beside the certificate because a CA's key is needed again to sign others.
// Move-only, as both members are unique_ptrs.
struct Issued {
    Certificate certificate{nullptr, X509_free};
    Key key{nullptr, EVP_PKEY_free};
};

// A certificate for commonName, signed by issuer (self-signed when issuer is null), valid from
// startDays to endDays from now.
Issued issue(const std::string& commonName, const Issued* issuer, bool ca,
             const std::string& altNames, long startDays, long endDays) {
    // Counts on across calls, so certificates of one CA get different serial numbers, as X.509
    // requires.
    static long serial = 1;
    Issued made;
    made.key = makeKey();
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    // Offsets in seconds from now: -1 day is -86400, so the certificate is already valid when it
    // is made.
    X509_gmtime_adj(X509_getm_notBefore(certificate), startDays * day);
    X509_gmtime_adj(X509_getm_notAfter(certificate), endDays * day);
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("VmQrv tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // When self-signed, the certificate is its own issuer. The name is copied, so the subject must
    // be complete by now.
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    if (ca) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // An empty altNames is what makes a client certificate; with names it becomes a server
        // certificate that carries them.
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_ext_key_usage,
                     altNames.empty() ? "clientAuth" : "serverAuth");
        if (!altNames.empty()) {
            addExtension(certificate, issuerCertificate, NID_subject_alt_name, altNames);
        }
    }
    // "hash" is computed from the public key, which must therefore be set already.
    addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : made.key.get();
    // Signing comes last because the signature covers all the fields above; a later change would
    // invalidate it. X509_sign returns 0 on failure.
    check(X509_sign(certificate, signer, EVP_sha256()) > 0, "X509_sign");
    return made;
}

std::string writeCertificate(const std::string& path, X509* certificate) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "open a certificate file");
    PEM_write_X509(file, certificate);
    std::fclose(file);
    return path;
}

CertificateFiles write(const std::string& directory, const std::string& name,
                       const Issued& issued) {
    CertificateFiles files;
    files.certificate = writeCertificate(directory + "/" + name + ".pem", issued.certificate.get());
    files.key = directory + "/" + name + ".key";
    std::FILE* file = std::fopen(files.key.c_str(), "wb");
    check(file != nullptr, "open a key file");
    // No cipher and no passphrase: the key is written unencrypted.
    PEM_write_PrivateKey(file, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    // The owner's alone, as the service wants its key.
    std::filesystem::permissions(files.key, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);

    BIO* text = BIO_new(BIO_s_mem());
    // RFC 2253 prints the last entry first, so O then CN reads "CN=client-a,O=VmQrv tests".
    X509_NAME_print_ex(text, X509_get_subject_name(issued.certificate.get()), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    const long size = BIO_get_mem_data(text, &data);
    files.subject.assign(data, static_cast<std::size_t>(size));
    BIO_free(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(issued.certificate.get(), EVP_sha256(), digest, &length);
    files.fingerprint = hexOf(digest, length);
    return files;
}

} // namespace

TestCertificates::TestCertificates(const std::string& directory) {
    const Issued ca = issue("VmQrv test CA", nullptr, true, "", -1, 30);
    const Issued otherCa = issue("VmQrv other CA", nullptr, true, "", -1, 30);
    caFile = writeCertificate(directory + "/ca.pem", ca.certificate.get());
    otherCaFile = writeCertificate(directory + "/other-ca.pem", otherCa.certificate.get());
    // The last entry is "IP:" followed by the IPv6 loopback address "::1".
    const std::string serviceNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    service = write(directory, "service", issue("localhost", &ca, false, serviceNames, -1, 30));
    wrongName = write(directory, "wrong-name",
                      issue("elsewhere.example", &ca, false, "DNS:elsewhere.example", -1, 30));
    // Differs from the service's certificate in its dates, from 30 days ago to one day ago, while
    // the names still match.
    expired = write(directory, "expired", issue("localhost", &ca, false, serviceNames, -30, -1));
    client = write(directory, "client-a", issue("client-a", &ca, false, "", -1, 30));
    client2 = write(directory, "client-b", issue("client-b", &ca, false, "", -1, 30));
    // Has the same subject as client, so only the issuer, key, serial number and fingerprint tell
    // them apart.
    stranger = write(directory, "stranger", issue("client-a", &otherCa, false, "", -1, 30));
}

// Hashes by length, so zero bytes inside the text count; the result has 64 digits, even for an
// empty text.
std::string hexSha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hexOf(digest, SHA256_DIGEST_LENGTH);
}

} // namespace Velmora::Net::VmQuorvane::Testing
