#ifndef VMQRV_SERVER_SERVICEPROGRAM_H
#define VMQRV_SERVER_SERVICEPROGRAM_H

#include "server/ServiceOptions.h"

namespace Velmora::Net::VmQuorvane::Server {

// Serves with @p options until SIGINT or SIGTERM: reads the security files, opens the store and
// the log, listens (and serves metrics with --metrics), prints "listening on ENDPOINT" once it
// accepts connections. Returns the exit code of quorvane-service, having printed why on
// standard error when it is not 0.
int runService(ServiceOptions options);

} // namespace Velmora::Net::VmQuorvane::Server

#endif
