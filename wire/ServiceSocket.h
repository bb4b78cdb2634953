#ifndef VMQRV_WIRE_SERVICESOCKET_H
#define VMQRV_WIRE_SERVICESOCKET_H

#include <string>

namespace Velmora::Net::VmQuorvane::Wire {

#if !defined(_WIN32)
// The folder of the user's own service socket when $XDG_RUNTIME_DIR is not set: under /tmp, named
// for the user's ID, which quorvane-service creates for this user alone.
std::string privateSocketFolder();

// The Unix socket quorvane-service listens on without --listen for the user who runs it, and
// where vmqrv looks for it: quorvane-service.sock in $XDG_RUNTIME_DIR, else in
// privateSocketFolder(). Windows has no default socket.
std::string ownServiceSocket();
#endif

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
