#include "security/TlsLink.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Velmora::Net::VmQuorvane::Security {

namespace {

// Plain bytes sealed per write, and read ahead in one receive: a request or answer of many
// records costs a system call per 64 KiB rather than two per record.
constexpr std::size_t gatherBytes = std::size_t{64} << 10;
// The records of one write (at most five of 16 KiB and their overhead) fit in the outbox with
// room to spare for an alert or a hand-shake record.
constexpr std::size_t outboxBytes = gatherBytes + (std::size_t{32} << 10);

long control(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Buffers of the call a link is in on this thread: the records it seals and the plain bytes a
// write gathers. Between calls both are empty (records that the socket did not take move to the
// link's own outbox), so an idle connection holds neither, and no call allocates them anew.
std::vector<char>& sealedInCall() {
    thread_local std::vector<char> sealed = [] {
        std::vector<char> made;
        made.reserve(outboxBytes);
        return made;
    }();
    return sealed;
}

std::vector<unsigned char>& gatheredInCall() {
    thread_local std::vector<unsigned char> gathered = [] {
        std::vector<unsigned char> made;
        made.reserve(gatherBytes);
        return made;
    }();
    return gathered;
}

// Empties the thread's OpenSSL error queue of what other code left there, which would be taken
// for this call's failure. Emptying a queue that is empty costs far more than looking.
void clearStaleErrors() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// One send that never waits in the call (the socket may be a blocking one), with MSG_NOSIGNAL: a
// peer that went away must not raise SIGPIPE in the application that holds the channel.
// would_block when the socket takes nothing.
std::error_code sendOnce(int socket, const char* data, std::size_t size, std::size_t& sent) {
    sent = 0;
    for (;;) {
        const ssize_t result = ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result >= 0) {
            sent = static_cast<std::size_t>(result);
            return {};
        }
        if (errno != EINTR) {
            break;
        }
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return asio::error::would_block;
    }
    return std::error_code(errno, asio::error::get_system_category());
}

} // namespace

// Records are gathered while a call lasts (behind those an earlier call left, if any); the link
// sends them when OpenSSL returns.
int TlsLink::bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto* link = static_cast<TlsLink*>(BIO_get_data(bio));
    const auto bytes = static_cast<std::size_t>(size);
    if (link->unsent() + sealedInCall().size() + bytes > outboxBytes) {
        const std::error_code error = link->flush();
        if (error && error != asio::error::would_block) {
            errno = error.value();
            return -1;
        }
        if (link->unsent() + bytes > outboxBytes) {
            BIO_set_retry_write(bio);
            return -1;
        }
    }
    if (link->unsent() != 0) {
        link->outbox_.insert(link->outbox_.end(), data, data + bytes);
    } else {
        sealedInCall().insert(sealedInCall().end(), data, data + bytes);
    }
    return size;
}

// A receive that never waits in the call, but the first of a read asked to wait: on a blocking
// socket that one waits for bytes within the socket's receive timeout.
int TlsLink::bioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto* link = static_cast<TlsLink*>(BIO_get_data(bio));
    const int flags = link->waitInRead_ ? 0 : MSG_DONTWAIT;
    link->waitInRead_ = false;
    const ssize_t got = ::recv(link->socket_, data, static_cast<std::size_t>(size), flags);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(got);
}

TlsLink::TlsLink(TlsContext context, int socket, Side side, const std::string& host)
    : context_(std::move(context)), socket_(socket), ssl_(SSL_new(context_->native_handle())) {
    if (ssl_ == nullptr) {
        throw std::bad_alloc();
    }
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vmqrv socket");
        BIO_meth_set_write(made, bioWrite);
        BIO_meth_set_read(made, bioRead);
        BIO_meth_set_ctrl(made, control);
        return made;
    }();
    // The socket is the caller's: the BIO neither owns nor closes it.
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    // The service holds many connections, most of them idle: their buffers go back between
    // records. A channel holds one and keeps them, which spares it an allocation and a release
    // of the 64 KiB read buffer on every read, one that finds nothing included.
    SSL_set_mode(ssl_, side == Side::server
                           ? SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS
                           : SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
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

// Sends what an earlier call left, then what this call sealed. A send that the socket takes in
// part leaves the rest, in the link's outbox, for when it is writable again.
std::error_code TlsLink::flush() {
    std::vector<char>& sealed = sealedInCall();
    std::error_code error;
    if (unsent() != 0) {
        std::size_t sent = 0;
        error = sendOnce(socket_, outbox_.data() + outboxSent_, unsent(), sent);
        outboxSent_ += sent;
        if (unsent() == 0) {
            std::vector<char>().swap(outbox_);
            outboxSent_ = 0;
        } else if (!error) {
            error = asio::error::would_block;
        }
    }
    if (!error && !sealed.empty()) {
        std::size_t sent = 0;
        error = sendOnce(socket_, sealed.data(), sealed.size(), sent);
        sealed.erase(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sent));
        if (!error && !sealed.empty()) {
            error = asio::error::would_block;
        }
    }
    outbox_.insert(outbox_.end(), sealed.begin(), sealed.end());
    sealed.clear();
    return error;
}

