/*
 * Asks the kernel through SO_PEERCRED which user holds the other end of a socket, and gives the
 * answer as a name or as a yes or no.
 */
#include "security/PeerUser.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Velmora::Net::VmQuorvane::Security {

std::optional<std::string> peerUser(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving found null; that and a failed
    // lookup both fall back to the number.
    if (::getpwuid_r(credentials.uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return std::string(found->pw_name);
    }
    return std::to_string(credentials.uid);
}

bool peerIsOwnUserOrRoot(int socket) {
    sockaddr_storage address{};
    socklen_t addressSize = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
        address.ss_family != AF_UNIX) {
        return false;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // With an effective user of 1000, peers 1000 and 0 pass and 1001 does not.
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           size == sizeof credentials && (credentials.uid == ::geteuid() || credentials.uid == 0);
}

} // namespace Velmora::Net::VmQuorvane::Security
