/*
 * Turns exceptions that escape a command into one line on standard error and the exit code
 * exitFailure. runReportingFailures calls the action inside a chain of handlers, and each passes
 * its class name and message to report. The order of the handlers decides which name is printed,
 * so a new class has to go before its bases.
 */
#include "FailureReport.h"

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <vmqrv/vmqrv.h>

#include "ExitCode.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using namespace Velmora::Net::VmQuorvane::Client;
using Velmora::Net::VmQuorvane::Util::DomException;

int report(const char* className, const std::string& message) {
    std::cerr << className << ": " << message << '\n';
    return exitFailure;
}

} // namespace

int runReportingFailures(const std::function<int()>& action) {
    // The family has no virtual members, so the class is found by one handler per class, the
    // most derived first.
    try {
        // The action's own exit code passes through unchanged, including a failure it has already
        // reported itself.
        return action();
    } catch (const VmQRVConnectionException& failure) {
        return report("VmQRVConnectionException", failure.getMessage());
    } catch (const VmQRVProtocolException& failure) {
        return report("VmQRVProtocolException", failure.getMessage());
    } catch (const VmQRVRuntimeException& failure) {
        return report("VmQRVRuntimeException", failure.getMessage());
    } catch (const VmQRVUnrecognisedException& failure) {
        return report("VmQRVUnrecognisedException", failure.getMessage());
    } catch (const VmQRVException& failure) {
        return report("VmQRVException", failure.getMessage());
    } catch (const Exception& failure) {
        return report("Exception", failure.getMessage());
    } catch (const DomException& failure) {
        return report("DomException", failure.getMessage());
    } catch (VmQRVProtocolException* failure) {
        // A handler for a reference does not match a thrown pointer, so this case needs its own.
        // The object lives until report has written its message.
        const std::unique_ptr<VmQRVProtocolException> owned(failure);
        return report("VmQRVProtocolException", owned->getMessage());
    } catch (const std::exception& failure) {
        // Standard library failures are printed under the tool's name instead of a class name.
        // Anything thrown that matches no handler here goes on to the caller.
        return report("vmqrv", failure.what());
    }
}

} // namespace Velmora::Net::VmQuorvane::Cli
