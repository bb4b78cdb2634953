#include "server/TlsHandshake.h"

namespace Velmora::Net::VmQuorvane::Server {

TlsHandshake::TlsHandshake(Socket& socket, Outcomes outcomes)
    : socket_(socket), outcomes_(std::move(outcomes)) {}

void TlsHandshake::start(const ServerSecurity& security, const std::shared_ptr<void>& owner) {
    security_ = &security;
    started_ = true;
    underway_ = true;
    // An answer of several records goes out in several sends: none may wait for the client's
    // delayed acknowledgement of the one before.
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.async_wait(Socket::wait_read, [this, owner](const std::error_code& error) {
        if (error) {
            outcomes_.ended();
            return;
        }
        onFirstBytes(owner);
    });
}

// A plain frame where a hand-shake belongs is answered in plain words, which its channel reads.
void TlsHandshake::onFirstBytes(const std::shared_ptr<void>& owner) {
    char first[2] = {};
    std::error_code error;
    const std::size_t got =
        socket_.receive(asio::buffer(first), asio::socket_base::message_peek, error);
    if (error || got == 0) {
        outcomes_.ended();
        return;
    }
    if (got == 2 && first[0] == 'V' && first[1] == 'Q') {
        underway_ = false;
        outcomes_.plainFrame();
        return;
    }
#ifdef VMQRV_WITH_TLS
    link_ = std::make_unique<Security::TlsLink>(security_->tlsContext(), socket_.native_handle(),
                                                Security::TlsLink::Side::server);
    step(owner);
#else
    static_cast<void>(owner);
#endif
}

void TlsHandshake::step(const std::shared_ptr<void>& owner) {
#ifdef VMQRV_WITH_TLS
    if (stopped_) {
        return;
    }
    const std::error_code error = link_->handshake();
    if (error == asio::error::would_block) {
        socket_.async_wait(link_->wantsWrite() ? Socket::wait_write : Socket::wait_read,
                           [this, owner](const std::error_code& waited) {
                               if (waited) {
                                   outcomes_.ended();
                                   return;
                               }
                               step(owner);
                           });
        return;
    }
    if (error) {
        outcomes_.failed(error.category() == asio::error::get_ssl_category() ? link_->failure()
                                                                             : error.message());
        return;
    }
    underway_ = false;
    Security::PeerIdentity identity;
    link_->readPeer(identity);
    outcomes_.done(std::move(identity));
#else
    static_cast<void>(owner);
#endif
}

} // namespace Velmora::Net::VmQuorvane::Server
