#include "channel/SocketWait.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace Velmora::Net::VmQuorvane::Channel {

namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;

int pollOne(PollEntry& entry, int milliseconds) {
    return ::WSAPoll(&entry, 1, milliseconds);
}

std::error_code lastSocketError(bool& interrupted) {
    const int code = ::WSAGetLastError();
    interrupted = code == WSAEINTR;
    return {code, std::system_category()};
}
#else
using PollEntry = pollfd;

int pollOne(PollEntry& entry, int milliseconds) {
    return ::poll(&entry, 1, milliseconds);
}

std::error_code lastSocketError(bool& interrupted) {
    const int code = errno;
    interrupted = code == EINTR;
    return {code, std::system_category()};
}
#endif

} // namespace

std::error_code waitForSocket(asio::generic::stream_protocol::socket& socket, Readiness readiness,
                              std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return asio::error::timed_out;
        }
        // Rounded up, so that the wait never ends before the deadline.
        const auto wait = std::chrono::ceil<milliseconds>(left).count();
        PollEntry entry{};
        entry.fd = socket.native_handle();
        entry.events = readiness == Readiness::readable ? POLLIN : POLLOUT;
        const int ready = pollOne(entry, static_cast<int>(std::min<long long>(wait, 1 << 30)));
        if (ready > 0) {
            return {};
        }
        if (ready < 0) {
            bool interrupted = false;
            const std::error_code error = lastSocketError(interrupted);
            if (!interrupted) {
                return error;
            }
        }
    }
}

} // namespace Velmora::Net::VmQuorvane::Channel
