#ifndef VMQRV_SERVICE_LIMITS_H
#define VMQRV_SERVICE_LIMITS_H

#include <cstddef>

namespace Velmora::Net::VmQuorvane::Service {

// The bounds the service enforces on every request. Together they bound its memory: at most
// maxClients queues of at most maxQueuedBytes each, and one request of at most
// maxHeaderBytes + maxBodyBytes per connection being read.
struct Limits {
    std::size_t maxHeaderBytes = 64 * 1024;        // header block, line ends included
    std::size_t maxBodyBytes = 16 * 1024 * 1024;   // request body
    std::size_t maxQueuedBytes = 64 * 1024 * 1024; // events waiting for one client
    std::size_t maxClients = 10000;                // registered clients, all server IDs together
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
