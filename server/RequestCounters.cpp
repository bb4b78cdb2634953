/*
 * Maps an operation name, an answer's code or a latency to a slot of a fixed array and bumps the
 * counter there; addTo() adds one thread's counters to totals that the caller carries from thread
 * to thread. operationIndex() yields the index that countRequest() and countLatency() use
 * unchecked, so other values must not be passed.
 */
#include "server/RequestCounters.h"

#include <algorithm>

namespace Velmora::Net::VmQuorvane::Server {

std::size_t RequestCounters::operationIndex(std::string_view operation) {
    // The search leaves out the last entry, so an unknown name ends on it: index 10, "other".
    const auto found = std::find(countedOperations.begin(), countedOperations.end() - 1, operation);
    return static_cast<std::size_t>(found - countedOperations.begin());
}

void RequestCounters::countRequest(std::size_t operation, int code) {
    bump(requests_[operation]);
    if (code != 0) {
        countRefusal(code);
    }
}

void RequestCounters::countRefusal(int code) {
    // An unlisted code yields index 5, the extra slot (otherFailure).
    const auto found = std::find(countedFailureCodes.begin(), countedFailureCodes.end(), code);
    bump(failures_[static_cast<std::size_t>(found - countedFailureCodes.begin())]);
}

void RequestCounters::countLatency(std::size_t operation, Duration latency) {
    // A negative latency would become a huge number in the unsigned cast.
    const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count()));
    // Bounds are inclusive: 50000 ns falls in bucket 0, 50001 ns in bucket 1, and anything over
    // one second in bucket 13.
    const auto bucket =
        std::find_if(latencyBoundsMicros.begin(), latencyBoundsMicros.end(),
                     [nanos](std::uint64_t bound) { return nanos <= bound * 1000; });
    bump(
        latencyBuckets_[operation][static_cast<std::size_t>(bucket - latencyBoundsMicros.begin())]);
    bump(latencyNanos_[operation], nanos);
}

void RequestCounters::addTo(RequestTotals& totals) const {
    const auto read = [](const Counter& counter) {
        return counter.load(std::memory_order_relaxed);
    };
    totals.connectionsAccepted += read(connectionsAccepted_);
    totals.receives += read(receives_);
    totals.sends += read(sends_);
    for (std::size_t op = 0; op < countedOperations.size(); ++op) {
        totals.requests[op] += read(requests_[op]);
        totals.latencyNanos[op] += read(latencyNanos_[op]);
        for (std::size_t b = 0; b < latencyBuckets_[op].size(); ++b) {
            totals.latencyBuckets[op][b] += read(latencyBuckets_[op][b]);
        }
    }
    for (std::size_t code = 0; code < failures_.size(); ++code) {
        totals.failures[code] += read(failures_[code]);
    }
}

} // namespace Velmora::Net::VmQuorvane::Server
