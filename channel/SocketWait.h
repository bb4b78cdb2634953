#ifndef VMQRV_CHANNEL_SOCKETWAIT_H
#define VMQRV_CHANNEL_SOCKETWAIT_H

#include <chrono>
#include <cstddef>
#include <system_error>

#include <asio.hpp>

namespace Velmora::Net::VmQuorvane::Channel {

enum class Readiness { readable, writable };

// Waits until the socket is readable or writable (or has an error or end to report, which the
// next call on it then returns) or the deadline passes (asio::error::timed_out). The one place
// where the channel waits on a socket by itself: poll, WSAPoll on Windows, and a receive that
// waits in the system call (below).
std::error_code waitForSocket(asio::generic::stream_protocol::socket& socket, Readiness readiness,
                              std::chrono::steady_clock::time_point deadline);

// Prepares a connected socket for the transfers below. On POSIX systems a receive may then wait
// for its first bytes in the system call, for at most @p timeout: an answer costs one receive
// where it would cost a receive that would block, a poll and a receive. Elsewhere the socket is
// non-blocking and every wait is a poll (so too where the bound cannot be set). Sends never wait
// in the call.
void prepareSocket(asio::generic::stream_protocol::socket& socket,
                   std::chrono::milliseconds timeout);

// Receives what has arrived, up to @p size bytes. With @p wait, and a socket that
// prepareSocket made able to, the call waits for the first bytes within the timeout given
// there; else, or when that passed without bytes (or a signal cut the wait short), it reports
// asio::error::would_block. The end of the connection is asio::error::eof.
std::size_t receiveSome(asio::generic::stream_protocol::socket& socket, char* data,
                        std::size_t size, bool wait, std::error_code& error);

// Sends what the socket takes now of @p count parts, without waiting (asio::error::would_block
// when it takes nothing).
std::size_t sendSome(asio::generic::stream_protocol::socket& socket,
                     const asio::const_buffer* parts, std::size_t count, std::error_code& error);

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
