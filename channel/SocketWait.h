#ifndef VMQRV_CHANNEL_SOCKETWAIT_H
#define VMQRV_CHANNEL_SOCKETWAIT_H

#include <chrono>
#include <system_error>

#include <asio.hpp>

namespace Velmora::Net::VmQuorvane::Channel {

enum class Readiness { readable, writable };

// Waits until the socket is readable or writable (or has an error or end to report, which the
// next call on it then returns) or the deadline passes (asio::error::timed_out). The one place
// where the channel waits on a socket by itself: poll, WSAPoll on Windows.
std::error_code waitForSocket(asio::generic::stream_protocol::socket& socket, Readiness readiness,
                              std::chrono::steady_clock::time_point deadline);

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
