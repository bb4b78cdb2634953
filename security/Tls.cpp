#include "security/Tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "security/Digest.h"
#include "security/FileDescriptor.h"
#include "security/FileMode.h"

namespace Velmora::Net::VmQuorvane::Security {

namespace {

// The reason of the oldest error OpenSSL queued, and the queue emptied.
std::string openSslReason() {
    // The code is taken before the queue is emptied, so that errors left behind it cannot be
    // reported as the reason of a later, unrelated failure.
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : "unknown failure";
}

// Empty when the file can be opened for reading; else why not.
std::string unreadable(const std::string& what, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "cannot read the " + what + " " + path + ": " + std::strerror(errno);
    }
    std::fclose(file);
    return {};
}

// Nothing ever asks for a passphrase (OpenSSL would ask on the terminal): an encrypted key fails.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

// The slot in which a connection carries the mark that a client certificate was requested. It is
// allocated once per process, on first use, and reads as null on a connection that was never
// marked.
int certificateRequestedIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Called when the service asks for a client certificate and this side has none: remembers it, so
// that the failure that follows can say so.
int noClientCertificate(SSL* ssl, X509**, EVP_PKEY**) {
    // Only null or not null matters to the reader of the slot; the connection's own pointer is
    // simply a value that is not null. Returning 0 lets the hand-shake go on without a
    // certificate.
    SSL_set_ex_data(ssl, certificateRequestedIndex(), ssl);
    return 0;
}

// Why the service may not trust its key file, as a careful server judges it: it must belong to
// the service's user or to root, and be readable by its owner alone, or, owned by root, by its
// group too (0640: root keeps the key, the service's group reads it). Empty when it may.
std::string looseKeyFile(const struct stat& status, const std::string& keyFile) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        return "the key file " + keyFile + " belongs to another user (" +
               std::to_string(status.st_uid) + "); it must belong to the service's user or root";
    }
    const mode_t allowed = status.st_uid == 0 ? 0640 : 0600;
    if ((status.st_mode & 0777 & ~allowed) != 0) {
        const std::string mode = modeText(status.st_mode);
        return "the key file " + keyFile + " may be read or changed by others (mode " + mode +
               "); allow its owner alone (chmod 600), or, owned by root, its group to read it "
               "(chmod 640)";
    }
    return {};
}

// The key of a PEM file, read whole (its mode checked first on the service's side) and parsed
// from memory: the bytes read are cleansed at once, so that no copy of the key is left behind
// in a freed buffer. nullptr, with the reason in fault, when it cannot be used.
EVP_PKEY* readKey(const std::string& keyFile, bool service, std::string& fault) {
    const FileDescriptor file(::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
        fault = "cannot read the key file " + keyFile + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        fault = "the key file " + keyFile + " is not a regular file";
        return nullptr;
    }
    if (service) {
        if (fault = looseKeyFile(status, keyFile); !fault.empty()) {
            return nullptr;
        }
    }
    constexpr std::size_t largestKey = std::size_t{1} << 20;
    if (status.st_size > static_cast<off_t>(largestKey)) {
        fault = "the key file " + keyFile + " is larger than a key";
        return nullptr;
    }
    std::vector<char> text(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(filled));
    EVP_PKEY* key = memory != nullptr
                        ? PEM_read_bio_PrivateKey(memory, nullptr, noPassphrase, nullptr)
                        : nullptr;
    BIO_free(memory);
    cleanse(text.data(), text.size());
    if (key == nullptr) {
        // The key's contents never go into the text, only OpenSSL's reason.
        fault = "cannot use the key file " + keyFile +
                " (an encrypted key is not supported): " + openSslReason();
    }
    return key;
}

std::string loadOwnCertificate(SSL_CTX* context, const std::string& certificateFile,
                               const std::string& keyFile, bool service) {
    if (std::string fault = unreadable("certificate file", certificateFile); !fault.empty()) {
        return fault;
    }
    std::string fault;
    EVP_PKEY* key = readKey(keyFile, service, fault);
    if (key == nullptr) {
        return fault;
    }
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
        EVP_PKEY_free(key);
        return "cannot use the certificate file " + certificateFile + ": " + openSslReason();
    }
    const int used = SSL_CTX_use_PrivateKey(context, key);
    EVP_PKEY_free(key); // the context holds its own reference
    if (used != 1 || SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        return "the key file " + keyFile + " does not hold the key of the certificate " +
               certificateFile;
    }
    return {};
}

