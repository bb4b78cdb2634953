#ifndef VMQRV_SECURITY_PEERUSER_H
#define VMQRV_SECURITY_PEERUSER_H

#include <optional>
#include <string>

namespace Velmora::Net::VmQuorvane::Security {

// The user on the other end of a connected Unix socket, as the kernel vouches for it: the user's
// name, or its number when it has none. nullopt where the system cannot say (not a Unix socket,
// or a system without peer credentials).
std::optional<std::string> peerUser(int socket);

// The peer of a connected Unix socket is the user this process runs as, or root, as the kernel
// vouches for it. False for any other peer, any other socket, and where the system cannot say.
bool peerIsOwnUserOrRoot(int socket);

} // namespace Velmora::Net::VmQuorvane::Security

#endif
