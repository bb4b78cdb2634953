#ifndef VMQRV_WIRE_BUFFERLIMITS_H
#define VMQRV_WIRE_BUFFERLIMITS_H

#include <cstddef>

// How large the buffers on either side of the channel may grow, and how much of them is kept.
namespace Velmora::Net::VmQuorvane::Wire {

// Largest answer the client library accepts: the largest capacity that doubling from the answer
// piece size reaches in a signed 32-bit length. A queue limit above it could never be delivered.
constexpr std::size_t maxAnswerBytes = std::size_t{1} << 30;

// Most the channel gathers of a header block or of a body for a service behind a socket, whose
// own limits it does not know: the service refuses what exceeds them.
constexpr std::size_t maxRequestPartBytes = maxAnswerBytes;

// A request or answer buffer that grew beyond this capacity gives its memory back when it is
// emptied; a smaller one is kept for the next exchange.
constexpr std::size_t keptBufferCapacity = std::size_t{4} << 20;

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
