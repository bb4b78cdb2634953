#include "tests/support/StalledListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

// Upper limit for filling the queue, in case the system goes on completing connections.
constexpr int maxQueued = 16;
constexpr int answerBacklog = 64;
// With a queue that holds one connection, the first attempt completes at once and the second uses
// up these 200 ms, which ends the filling.
constexpr int attemptMs = 200;

sockaddr_in loopback(in_port_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket bound to a port of the system's choice on 127.0.0.1, and that port.
int boundSocket(in_port_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the system choose; getsockname then overwrites the address with the
    // port it chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot bind a TCP socket on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Starts a connection to @p port and waits for it a short while. Returns its socket when it
// completed, else closes it and returns -1.
int connectBriefly(in_port_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0) {
        throw std::runtime_error("cannot open a TCP socket");
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    pollfd entry{fd, POLLOUT, 0};
    int error = errno;
    socklen_t length = sizeof error;
    // A socket also polls as writable when its connection attempt has failed, so SO_ERROR has to
    // tell the two apart. The variable first holds errno from connect and is then reused for that
    // result.
    if (error == EINPROGRESS && ::poll(&entry, 1, attemptMs) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        return fd;
    }
    ::close(fd);
    return -1;
}

} // namespace

StalledListener::StalledListener(Stall stall) {
    in_port_t port = 0;
    listener_ = boundSocket(port);
    endpoint_ = "tcp:127.0.0.1:" + std::to_string(port);
    if (::listen(listener_, stall == Stall::connect ? 0 : answerBacklog) != 0) {
        // The destructor does not run for an object whose constructor throws, so the sockets are
        // closed here.
        closeAll();
        throw std::runtime_error("cannot listen on " + endpoint_);
    }
    if (stall == Stall::answer) {
        return;
    }
    // The queue holds as many as the system makes of the backlog 0 (one on Linux).
    for (int fd = connectBriefly(port); fd >= 0; fd = connectBriefly(port)) {
        queued_.push_back(fd);
        if (queued_.size() == maxQueued) {
            closeAll();
            throw std::runtime_error(endpoint_ + " still completes connections after " +
                                     std::to_string(maxQueued));
        }
    }
}

StalledListener::~StalledListener() {
    closeAll();
}

void StalledListener::closeAll() {
    for (const int fd : queued_) {
        ::close(fd);
    }
    // Emptying the list and resetting the listener below make a second closeAll do nothing.
    queued_.clear();
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

std::string refusingEndpoint() {
    in_port_t port = 0;
    ::close(boundSocket(port));
    return "tcp:127.0.0.1:" + std::to_string(port);
}

} // namespace Velmora::Net::VmQuorvane::Testing
