/*
 * Listens on a Unix socket and hands each accepted connection to the test as a RawConnection,
 * which takes over the descriptor. The test then reads requests and sends replies on it at its own
 * pace, using the frame functions at the end to build the bytes.
 */
#include "ScriptedPeer.h"

#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Testing {

ScriptedPeer::ScriptedPeer(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
        throw std::runtime_error("cannot listen on " + socketPath);
    }
}

ScriptedPeer::~ScriptedPeer() {
    ::close(fd_);
}

std::unique_ptr<RawConnection> ScriptedPeer::accept(int timeoutMs) {
    pollfd waiting{fd_, POLLIN, 0};
    // A failed poll gives null just as a timeout does.
    if (::poll(&waiting, 1, timeoutMs) <= 0) {
        return nullptr;
    }
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection < 0 ? nullptr : std::make_unique<RawConnection>(connection);
}

std::string answerFrame(const std::string& answer, std::uint32_t token) {
    // The answer travels as the head, with a body length of 0: an answer of 4 bytes announces the
    // lengths 4 and 0.
    return frameBytes(1, 2, static_cast<std::uint32_t>(answer.size()), 0, token) + answer;
}

std::string closingFrame() {
    // Both lengths are 0, so nothing follows the header.
    return frameBytes(1, 5, 0, 0, 0);
}

} // namespace Velmora::Net::VmQuorvane::Testing