// The outcome of an OpenSSL call once the records it sealed are sent: records the socket did not
// take yet make the caller wait until it is writable.
std::error_code TlsLink::settle(std::error_code error) {
    const std::error_code sent = flush();
    if (sent == asio::error::would_block && (!error || error == asio::error::would_block)) {
        wantsWrite_ = true;
        return sent;
    }
    return error ? error : sent;
}

std::error_code TlsLink::handshake() {
    wantsWrite_ = false;
    clearStaleErrors();
    if (unusable_) {
        return std::error_code(1, asio::error::get_ssl_category());
    }
    if (const std::error_code sent = flush(); sent) {
        wantsWrite_ = sent == asio::error::would_block;
        return sent;
    }
    errno = 0;
    return settle(outcome(SSL_do_handshake(ssl_)));
}

// Reads what OpenSSL has or the socket gives, record after record while records wait in the read
// buffer, so that a frame of several records comes out in one call.
std::size_t TlsLink::readSome(void* data, std::size_t size, std::error_code& error, bool wait) {
    clearStaleErrors();
    wantsWrite_ = false;
    if (const std::error_code sent = flush(); sent && sent != asio::error::would_block) {
        error = sent;
        return 0;
    }
    if (laterFailure_) {
        error = laterFailure_;
        return 0;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t total = 0;
    waitInRead_ = wait;
    while (total < size) {
        errno = 0;
        std::size_t read = 0;
        const int result = SSL_read_ex(ssl_, bytes + total, size - total, &read);
        waitInRead_ = false;
        if (result != 1) {
            if (total == 0) {
                error = settle(outcome(result));
                return 0;
            }
            // The bytes read go first; an end or a failure after them is the next call's.
            const int kind = SSL_get_error(ssl_, result);
            if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
                laterFailure_ = outcome(result);
            }
            break;
        }
        total += read;
        if (SSL_has_pending(ssl_) != 1) {
            break;
        }
    }
    // Records sealed meanwhile (an answer to the peer's key update) go with a later call where
    // the socket does not take them now.
    const std::error_code sent = flush();
    error = sent == asio::error::would_block ? std::error_code() : sent;
    return error ? 0 : total;
}

// Records that an earlier write left in the outbox go first; that write's bytes count as taken
// once they are sent. True when the call ends with that.
bool TlsLink::finishEarlierWrite(std::size_t size, std::size_t& taken, std::error_code& error) {
    clearStaleErrors();
    wantsWrite_ = false;
    taken = 0;
    if (committed_ == 0 && unsent() == 0) {
        return false;
    }
    error = flush();
    if (error) {
        wantsWrite_ = error == asio::error::would_block;
        return true;
    }
    taken = std::min(committed_, size);
    committed_ = 0;
    return taken != 0;
}

std::size_t TlsLink::writeSome(const void* data, std::size_t size, std::error_code& error) {
    std::size_t written = 0;
    if (finishEarlierWrite(size, written, error)) {
        return written;
    }
    return seal(data, size, error);
}

std::size_t TlsLink::seal(const void* data, std::size_t size, std::error_code& error) {
    std::size_t written = 0;
    errno = 0;
    const int result = SSL_write_ex(ssl_, data, std::min(size, gatherBytes), &written);
    if (result != 1) {
        error = settle(outcome(result));
        return 0;
    }
    error = settle({});
    if (error == asio::error::would_block) {
        committed_ = written;
        return 0;
    }
    return error ? 0 : written;
}

std::size_t TlsLink::writeSome(const asio::const_buffer* buffers, std::size_t count,
                               std::error_code& error) {
    std::size_t total = 0;
    std::size_t filled = 0; // buffers that hold bytes
    const asio::const_buffer* only = nullptr;
    for (std::size_t index = 0; index < count; ++index) {
        total += buffers[index].size();
        if (buffers[index].size() != 0) {
            ++filled;
            only = buffers + index;
        }
    }
    if (filled <= 1) {
        const asio::const_buffer single = only != nullptr ? *only : asio::const_buffer();
        return writeSome(single.data(), single.size(), error);
    }
    std::size_t written = 0;
    if (finishEarlierWrite(total, written, error)) {
        return written;
    }
    // After a write that would block, OpenSSL needs the same bytes again: the caller has taken
    // nothing, so gathering from the front gives them.
    std::vector<unsigned char>& gathered = gatheredInCall();
    gathered.clear();
    for (std::size_t index = 0; index < count; ++index) {
        const asio::const_buffer& buffer = buffers[index];
        const std::size_t take = std::min(buffer.size(), gatherBytes - gathered.size());
        const auto* bytes = static_cast<const unsigned char*>(buffer.data());
        gathered.insert(gathered.end(), bytes, bytes + take);
        if (gathered.size() == gatherBytes) {
            break;
        }
    }
    written = seal(gathered.data(), gathered.size(), error);
    gathered.clear();
    return written;
}

bool TlsLink::hasPending() const {
    return SSL_has_pending(ssl_) == 1;
}

void TlsLink::readPeer(PeerIdentity& identity) const {
    readPeerCertificate(ssl_, identity);
}

} // namespace Velmora::Net::VmQuorvane::Security
