#ifndef VMQRV_TOOLS_VMQRV_EXITCODE_H
#define VMQRV_TOOLS_VMQRV_EXITCODE_H

// The exit codes of vmqrv.
namespace Velmora::Net::VmQuorvane::Cli {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;  // the service or the transport to it failed
constexpr int exitUsage = 2;    // the command line or its input cannot be used
constexpr int exitNoEvents = 3; // get --wait-ms: the time passed without events

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
