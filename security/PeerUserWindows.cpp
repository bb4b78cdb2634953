#include "security/PeerUser.h"

namespace Velmora::Net::VmQuorvane::Security {

// Windows has no peer credentials on its Unix sockets.
std::optional<std::string> peerUser(int) {
    return std::nullopt;
}

} // namespace Velmora::Net::VmQuorvane::Security