std::string loadCa(SSL_CTX* context, const std::string& caFile) {
    if (std::string fault = unreadable("CA file", caFile); !fault.empty()) {
        return fault;
    }
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
        return "cannot use the CA file " + caFile + ": " + openSslReason();
    }
    return {};
}

// The suites both sides offer, in their order of preference: AES-128-GCM first, a standard suite
// with ample margin, and faster than AES-256-GCM on large records (10 rounds per block against
// 14). TLS 1.2 keeps to forward-secret AEAD suites.
constexpr const char* tls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* tls12Suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The settings of both sides; the reason when they cannot be made.
std::string configureCommon(SSL_CTX* native) {
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_ciphersuites(native, tls13Suites) != 1 ||
        SSL_CTX_set_cipher_list(native, tls12Suites) != 1) {
        return "cannot set the TLS cipher suites: " + openSslReason();
    }
    SSL_CTX_set_default_passwd_cb(native, noPassphrase);
    // No session is ever resumed, on TLS 1.2 or 1.3: no tickets (whose key would outlive a
    // connection's secrets) and no session cache on either side. A client that offers a ticket
    // or a session ID gets a full hand-shake.
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(native, 0);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    return {};
}

bool isOneOf(int reason, std::initializer_list<int> reasons) {
    for (const int candidate : reasons) {
        if (reason == candidate) {
            return true;
        }
    }
    return false;
}

} // namespace

TlsContext makeClientContext(const TlsClientFiles& files, std::string& fault) {
    ERR_clear_error();
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (fault = configureCommon(native); !fault.empty()) {
        return nullptr;
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    if (files.caFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(native) != 1) {
            fault = "cannot use the system's trusted CAs: " + openSslReason();
            return nullptr;
        }
    } else if (fault = loadCa(native, files.caFile); !fault.empty()) {
        return nullptr;
    }
    if (files.certificateFile.empty() != files.keyFile.empty()) {
        fault = "a client certificate needs both its certificate file and its key file";
        return nullptr;
    }
    if (!files.certificateFile.empty()) {
        fault = loadOwnCertificate(native, files.certificateFile, files.keyFile, false);
        if (!fault.empty()) {
            return nullptr;
        }
    } else {
        SSL_CTX_set_client_cert_cb(native, noClientCertificate);
    }
    return context;
}

std::string configureServerContext(SSL_CTX* native, const TlsServerFiles& files) {
    ERR_clear_error();
    if (std::string fault = configureCommon(native); !fault.empty()) {
        return fault;
    }
    // The service's order decides, whatever order a client offers.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Without a session ID context OpenSSL fails a hand-shake that offers a session on a
    // listener that verifies client certificates, instead of starting afresh.
    static constexpr unsigned char sessionContext[] = "quorvane-service";
    SSL_CTX_set_session_id_context(native, sessionContext, sizeof sessionContext - 1);
    if (std::string fault = loadOwnCertificate(native, files.certificateFile, files.keyFile, true);
        !fault.empty()) {
        return fault;
    }
    if (!files.clientCaFile.empty()) {
        if (std::string fault = loadCa(native, files.clientCaFile); !fault.empty()) {
            return fault;
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCaFile.c_str());
        if (names == nullptr) {
            return "the CA file " + files.clientCaFile +
                   " holds no certificate: " + openSslReason();
        }
        SSL_CTX_set_client_CA_list(native, names);
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return {};
}

TlsContext makeServerContext(const TlsServerFiles& files, std::string& fault) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    fault = configureServerContext(context->native_handle(), files);
    return fault.empty() ? context : nullptr;
}

