#ifndef VMQRV_TOOLS_VMQRV_COMMANDS_H
#define VMQRV_TOOLS_VMQRV_COMMANDS_H

#include "Options.h"

namespace Velmora::Net::VmQuorvane::Cli {

// The subcommands that run one operation each. They return an exit code and leave the library's
// exceptions to the caller (runReportingFailures). Each process is a connection of its own, so
// every command that needs an identity first registers --server-id and --client-id: registering
// again is harmless and keeps the client's queue.

// getStatus: prints that the service answers.
int runStatus(const Options& options);
// registerClient: prints the shared clients, one per line.
int runRegister(const Options& options);
// registerClient, then getSharedClients: prints the shared clients, one per line.
int runClients(const Options& options);
// registerClient, then putEvents of the file or standard input: prints the clients the events
// were delivered to, one per line.
int runPut(const Options& options);
// registerClient, then getEvents: writes the events to standard output as they are. With
// --follow, fetches again after each pause until SIGINT or SIGTERM.
int runGet(const Options& options);
// registerClient, then unregisterClient: prints the remaining clients, one per line.
int runUnregister(const Options& options);

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
