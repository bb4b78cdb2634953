#ifndef VMQRV_WIRE_WHOLETRANSFER_H
#define VMQRV_WIRE_WHOLETRANSFER_H

#include <cstddef>
#include <limits>
#include <system_error>

namespace Velmora::Net::VmQuorvane::Wire {

// Completion condition for asio::async_read and asio::async_write that hands the socket all that
// is left of the buffers in each system call. Asio's default asks for at most 64 KiB per call,
// which splits a 1 MiB frame into 16 calls, each with a wait for readiness in between.
struct WholeTransfer {
    std::size_t operator()(const std::error_code& error, std::size_t) const {
        return error ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