std::string expectServerName(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    // An IP address is checked against the certificate's IP addresses, a name against its names.
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1) {
        return {};
    }
    // A name that is not an address may have queued an error, which must not pass for the reason
    // of a failure below.
    ERR_clear_error();
    // A wildcard must stand for a whole label: *.example can match, w*.example cannot.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl, const_cast<char*>(host.c_str())) != 1) {
        return "cannot ask for the host name " + host + ": " + openSslReason();
    }
    return {};
}

// Goes from the most specific cause to the most general, and the first match wins. With error 0
// and nothing else known, the text ends as "TLS failure: unknown failure".
std::string describeTlsFailure(SSL* ssl, unsigned long error) {
    const bool server = SSL_is_server(ssl) == 1;
    const long verified = SSL_get_verify_result(ssl);
    // This side's own verdict on the peer's certificate comes first, as it names the exact fault,
    // such as an expired certificate, where the error code only says that verification failed.
    if (verified != X509_V_OK) {
        return std::string(server ? "the client certificate" : "the service's certificate") +
               " was not accepted: " + X509_verify_cert_error_string(verified);
    }
    const int reason = ERR_GET_REASON(error);
    const char* reasonText = error != 0 ? ERR_reason_error_string(error) : nullptr;
    const std::string detail = reasonText != nullptr ? reasonText : "unknown failure";
    // Plain text read as a TLS record header gives a nonsensical version or length, hence these
    // reasons.
    if (isOneOf(reason, {SSL_R_WRONG_VERSION_NUMBER, SSL_R_HTTP_REQUEST, SSL_R_HTTPS_PROXY_REQUEST,
                         SSL_R_PACKET_LENGTH_TOO_LONG, SSL_R_UNKNOWN_PROTOCOL})) {
        return std::string("the peer does not speak TLS (") +
               (server ? "a plain tcp: client?" : "a plain tcp: listener?") + "): " + detail;
    }
    // TLS 1.3 has an alert of its own for a missing certificate; with others, the mark from
    // noClientCertificate tells. Tested before the alerts below, which would speak of a refused
    // client certificate although none was sent.
    if (!server && (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
                    SSL_get_ex_data(ssl, certificateRequestedIndex()) != nullptr)) {
        return "the service requires a client certificate and none was given";
    }
    if (server && reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        return "the client gave no certificate, and one is required";
    }
    // These alerts come from the peer, so they are about the certificate this side showed, the
    // reverse of the verification result above.
    if (isOneOf(reason,
                {SSL_R_TLSV1_ALERT_UNKNOWN_CA, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE,
                 SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED,
                 SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE, SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN,
                 SSL_R_TLSV1_ALERT_ACCESS_DENIED})) {
        return std::string(server ? "the client did not accept the service's certificate: "
                                  : "the service did not accept the client certificate: ") +
               detail;
    }
    if (isOneOf(reason, {SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,
                         SSL_R_NO_PROTOCOLS_AVAILABLE})) {
        return "no TLS version that both sides accept (TLS 1.2 or later): " + detail;
    }
    return "TLS failure: " + detail;
}

void readPeerCertificate(SSL* ssl, PeerIdentity& identity) {
    // Returns a reference of its own, which X509_free gives back at the end; null when the peer
    // showed no certificate, and identity then stays as it was.
    X509* certificate = SSL_get_peer_certificate(ssl);
    if (certificate == nullptr) {
        return;
    }
    BIO* text = BIO_new(BIO_s_mem());
    if (text != nullptr &&
        X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(text, &data);
        // data points into the BIO's memory, so the subject is copied before the BIO is freed.
        identity.certificateSubject = std::string(data, static_cast<std::size_t>(size));
    }
    BIO_free(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) == 1) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string fingerprint;
        for (unsigned int i = 0; i < size; ++i) {
            // High half first: the byte 0xa3 becomes "a3", and the 32 bytes of a SHA-256 become 64
            // lower-case digits without separators.
            fingerprint += hex[digest[i] >> 4];
            fingerprint += hex[digest[i] & 0xf];
        }
        identity.certificateFingerprint = std::move(fingerprint);
    }
    X509_free(certificate);
}

} // namespace Velmora::Net::VmQuorvane::Security
