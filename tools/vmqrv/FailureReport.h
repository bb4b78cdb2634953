#ifndef VMQRV_TOOLS_VMQRV_FAILUREREPORT_H
#define VMQRV_TOOLS_VMQRV_FAILUREREPORT_H

#include <functional>

namespace Velmora::Net::VmQuorvane::Cli {

// Runs @p action and returns its exit code. Every failure the library reports is written to
// standard error as "<class>: <message>" and ends with exitFailure: each class of the exception
// family, DomException, and the pointer that getSharedClients throws (which is deleted).
int runReportingFailures(const std::function<int()>& action);

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
