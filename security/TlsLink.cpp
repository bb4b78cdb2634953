#include "security/TlsLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Velmora::Net::VmQuorvane::Security {

namespace {

// Records gathered into one write, and read ahead in one receive: a request or answer of many
// records costs a system call per 64 KiB rather than two per record.
constexpr std::size_t gatherBytes = std::size_t{64} << 10;

int socketOf(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

// Writes with MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the application
// that holds the channel (OpenSSL's own socket BIO writes with write()).
int sendNoSignal(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(socketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

int receive(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(socketOf(bio), data, static_cast<std::size_t>(size), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(got);
}

long control(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The BIO of a connected socket that the link does not own.
BIO* socketBio(int socket) {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vmqrv socket");
        BIO_meth_set_write(made, sendNoSignal);
        BIO_meth_set_read(made, receive);
        BIO_meth_set_ctrl(made, control);
        return made;
    }();
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        throw std::bad_alloc();
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the BIO keeps its socket in its one pointer
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
    BIO_set_init(bio, 1);
    return bio;
}

} // namespace

TlsLink::TlsLink(TlsContext context, int socket, Side side, const std::string& host)
    : context_(std::move(context)), ssl_(SSL_new(context_->native_handle())) {
    if (ssl_ == nullptr) {
        throw std::bad_alloc();
    }
    BIO* bio = socketBio(socket);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                           SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, gatherBytes);
    if (side == Side::client) {
        SSL_set_connect_state(ssl_);
        failure_ = expectServerName(ssl_, host);
        unusable_ = !failure_.empty();
    } else {
        SSL_set_accept_state(ssl_);
    }
}

TlsLink::~TlsLink() {
    SSL_free(ssl_);
}

std::error_code TlsLink::outcome(int result) {
    wantsWrite_ = false;
    const int kind = SSL_get_error(ssl_, result);
    switch (kind) {
    case SSL_ERROR_NONE:
        return {};
    case SSL_ERROR_WANT_READ:
        return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
        wantsWrite_ = true;
        return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
        const int system = errno;
        ERR_clear_error();
        if (system == 0) {
            return asio::error::eof;
        }
        return std::error_code(system, asio::error::get_system_category());
    }
    default:
        break;
    }
    const unsigned long error = ERR_peek_error();
    ERR_clear_error();
    if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::error::eof;
    }
    failure_ = describeTlsFailure(ssl_, error);
    return std::error_code(static_cast<int>(error != 0 ? error : 1),
                           asio::error::get_ssl_category());
}

std::error_code TlsLink::handshake() {
    wantsWrite_ = false;
    ERR_clear_error();
    if (unusable_) {
        return std::error_code(1, asio::error::get_ssl_category());
    }
    errno = 0;
    return outcome(SSL_do_handshake(ssl_));
}

std::size_t TlsLink::readSome(void* data, std::size_t size, std::error_code& error) {
    ERR_clear_error();
    errno = 0;
    wantsWrite_ = false;
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_, data, size, &read);
    error = result == 1 ? std::error_code() : outcome(result);
    return read;
}

std::size_t TlsLink::writeSome(const void* data, std::size_t size, std::error_code& error) {
    ERR_clear_error();
    errno = 0;
    wantsWrite_ = false;
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_, data, size, &written);
    error = result == 1 ? std::error_code() : outcome(result);
    return written;
}

std::size_t TlsLink::writeSome(const std::vector<asio::const_buffer>& buffers,
                               std::error_code& error) {
    if (buffers.size() == 1) {
        return writeSome(buffers.front().data(), buffers.front().size(), error);
    }
    // After a write that would block, OpenSSL needs the same bytes again: the caller has taken
    // nothing, so gathering from the front gives them.
    gathered_.clear();
    for (const asio::const_buffer& buffer : buffers) {
        const std::size_t take = std::min(buffer.size(), gatherBytes - gathered_.size());
        const auto* bytes = static_cast<const unsigned char*>(buffer.data());
        gathered_.insert(gathered_.end(), bytes, bytes + take);
        if (gathered_.size() == gatherBytes) {
            break;
        }
    }
    return writeSome(gathered_.data(), gathered_.size(), error);
}

bool TlsLink::hasPending() const {
    return SSL_has_pending(ssl_) == 1;
}

void TlsLink::readPeer(PeerIdentity& identity) const {
    readPeerCertificate(ssl_, identity);
}

} // namespace Velmora::Net::VmQuorvane::Security
