#ifndef VMQRV_SERVER_ACCESSGATE_H
#define VMQRV_SERVER_ACCESSGATE_H

#include <optional>
#include <string_view>

#include "security/AccessControl.h"
#include "server/AdminOperations.h"
#include "service/ServiceCore.h"

namespace Velmora::Net::VmQuorvane::Server {

// What the access file lets one connection do: whether its credential is admitted, which
// requests it may make and which operator's requests. Without an access file every credential is
// admitted and every request passes; the operator's requests are then open to the user the
// service runs as and to root alone.
class AccessGate {
public:
    // With @p control (the access file; nullptr: none), for the credential the connection shows.
    void open(const Security::AccessControl* control, Security::PeerIdentity identity);

    bool guarded() const { return access_.has_value(); }
    // The token of the connection's credential frame.
    void presentToken(std::string_view token);
    // nullopt while the connection's credential is admitted (a reload of the file may end that);
    // else the refusal (-3001).
    std::optional<Security::Refusal> admit();
    // The answer that refuses a request the connection's entry does not allow, or nullopt. A
    // request whose operation cannot be read is left to the service, which refuses it.
    std::optional<Service::ServedRequest> refuseRequest(std::string_view headerBlock);
    // Who asks for an operator's request: with an access file the connection's entry must name
    // the admin right (and it sees and changes only the IDs of its entry); without one the peer
    // must be the user the service runs as or root (@p ownUserOrRoot), on the Unix socket.
    Admin::Caller adminCaller(bool ownUserOrRoot);

private:
    std::optional<Security::ConnectionAccess> access_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
