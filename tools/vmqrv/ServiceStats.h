#ifndef VMQRV_TOOLS_VMQRV_SERVICESTATS_H
#define VMQRV_TOOLS_VMQRV_SERVICESTATS_H

#include "Options.h"

namespace Velmora::Net::VmQuorvane::Cli {

// service-stats: reads the metrics endpoint of a quorvane-service (--metrics-url) over HTTP and
// prints its figures as a table, or as one JSON object with --json.
int runServiceStats(const Options& options);

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
