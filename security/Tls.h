#ifndef VMQRV_SECURITY_TLS_H
#define VMQRV_SECURITY_TLS_H

#include <memory>
#include <string>

#include <asio/ssl.hpp>

#include "security/AccessRules.h"

namespace Velmora::Net::VmQuorvane::Security {

// What the channel's side of a TLS connection uses: the CA its service's certificate must be
// signed by (the system's trusted CAs when empty) and, optionally, a certificate of its own with
// its key.
struct TlsClientFiles {
    std::string caFile;
    std::string certificateFile;
    std::string keyFile;
};

// What the service's side uses: its certificate (with the chain up to its CA) and key, and
// optionally the CA whose client certificates it requires of every connection.
struct TlsServerFiles {
    std::string certificateFile;
    std::string keyFile;
    std::string clientCaFile;
};

using TlsContext = std::shared_ptr<asio::ssl::context>;

// Contexts for TLS 1.2 or later that verify their peer. They return nullptr and say why in fault
// when a file cannot be used; encrypted keys are refused (nothing ever asks for a passphrase).
TlsContext makeClientContext(const TlsClientFiles& files, std::string& fault);
TlsContext makeServerContext(const TlsServerFiles& files, std::string& fault);
// Gives a server context made elsewhere (the metrics endpoint's HTTP server) the settings and
// files of makeServerContext. Returns an empty string, or why it cannot.
std::string configureServerContext(SSL_CTX* context, const TlsServerFiles& files);

// Makes a client connection check that the service's certificate is issued to host (a DNS name
// or an IP address) and names the host to the service. Call before the hand-shake.
std::string expectServerName(SSL* ssl, const std::string& host);

// Why a TLS hand-shake or transfer failed, in words for a last-error text or a log line. error is
// the OpenSSL error code (0 when not known); ssl the connection, whose verification result and
// the side it is on say more.
std::string describeTlsFailure(SSL* ssl, unsigned long error);

// Adds the client certificate the peer showed, if any, to its identity.
void readPeerCertificate(SSL* ssl, PeerIdentity& identity);

} // namespace Velmora::Net::VmQuorvane::Security

#endif
