/*
 * Runs an action and turns an exception of the library, the tool or the C++ standard library into
 * one call of reportFailure, which prints it and hands back the exit code. The channel's last
 * error is read before the action and again on failure, because a bare connection message gets its
 * cause only from there.
 */
#include "FailureReport.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <vmqrv/vmqrv.h>

#include "ChannelRequest.h"
#include "ExitCode.h"
#include "Output.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using namespace Velmora::Net::VmQuorvane::Client;
using Velmora::Net::VmQuorvane::Util::DomException;

} // namespace

int runReportingFailures(bool json, const std::function<int()>& action) {
    // Tells a reason left by an earlier call from one that this action caused: a text that has not
    // changed is not reported as the cause.
    const std::string before = lastChannelError();
    const auto report = [&](const char* className, std::optional<int> code,
                            const std::string& message) {
        const std::string reason = lastChannelError();
        // With the reason "refused" the line ends in "refused (VmQRVConnectionException: VmQRV
        // Connection failed)", and the JSON message is "refused" alone.
        if (message == connectionFailed && reason != before && !reason.empty()) {
            return reportFailure(json, exitFailure, className, code, reason,
                                 std::string(toolFailure) + ": " + reason + " (" + className +
                                     ": " + message + ")");
        }
        return reportFailure(json, exitFailure, className, code, message);
    };
    // The family has no virtual members, so the class is found by one handler per class, the
    // most derived first.
    try {
        return action();
    } catch (const ToolFailure& failure) {
        // ToolFailure is a std::runtime_error, so this handler must stand before the one for
        // std::exception, which would lose its code and its own exit code.
        return reportFailure(json, failure.exitCode, toolFailure, failure.code, failure.what());
    } catch (const VmQRVConnectionException& failure) {
        return report("VmQRVConnectionException", failure.getType(), failure.getMessage());
    } catch (const VmQRVProtocolException& failure) {
        return report("VmQRVProtocolException", failure.getType(), failure.getMessage());
    } catch (const VmQRVRuntimeException& failure) {
        return report("VmQRVRuntimeException", failure.getType(), failure.getMessage());
    } catch (const VmQRVUnrecognisedException& failure) {
        return report("VmQRVUnrecognisedException", failure.getType(), failure.getMessage());
    } catch (const VmQRVException& failure) {
        return report("VmQRVException", failure.getType(), failure.getMessage());
    } catch (const Exception& failure) {
        return report("Exception", failure.getType(), failure.getMessage());
    } catch (const DomException& failure) {
        return report("DomException", std::nullopt, failure.getMessage());
    } catch (VmQRVProtocolException* failure) {
        // A thrown pointer matches none of the handlers that catch by reference. The unique_ptr
        // deletes the object on return, after report has used it.
        const std::unique_ptr<VmQRVProtocolException> owned(failure);
        return report("VmQRVProtocolException", owned->getType(), owned->getMessage());
    } catch (const std::exception& failure) {
        return reportFailure(json, exitFailure, toolFailure, std::nullopt, failure.what());
    }
}

} // namespace Velmora::Net::VmQuorvane::Cli
