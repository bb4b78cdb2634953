#ifndef VMQRV_TOOLS_VMQRV_FAILUREREPORT_H
#define VMQRV_TOOLS_VMQRV_FAILUREREPORT_H

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "ExitCode.h"

namespace Velmora::Net::VmQuorvane::Cli {

// The message of VmQRVConnectionException that says nothing of its cause (getStatus throws it).
inline constexpr const char* connectionFailed = "VmQRV Connection failed";

// A failure of the tool's own, with the channel's or the service's failure code where there is
// one, and the exit code it ends the tool with.
class ToolFailure : public std::runtime_error {
public:
    explicit ToolFailure(const std::string& message, std::optional<int> code = std::nullopt,
                         int exitCode = exitFailure)
        : std::runtime_error(message), code(code), exitCode(exitCode) {}

    std::optional<int> code;
    int exitCode;
};

// Runs @p action and returns its exit code. Every failure the library reports is written to
// standard error as "<class>: <message>" (with @p json also as an object on standard output,
// see reportFailure) and ends with exitFailure: each class of the exception family,
// DomException, and the pointer that getSharedClients throws (which is deleted); a ToolFailure
// as "vmqrv: <message>" with its exit code. Where the
// message is only connectionFailed, the channel's reason leads: "vmqrv: REASON (<class>:
// <message>)", and is the message of the object.
int runReportingFailures(bool json, const std::function<int()>& action);

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
