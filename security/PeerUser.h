#ifndef VMQRV_SECURITY_PEERUSER_H
#define VMQRV_SECURITY_PEERUSER_H

#include <optional>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Security {

// The user on the other end of a connected Unix socket, as the kernel vouches for it: the user's
// name, or its number when it has none. nullopt where the system cannot say (not a Unix socket,
// or a system without peer credentials).
std::optional<std::string> peerUser(int socket);

// The peer of a connected Unix socket is root, the user this process runs as, or one of
// @p users (each a name or a number), as the kernel vouches for it. False for any other peer,
// any other socket, and where the system cannot say.
bool peerIsOneOf(int socket, const std::vector<std::string>& users);

// peerIsOneOf with no other user.
bool peerIsOwnUserOrRoot(int socket);

} // namespace Velmora::Net::VmQuorvane::Security

#endif
