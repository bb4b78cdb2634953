#ifndef VMQRV_SERVER_METRICSTEXT_H
#define VMQRV_SERVER_METRICSTEXT_H

#include <cstddef>
#include <optional>
#include <string>

#include "server/ProcessFigures.h"
#include "server/RequestCounters.h"
#include "service/ServiceCore.h"

namespace Velmora::Net::VmQuorvane::Server {

// The figures of one server process at a scrape.
struct ServerFigures {
    std::size_t connections = 0;
    Service::Census census;
    std::size_t heldBytes = 0; // queued events and arriving requests, against the total bound
    std::size_t heldBytesPeak = 0;
    std::size_t heldBytesLimit = 0;
    std::size_t connectionBufferBytes = 0;
    RequestTotals totals;
    std::optional<ProcessFigures> process; // nullopt: no process_* figures
};

// The figures in the Prometheus text exposition format (version 0.0.4), with the process_*
// figures under the names Prometheus clients give them. No label carries a client or server ID:
// operations and failure codes are the only labels, from fixed sets.
std::string metricsText(const ServerFigures& figures);

} // namespace Velmora::Net::VmQuorvane::Server

#endif
