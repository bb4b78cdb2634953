#ifndef VMQRV_SECURITY_TLSLINK_H
#define VMQRV_SECURITY_TLSLINK_H

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "security/Tls.h"

namespace Velmora::Net::VmQuorvane::Security {

// TLS on a connected, non-blocking socket that the caller owns and waits on. Every call does what
// it can without blocking; when it cannot go on it fails with asio::error::would_block, and
// wantsWrite() tells whether to wait for the socket to become writable (else readable). The
// caller's own waiting (poll, an event loop) stays as it is for plain sockets.
//
// Other failures are asio::error::eof (the peer closed) or an error of OpenSSL's category, whose
// words failure() gives. Decrypted bytes may wait inside the link: after a read, wait for the
// socket only once a read has failed with would_block (or hasPending() is false).
class TlsLink {
public:
    enum class Side { client, server };

    // The link of one connection; a client names the host its service's certificate must name.
    TlsLink(TlsContext context, int socket, Side side, const std::string& host = "");
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Advances the hand-shake; succeeds once it is done.
    std::error_code handshake();
    std::size_t readSome(void* data, std::size_t size, std::error_code& error);
    // Writes from the front of the buffers, gathered into records of up to 64 KiB per call.
    std::size_t writeSome(const std::vector<asio::const_buffer>& buffers, std::error_code& error);
    std::size_t writeSome(const void* data, std::size_t size, std::error_code& error);

    bool wantsWrite() const { return wantsWrite_; }
    bool hasPending() const;
    // Why the last call failed, for a text or a log line.
    const std::string& failure() const { return failure_; }
    // The client certificate the peer showed, if any (server side, after the hand-shake).
    void readPeer(PeerIdentity& identity) const;

private:
    std::error_code outcome(int result);

    TlsContext context_;
    SSL* ssl_;
    bool unusable_ = false; // the host name could not be set: every hand-shake fails
    bool wantsWrite_ = false;
    std::string failure_;
    std::vector<unsigned char> gathered_;
};

} // namespace Velmora::Net::VmQuorvane::Security

#endif
