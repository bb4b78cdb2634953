#include "security/PeerUser.h"

namespace Velmora::Net::VmQuorvane::Security {

// Windows has no peer credentials on its Unix sockets.
std::optional<std::string> peerUser(int) {
    return std::nullopt;
}

bool peerIsOneOf(int, const std::vector<std::string>&) {
    return false;
}

bool peerIsOwnUserOrRoot(int) {
    return false;
}

} // namespace Velmora::Net::VmQuorvane::Security
