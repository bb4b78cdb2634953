#ifndef VMQRV_SECURITY_TLSLINK_H
#define VMQRV_SECURITY_TLSLINK_H

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "security/Tls.h"

namespace Velmora::Net::VmQuorvane::Security {

// TLS on a connected socket that the caller owns and waits on. Every call does what it can without
// blocking (but a read asked to wait, below); when it cannot go on it fails with
// asio::error::would_block, and
// wantsWrite() tells whether to wait for the socket to become writable (else readable). The
// caller's own waiting (poll, an event loop) stays as it is for plain sockets.
//
// Other failures are asio::error::eof (the peer closed) or an error of OpenSSL's category, whose
// words failure() gives. Decrypted bytes may wait inside the link: after a read, wait for the
// socket only once a read has failed with would_block (or hasPending() is false).
//
// The records that one call seals (those of a write, a hand-shake flight, an alert) are gathered
// and go out in one send. A write reports its bytes taken only once their records are sent
// whole: one that would block is called again with the same bytes at the front, as OpenSSL asks.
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
    // With wait, on a blocking socket, the first receive waits for bytes in the system call,
    // within the socket's receive timeout (would_block once that passed): an answer costs one
    // receive and one pass through OpenSSL where it would cost a receive that would block, a
    // wait and a receive. Every other receive and every send asks not to wait.
    std::size_t readSome(void* data, std::size_t size, std::error_code& error, bool wait = false);
    // Writes from the front of the buffers, up to 64 KiB per call (the buffers gathered first when
    // more than one holds bytes).
    std::size_t writeSome(const asio::const_buffer* buffers, std::size_t count,
                          std::error_code& error);
    std::size_t writeSome(const std::vector<asio::const_buffer>& buffers, std::error_code& error) {
        return writeSome(buffers.data(), buffers.size(), error);
    }
    std::size_t writeSome(const void* data, std::size_t size, std::error_code& error);

    bool wantsWrite() const { return wantsWrite_; }
    bool hasPending() const;
    // Why the last call failed, for a text or a log line.
    const std::string& failure() const { return failure_; }
    // The client certificate the peer showed, if any (server side, after the hand-shake).
    void readPeer(PeerIdentity& identity) const;

private:
    static int bioWrite(BIO* bio, const char* data, int size);
    static int bioRead(BIO* bio, char* data, int size);
    std::error_code outcome(int result);
    // Sends the gathered records that the socket takes: would_block while some are left.
    std::error_code flush();
    std::error_code settle(std::error_code error);
    bool finishEarlierWrite(std::size_t size, std::size_t& taken, std::error_code& error);
    // The write itself, once no earlier write's records wait.
    std::size_t seal(const void* data, std::size_t size, std::error_code& error);
    std::size_t unsent() const { return outbox_.size() - outboxSent_; }

    TlsContext context_;
    int socket_;
    SSL* ssl_;
    bool unusable_ = false; // the host name could not be set: every hand-shake fails
    bool wantsWrite_ = false;
    bool waitInRead_ = false; // the next receive may wait in the call
    std::string failure_;
    // Sealed records that a call left unsent: [outboxSent_, end) of outbox_.
    std::vector<char> outbox_;
    std::size_t outboxSent_ = 0;
    // Bytes a write took whose records still wait in the outbox: reported once they are sent.
    std::size_t committed_ = 0;
    // How the connection ended or failed after the bytes of the last read.
    std::error_code laterFailure_;
};

} // namespace Velmora::Net::VmQuorvane::Security

#endif
