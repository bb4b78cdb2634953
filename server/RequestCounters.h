#ifndef VMQRV_SERVER_REQUESTCOUNTERS_H
#define VMQRV_SERVER_REQUESTCOUNTERS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Server {

// The operations counted by name, the operator's (listClients, removeClient, purgeQueue)
// included. Whatever else a request names counts as "other", so that no peer can add a label of
// its own.
inline constexpr std::array<std::string_view, 11> countedOperations = {
    "getStatus", "registerClient", "unregisterClient", "getSharedClients", "putEvents",
    "getEvents", "isRegistered",   "listClients",      "removeClient",     "purgeQueue",
    "other"};
// The failure codes the server answers with; any other counts as the last, "other".
inline constexpr std::array<int, 5> countedFailureCodes = {
    Wire::FailureCode::malformedFrame, Wire::FailureCode::serviceUnavailable,
    Wire::FailureCode::serviceFailure, Wire::FailureCode::overLimit,
    Wire::FailureCode::requestRefused};
inline constexpr std::size_t otherFailure = countedFailureCodes.size();
// The upper bounds of the latency buckets, in microseconds; the last bucket has none.
inline constexpr std::array<std::uint64_t, 13> latencyBoundsMicros = {
    50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 1000000};

// The counts of a server, summed from its threads' counters.
struct RequestTotals {
    std::uint64_t connectionsAccepted = 0;
    // Calls that received from or sent to a connection (over TLS: of the TLS layer).
    std::uint64_t receives = 0;
    std::uint64_t sends = 0;
    std::array<std::uint64_t, countedOperations.size()> requests{};
    std::array<std::uint64_t, countedFailureCodes.size() + 1> failures{};
    // Per operation, the answers in each latency bucket (not cumulative) and their total time.
    std::array<std::array<std::uint64_t, latencyBoundsMicros.size() + 1>, countedOperations.size()>
        latencyBuckets{};
    std::array<std::uint64_t, countedOperations.size()> latencyNanos{};
};

// The counters of one thread of the server. Only that thread writes them, with relaxed atomics
// and no read-modify-write; a scrape reads them from another thread and sums them. Aligned to a
// cache line of its own, so that threads never share one.
class alignas(64) RequestCounters {
public:
    using Duration = std::chrono::steady_clock::duration;

    static std::size_t operationIndex(std::string_view operation);

    void countConnection() { bump(connectionsAccepted_); }
    void countReceive() { bump(receives_); }
    void countSend() { bump(sends_); }
    // A request answered: 0 or the failure code of its answer.
    void countRequest(std::size_t operation, int code);
    // A connection turned away with a failure frame, before or instead of a request.
    void countRefusal(int code);
    // The time from a request's arrival whole to its answer written whole.
    void countLatency(std::size_t operation, Duration latency);

    void addTo(RequestTotals& totals) const;

private:
    using Counter = std::atomic<std::uint64_t>;
    static void bump(Counter& counter, std::uint64_t by = 1) {
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }

    Counter connectionsAccepted_{0};
    Counter receives_{0};
    Counter sends_{0};
    std::array<Counter, countedOperations.size()> requests_{};
    std::array<Counter, countedFailureCodes.size() + 1> failures_{};
    std::array<std::array<Counter, latencyBoundsMicros.size() + 1>, countedOperations.size()>
        latencyBuckets_{};
    std::array<Counter, countedOperations.size()> latencyNanos_{};
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
