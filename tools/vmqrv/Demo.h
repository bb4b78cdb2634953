#ifndef VMQRV_TOOLS_VMQRV_DEMO_H
#define VMQRV_TOOLS_VMQRV_DEMO_H

#include "Options.h"

namespace Velmora::Net::VmQuorvane::Cli {

// The demonstration: two clients of one server ID register, one puts events, the other gets
// them, and every step is printed, on the service of VMQRV_ENDPOINT (main sets it to embedded
// unless --endpoint names another). Leaves the library's exceptions to the caller.
int runDemo(const Options& options);

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
