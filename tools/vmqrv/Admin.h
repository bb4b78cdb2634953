#ifndef VMQRV_TOOLS_VMQRV_ADMIN_H
#define VMQRV_TOOLS_VMQRV_ADMIN_H

#include "Options.h"

namespace Velmora::Net::VmQuorvane::Cli {

// The operator's commands (vmqrv admin ...): requests of the service's admin operations, sent
// through the channel to the quorvane-service that --endpoint or VMQRV_ENDPOINT names. They
// register nothing. A client is printed as one line of tab-separated fields: server ID, client
// ID, queued events, queued bytes, last use (UTC, ISO 8601) and the whole seconds since; or as
// a JSON object with --json.

// admin clients: every registered client (of --server-id, when given).
int runAdminClients(const Options& options);
// admin unregister: removes --client-id of --server-id with its queue; prints what it held.
int runAdminUnregister(const Options& options);
// admin purge: drops the events queued for the client; prints what was dropped.
int runAdminPurge(const Options& options);

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
