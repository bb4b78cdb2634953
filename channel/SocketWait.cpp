/*
 * Waits on a stream socket by polling against a deadline and moves bytes in partial transfers,
 * with one set of functions for Windows and one for POSIX. prepareSocket has to run before the
 * transfers, because it sets the blocking mode they count on. A caller that gets would_block can
 * wait in waitForSocket and then try the transfer again. On POSIX a receive may instead wait in
 * the system call, bounded by the socket's receive timeout, while each send asks by flag not to
 * wait, so one descriptor serves both.
 */
#include "channel/SocketWait.h"

#include <algorithm>
#include <array>
#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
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
    // Read before anything else runs, since a later library call may overwrite errno.
    const int code = errno;
    interrupted = code == EINTR;
    return {code, std::system_category()};
}
#endif

// The most parts one send gathers; the caller sends the rest with its next call.
constexpr std::size_t maxParts = 4;

} // namespace

std::error_code waitForSocket(asio::generic::stream_protocol::socket& socket, Readiness readiness,
                              std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Checked before each poll, so a deadline that has already passed gives timed_out even if
        // the socket is ready.
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return asio::error::timed_out;
        }
        // Rounded up, so that the wait never ends before the deadline.
        const auto wait = std::chrono::ceil<milliseconds>(left).count();
        PollEntry entry{};
        entry.fd = socket.native_handle();
        entry.events = readiness == Readiness::readable ? POLLIN : POLLOUT;
        // The cap keeps the count within an int: 1 << 30 ms is about 12.4 days, and a longer wait
        // simply goes round the loop again.
        const int ready = pollOne(entry, static_cast<int>(std::min<long long>(wait, 1 << 30)));
        if (ready > 0) {
            return {};
        }
        // A result of 0 or an interrupted poll falls through to the next round, which works out
        // the remaining time afresh; timed_out comes only from the check at the top.
        if (ready < 0) {
            bool interrupted = false;
            const std::error_code error = lastSocketError(interrupted);
            if (!interrupted) {
                return error;
            }
        }
    }
}

#ifdef _WIN32
// The timeout goes unused here: with the socket non-blocking, a receive reports would_block at
// once and the caller bounds its wait through waitForSocket.
void prepareSocket(asio::generic::stream_protocol::socket& socket, std::chrono::milliseconds) {
    std::error_code ignored;
    socket.non_blocking(true, ignored);
}

std::size_t receiveSome(asio::generic::stream_protocol::socket& socket, char* data,
                        std::size_t size, bool, std::error_code& error) {
    return socket.read_some(asio::buffer(data, size), error);
}

std::size_t sendSome(asio::generic::stream_protocol::socket& socket,
                     const asio::const_buffer* parts, std::size_t count, std::error_code& error) {
    // Slots beyond count stay empty buffers and add no bytes to the send.
    std::array<asio::const_buffer, maxParts> gathered{};
    std::copy(parts, parts + std::min(count, maxParts), gathered.begin());
    return socket.write_some(gathered, error);
}
#else
void prepareSocket(asio::generic::stream_protocol::socket& socket,
                   std::chrono::milliseconds timeout) {
    // Connecting left the descriptor non-blocking; the sends ask not to wait each time.
    std::error_code error;
    socket.native_non_blocking(false, error);
    // The descriptor is still non-blocking here, so receives report would_block and the caller
    // polls.
    if (error) {
        return;
    }
    // Splits the timeout into whole seconds and the rest in microseconds: 1500 ms becomes tv_sec 1
    // and tv_usec 500000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval bound{};
    bound.tv_sec = static_cast<decltype(bound.tv_sec)>(seconds.count());
    bound.tv_usec = static_cast<decltype(bound.tv_usec)>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
        // Without the bound a receive must not wait in the call: the socket polls instead.
        socket.native_non_blocking(true, error);
    }
}

std::size_t receiveSome(asio::generic::stream_protocol::socket& socket, char* data,
                        std::size_t size, bool wait, std::error_code& error) {
    for (;;) {
        const ssize_t received =
            ::recv(socket.native_handle(), data, size, wait ? 0 : MSG_DONTWAIT);
        if (received > 0) {
            error.clear();
            return static_cast<std::size_t>(received);
        }
        if (received == 0) {
            error = asio::error::eof;
            return 0;
        }
        const int code = errno;
        // Without wait the call cannot block, so repeating it after a signal costs no time; with
        // wait, a repeat would start the full receive timeout again.
        if (code == EINTR && !wait) {
            continue;
        }
        // A wait that a signal cut short goes on as a poll, within what is left of the timeout.
        error = code == EINTR ? std::error_code(asio::error::would_block)
                              : std::error_code(code, asio::error::get_system_category());
        return 0;
    }
}

std::size_t sendSome(asio::generic::stream_protocol::socket& socket,
                     const asio::const_buffer* parts, std::size_t count, std::error_code& error) {
    std::array<iovec, maxParts> vectors{};
    std::size_t used = 0;
    for (std::size_t index = 0; index < count && used < maxParts; ++index) {
        // Empty parts take no slot, so sizes 10, 0 and 20 fill two vectors and leave room for two
        // more parts.
        if (parts[index].size() != 0) {
            vectors[used].iov_base = const_cast<void*>(parts[index].data());
            vectors[used].iov_len = parts[index].size();
            ++used;
        }
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = used;
    for (;;) {
        const ssize_t sent =
            ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // May be less than the total of the parts; the caller has to work out from the count where
        // its next send begins.
        if (sent >= 0) {
            error.clear();
            return static_cast<std::size_t>(sent);
        }
        if (errno != EINTR) {
            error = std::error_code(errno, asio::error::get_system_category());
            return 0;
        }
    }
}
#endif

} // namespace Velmora::Net::VmQuorvane::Channel
