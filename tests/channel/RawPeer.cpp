/*
 * Plays the service's side of a Unix-socket connection: it accepts one client, reads one request
 * frame, sends the bytes the test supplied and closes. The constructor leaves the socket
 * listening, so a client may connect before serveOne is called and waits in the backlog until
 * then. serveOne reads the fixed 16-byte header first and takes the length of the remaining bytes
 * from it.
 */
#include "RawPeer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

bool readable(int fd, int timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, timeoutMs) > 0;
}

// The timeout starts afresh for each piece, so the whole read may take longer than timeoutMs. A
// timeout, an error or the end of the stream gives false; a count of 0 succeeds without waiting.
bool readExactly(int fd, std::string& bytes, std::size_t count, int timeoutMs) {
    bytes.clear();
    char buffer[65536];
    while (bytes.size() < count) {
        if (!readable(fd, timeoutMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n <= 0) {
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Big-endian: the bytes 00 00 01 02 give 258. The cast keeps a byte of 0x80 or more from being
// sign-extended over the higher bits.
std::uint32_t get32(const std::string& in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = value << 8 | static_cast<unsigned char>(in[at + i]);
    }
    return value;
}

} // namespace

RawPeer::RawPeer(const std::string& socketPath) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
        throw std::runtime_error("cannot listen on " + socketPath + ": " + std::strerror(errno));
    }
}

RawPeer::~RawPeer() {
    ::close(listener_);
}

RawPeer::Served RawPeer::serveOne(const std::string& reply, Then then, int timeoutMs) {
    Served served;
    if (!readable(listener_, timeoutMs)) {
        return served;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return served;
    }
    std::string header;
    std::string payload;
    // Byte 3 holds the frame type, and only type 1 counts as a request. The two lengths at offsets
    // 4 and 8 are added: 20 and 5 mean 25 more bytes to read.
    served.requestRead =
        readExactly(fd, header, 16, timeoutMs) && header[3] == 1 &&
        readExactly(fd, payload, get32(header, 4) + std::size_t{get32(header, 8)}, timeoutMs);
    // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    const bool sent = served.requestRead && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) ==
                                                static_cast<ssize_t>(reply.size());
    if (sent && then == Then::awaitClose) {
        // A close with unread bytes of ours in the channel's buffer arrives as a reset.
        char byte = 0;
        // A timeout is given the value 1, as if a byte had come: in both cases the connection was
        // not closed.
        const ssize_t n = readable(fd, timeoutMs) ? ::recv(fd, &byte, 1, 0) : 1;
        served.closedByChannel = n == 0 || (n < 0 && errno == ECONNRESET);
    }
    ::close(fd);
    return served;
}

} // namespace Velmora::Net::VmQuorvane::Testing
