/*
 * Speaks the wire format over a bare socket, so that a test controls each byte it sends and sees
 * what comes back. Every read goes through readable(), which bounds the wait and watches the
 * optional stop flag; readBytes builds on it to collect an exact count, and readFrame reads a
 * header and then the payload that the header announces. Failures come back as false without a
 * reason, and a read that failed partway has already consumed bytes, so the stream cannot be
 * relied on to stand at a frame boundary.
 */
#include "tests/support/RawConnection.h"

#include <algorithm>
#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

// How often a wait that can be stopped looks at its stop flag.
constexpr int stopCheckMs = 20;

} // namespace

RawConnection::~RawConnection() {
    closeSocket(socket_);
}

bool RawConnection::readable(int timeoutMs) const {
    if (stop_ == nullptr) {
        return waitReadable(socket_, timeoutMs);
    }
    // The wait is cut into slices so that a set flag is noticed within about 20 ms: a timeout of
    // 50 waits 20, 20 and then 10. A flag set in the meantime wins over data that has arrived.
    for (int left = timeoutMs; !stop_->load(); left -= stopCheckMs) {
        if (waitReadable(socket_, std::min(left, stopCheckMs))) {
            return !stop_->load();
        }
        if (left <= stopCheckMs) {
            return false;
        }
    }
    return false;
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long n = sendSome(socket_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::readBytes(std::string& bytes, std::size_t count, int timeoutMs) {
    // One deadline covers the whole count, so a peer that trickles single bytes cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bytes.clear();
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(static_cast<int>(left.count()))) {
            return false;
        }
        char buffer[65536];
        // Asking for no more than is missing leaves the next frame's bytes in the socket. For
        // 100000 bytes the first call asks for 65536 and, if it gets them all, the second for
        // 34464.
        const long n = receiveSome(socket_, buffer, std::min(sizeof buffer, count - bytes.size()));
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
    // decode answers with a fault text, which is empty for a good header.
    if (!Wire::decode(encoded, header).empty()) {
        return false;
    }
    frame.type = static_cast<int>(header.type);
    frame.value = static_cast<std::int32_t>(header.value);
    frame.headLength = header.headLength;
    // The payload read gets the full timeout again, so a frame may take up to twice timeoutMs. The
    // fields above are already set if it fails.
    return readBytes(frame.payload, static_cast<std::size_t>(header.payloadSize()), timeoutMs);
}

bool RawConnection::closedByService(int timeoutMs) {
    if (!readable(timeoutMs)) {
        return false;
    }
    // A close with unread data of ours in the other end's buffer arrives as a reset.
    char byte = 0;
    // Zero means an orderly close. If a byte arrives instead, the answer is false and that byte is
    // lost to later reads.
    const long n = receiveSome(socket_, &byte, 1);
    return n == 0 || (n < 0 && lastCallMetReset());
}

#if !defined(_WIN32)
bool RawConnection::receivedByService(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // For a Unix socket, the bytes sent that the peer has not read yet.
    int unread = 0;
    // The queue is looked at before the clock, so an already drained one succeeds even with a
    // timeout of 0.
    while (::ioctl(socket_, SIOCOUTQ, &unread) == 0 && unread != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return unread == 0;
}
#endif

} // namespace Velmora::Net::VmQuorvane::Testing
