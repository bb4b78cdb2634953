/*
 * Gives the tests stream sockets on POSIX systems, over Unix sockets or TCP. listenOn and
 * connectTo turn endpoint text into a socket address through addressOf, open a close-on-exec
 * socket and throw std::runtime_error with the system's reason when a step fails. The calls that
 * accept, wait and transfer work on the plain descriptor and report failure by their return value.
 * The cause of a failed transfer stays in errno, so lastCallMetReset has to be asked straight
 * after it.
 */
#include "tests/support/PeerSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "wire/Endpoint.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

// The address of an endpoint; throws for one that names none.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

Address addressOf(const std::string& endpoint) {
    Wire::Endpoint parsed;
    std::string fault;
    if (!Wire::parseEndpoint(peerEndpoint(endpoint), parsed, fault)) {
        throw std::runtime_error(fault);
    }
    Address address;
    if (parsed.kind == Wire::Endpoint::Kind::unixSocket) {
        auto& local = reinterpret_cast<sockaddr_un&>(address.storage);
        local.sun_family = AF_UNIX;
        // The storage starts zeroed and the copy stops one byte short, so sun_path keeps its
        // terminating zero.
        std::strncpy(local.sun_path, parsed.path.c_str(), sizeof local.sun_path - 1);
        address.length = sizeof local;
        address.family = AF_UNIX;
        return address;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Host and port must be numeric, so no name lookup can delay a test or make it depend on the
    // machine's resolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (parsed.kind != Wire::Endpoint::Kind::tcp ||
        ::getaddrinfo(parsed.host.c_str(), std::to_string(parsed.port).c_str(), &hints, &found) !=
            0) {
        throw std::runtime_error(endpoint + " is no socket address of a test peer");
    }
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    address.family = found->ai_family;
    ::freeaddrinfo(found);
    return address;
}

std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace

PeerSocket listenOn(const std::string& endpoint, std::string& listening) {
    Address address = addressOf(endpoint);
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address.storage), address.length) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
        // The text is built before close, which may overwrite errno.
        const std::string reason = failure("cannot listen on " + endpoint);
        ::close(fd);
        throw std::runtime_error(reason);
    }
    listening = peerEndpoint(endpoint);
    if (address.family != AF_UNIX) {
        // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this reads it for
        // either family. An endpoint ending in ":0" that the system bound to port 40123 is
        // reported as ending in ":40123".
        const auto& inet = reinterpret_cast<const sockaddr_in&>(address.storage);
        listening =
            endpoint.substr(0, endpoint.rfind(':') + 1) + std::to_string(ntohs(inet.sin_port));
    }
    return fd;
}

PeerSocket connectTo(const std::string& endpoint) {
    const Address address = addressOf(endpoint);
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        const std::string reason = failure("cannot connect to " + endpoint);
        ::close(fd);
        throw std::runtime_error(reason);
    }
    return fd;
}

PeerSocket acceptOn(PeerSocket listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? noSocket : fd;
}

void closeSocket(PeerSocket socket) {
    if (socket != noSocket) {
        ::close(socket);
    }
}

bool waitReadable(PeerSocket socket, int timeoutMs) {
    pollfd waiting{socket, POLLIN, 0};
    // A connection that the peer closed also counts as readable, so the next receive reports the
    // end; a timeout and a failed poll both give false.
    return ::poll(&waiting, 1, timeoutMs) > 0;
}

long sendSome(PeerSocket socket, const char* bytes, std::size_t count) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the test program, instead of returning -1.
    return ::send(socket, bytes, count, MSG_NOSIGNAL);
}

long receiveSome(PeerSocket socket, char* bytes, std::size_t count) {
    return ::recv(socket, bytes, count, 0);
}

bool lastCallMetReset() {
    return errno == ECONNRESET;
}

} // namespace Velmora::Net::VmQuorvane::Testing
