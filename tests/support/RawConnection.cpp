#include "tests/support/RawConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Testing {

RawConnection::RawConnection(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to " + socketPath);
    }
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

bool RawConnection::readable(int timeoutMs) const {
    // poll skips an entry with a negative fd: without a stop fd only the socket is watched.
    pollfd waiting[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    return ::poll(waiting, 2, timeoutMs) > 0 && waiting[1].revents == 0;
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::readBytes(std::string& bytes, std::size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bytes.clear();
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(static_cast<int>(left.count()))) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n <= 0) {
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::readFrame(Frame& frame, int timeoutMs) {
    std::string bytes;
    if (!readBytes(bytes, Wire::headerSize, timeoutMs)) {
        return false;
    }
    Wire::EncodedHeader encoded{};
    std::copy(bytes.begin(), bytes.end(), encoded.begin());
    Wire::FrameHeader header;
    if (!Wire::decode(encoded, header).empty()) {
        return false;
    }
    frame.type = static_cast<int>(header.type);
    frame.value = static_cast<std::int32_t>(header.value);
    frame.headLength = header.headLength;
    return readBytes(frame.payload, static_cast<std::size_t>(header.payloadSize()), timeoutMs);
}

bool RawConnection::closedByService(int timeoutMs) {
    if (!readable(timeoutMs)) {
        return false;
    }
    // A close with unread data of ours in the other end's buffer arrives as a reset.
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool RawConnection::receivedByService(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // For a Unix socket, the bytes sent that the peer has not read yet.
    int unread = 0;
    while (::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return unread == 0;
}

} // namespace Velmora::Net::VmQuorvane::Testing
