/*
 * Speaks the wire format by hand over a Unix socket, so that tests can send frames a proper client
 * would not. A frame is a 16-byte header ("VQ", version, type, two payload lengths and a value,
 * the last three as big-endian 32-bit numbers) followed by the payload. frameBytes and
 * requestFrame build the bytes for send, and readFrame takes answers apart through readBytes. A
 * failed connect throws; the reads return false.
 */
#include "RawConnection.h"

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

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

// Highest byte first: 1000 becomes 00 00 03 E8.
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFFu);
    }
}

std::uint32_t get32(const std::string& in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits.
        value = value << 8 | static_cast<unsigned char>(in[at + i]);
    }
    return value;
}

} // namespace

// Checks nothing, so tests can state false lengths or unknown types.
std::string frameBytes(int version, int type, std::uint32_t headLength, std::uint32_t bodyLength,
                       std::uint32_t value) {
    std::string bytes = "VQ";
    bytes += static_cast<char>(version);
    bytes += static_cast<char>(type);
    put32(bytes, headLength);
    put32(bytes, bodyLength);
    put32(bytes, value);
    return bytes;
}

std::string requestFrame(const std::string& headerBlock, const std::string& body) {
    return frameBytes(1, 1, static_cast<std::uint32_t>(headerBlock.size()),
                      static_cast<std::uint32_t>(body.size()), 0) +
           headerBlock + body;
}

RawConnection::RawConnection(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte stays zero from the initialisation and ends the path.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to " + socketPath);
    }
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a fatal SIGPIPE.
        // The error is swallowed; a caller notices at its next read.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

bool RawConnection::readBytes(std::string& bytes, std::size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bytes.clear();
    while (bytes.size() < count) {
        // Recomputed on every turn, so bytes that trickle in cannot stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        // Never asks for more than is missing, which leaves the next frame in the socket.
        const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n <= 0) {
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::readFrame(Frame& frame, int timeoutMs) {
    std::string header;
    if (!readBytes(header, 16, timeoutMs) || header.compare(0, 3, "VQ\x01") != 0) {
        return false;
    }
    frame.type = static_cast<unsigned char>(header[3]);
    // Back to signed, so 0xFFFFFD11 reads as -751.
    frame.value = static_cast<std::int32_t>(get32(header, 12));
    // Widened before adding, so the sum cannot wrap at 32 bits. The payload gets the full timeout
    // again.
    return readBytes(frame.payload, get32(header, 4) + std::size_t{get32(header, 8)}, timeoutMs);
}

bool RawConnection::closedByService(int timeoutMs) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) <= 0) {
        return false;
    }
    // A close with unread data of ours in the service's buffer arrives as a reset.
    char byte = 0;
    // Bytes still waiting make this false, so pending frames must be read first.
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
