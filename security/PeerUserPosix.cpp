#include "security/PeerUser.h"

#include <algorithm>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Velmora::Net::VmQuorvane::Security {

namespace {

// The peer's user number, where @p socket is a connected Unix socket. Only a Unix socket's peer
// credentials are the kernel's word: on TCP, SO_PEERCRED succeeds too and gives the user -1
// (4294967295), which must never pass for a user.
std::optional<uid_t> peerUid(int socket) {
    sockaddr_storage address{};
    socklen_t addressSize = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
        address.ss_family != AF_UNIX) {
        return std::nullopt;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

// The name of user @p uid, or its number when it has none.
std::string userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

} // namespace

std::optional<std::string> peerUser(int socket) {
    const std::optional<uid_t> uid = peerUid(socket);
    if (!uid) {
        return std::nullopt;
    }
    return userName(*uid);
}

bool peerIsOneOf(int socket, const std::vector<std::string>& users) {
    const std::optional<uid_t> uid = peerUid(socket);
    if (!uid) {
        return false;
    }
    if (*uid == 0 || *uid == ::geteuid()) {
        return true;
    }
    if (users.empty()) {
        return false;
    }
    const std::string name = userName(*uid);
    const std::string number = std::to_string(*uid);
    return std::any_of(users.begin(), users.end(),
                       [&](const std::string& user) { return user == name || user == number; });
}

bool peerIsOwnUserOrRoot(int socket) {
    return peerIsOneOf(socket, {});
}

} // namespace Velmora::Net::VmQuorvane::Security
