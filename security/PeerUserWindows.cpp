#include "security/PeerUser.h"

namespace Velmora::Net::VmQuorvane::Security {

// Windows has no peer credentials on its Unix sockets.
std::optional<std::string> peerUser(int) {
    return std::nullopt;
}

bool peerIsOwnUserOrRoot(int) {
    return false;
}

} // namespace Velmora::Net::VmQuorvane::Security
