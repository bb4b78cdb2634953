#ifndef VMQRV_CHANNEL_TRACE_H
#define VMQRV_CHANNEL_TRACE_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Channel {

// What one exchange was, for the trace: never a byte of its header values or body but the
// operation's name.
struct TraceEntry {
    std::string_view headerBlock; // the operation's name is read from it
    std::string endpoint;
    std::size_t sent = 0;     // header block and body
    std::size_t received = 0; // the answer
    std::chrono::steady_clock::duration duration{};
    int code = 0;
};

// The trace of the process's exchanges that VMQRV_TRACE names: one line appended to the file
// per exchange, on any thread, each line written whole by one write. VmQrv_Init reads the
// variable; a file that cannot be opened is said once on standard error and leaves the trace
// off, the exchanges going on as without it.
namespace Trace {

// Opens the file that VMQRV_TRACE names (unset or empty: none), unless it is open already.
void configure();

// Appends the line of one exchange when a file is open. Costs one atomic load when none is.
void record(const TraceEntry& entry);

} // namespace Trace

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
