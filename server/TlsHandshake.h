#ifndef VMQRV_SERVER_TLSHANDSHAKE_H
#define VMQRV_SERVER_TLSHANDSHAKE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "security/AccessRules.h"
#include "server/ServerSecurity.h"

#ifdef VMQRV_WITH_TLS
#include "security/TlsLink.h"
#else
namespace Velmora::Net::VmQuorvane::Security {
// Builds without TLS have no TLS listener; the link is never made.
class TlsLink {};
} // namespace Velmora::Net::VmQuorvane::Security
#endif

namespace Velmora::Net::VmQuorvane::Server {

// The TLS hand-shake of a connection on a tls: listener, on the thread of its session: it waits
// for the first bytes, tells a plain frame from a hand-shake, advances the hand-shake as the
// socket lets it and reads the client certificate the peer showed. A refusal decided before the
// hand-shake is done waits for it, so that it goes out through TLS.
class TlsHandshake {
public:
    using Socket = asio::generic::stream_protocol::socket;

    // What the session does at each end of the hand-shake, on its own thread.
    struct Outcomes {
        std::function<void(Security::PeerIdentity)> done;   // the link carries the connection now
        std::function<void()> plainFrame;                   // a plain frame where TLS belongs
        std::function<void(const std::string& why)> failed; // its alert is on its way to the peer
        std::function<void()> ended;                        // the peer went, or a wait failed
    };

    TlsHandshake(Socket& socket, Outcomes outcomes);

    // Starts it with the listener's TLS context; every wait keeps @p owner (the session) alive.
    void start(const ServerSecurity& security, const std::shared_ptr<void>& owner);
    // The connection closed: a wait that ends does nothing more.
    void stop() { stopped_ = true; }
    bool started() const { return started_; }
    // Started and not yet done (a failed hand-shake stays underway).
    bool underway() const { return underway_; }
    // The link, once the first bytes were a hand-shake's; nullptr before and without TLS.
    Security::TlsLink* link() const { return link_.get(); }

    // Keeps the refusal for the end of the hand-shake; a later one takes the place of an earlier.
    void deferRefusal(int code, const std::string& text) { refusal_.emplace(code, text); }
    std::optional<std::pair<int, std::string>> takeRefusal() { return std::exchange(refusal_, {}); }

private:
    void onFirstBytes(const std::shared_ptr<void>& owner);
    void step(const std::shared_ptr<void>& owner);

    Socket& socket_;
    const Outcomes outcomes_;
    const ServerSecurity* security_ = nullptr;
    std::unique_ptr<Security::TlsLink> link_;
    bool started_ = false;
    bool underway_ = false;
    bool stopped_ = false;
    std::optional<std::pair<int, std::string>> refusal_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
