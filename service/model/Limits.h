#ifndef VMQRV_SERVICE_MODEL_LIMITS_H
#define VMQRV_SERVICE_MODEL_LIMITS_H

#include <chrono>
#include <cstddef>

#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Service {

// The bounds the service enforces on every request. Its memory is bounded by
// maxTotalQueuedBytes (queued events and request bodies still arriving, each event text stored
// once however many clients it goes to) plus a small fixed amount per connection.
struct Limits {
    std::size_t maxHeaderBytes = std::size_t{64} * 1024;        // header block, line ends included
    std::size_t maxBodyBytes = std::size_t{16} * 1024 * 1024;   // request body
    std::size_t maxQueuedBytes = std::size_t{64} * 1024 * 1024; // events waiting for one client
    std::size_t maxTotalQueuedBytes = std::size_t{1} << 30;     // all queued and arriving bytes
    std::size_t maxClients = 10000;                 // registered clients, all server IDs
    std::chrono::milliseconds deliveryLease{30000}; // how long a fetch holds its events
    // The answers kept per client for repeated requests, and for how long.
    std::size_t recordedRequests = Wire::recordedRequests;
    std::chrono::milliseconds recordedRequestAge = Wire::recordedRequestAge;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
