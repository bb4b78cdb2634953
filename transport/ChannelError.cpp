/*
 * Maps a channel failure code to the exception class to throw, with the channel's own last error
 * text as the message.
 */
#include "transport/ChannelError.h"

#include <vmqrv/Exception.h>
#include <vmqrv/VmQrvBinding.h>

#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Client {

std::string getLastErrorText() {
    const char* text = nullptr;
    const int status = VmQrv_GetLastError(&text);
    // A text that arrives with a non-zero status is not used: the result is empty then. Without a
    // text, the status decides between a failed query and a channel with nothing to report.
    if (text != nullptr) {
        return status == 0 ? std::string(text) : std::string();
    }
    return status != 0 ? "Could not retrieve last error message." : "No error message received";
}

void throwChannelError(int code) {
    const std::string message = getLastErrorText();
    namespace FailureCode = Wire::FailureCode;
    switch (code) {
    case FailureCode::badConfiguration:
    case FailureCode::cannotConnect:
    case FailureCode::connectionLost:
    case FailureCode::timedOut:
    case FailureCode::badSettings:
    case FailureCode::serviceUnavailable:
        throw VmQRVConnectionException(message);
    case FailureCode::badInitArguments:
    case FailureCode::malformedFrame:
    case FailureCode::requestRefused:
    case FailureCode::outOfOrder:
        throw VmQRVProtocolException(message);
    case FailureCode::initFailure:
    case FailureCode::serviceFailure:
    case FailureCode::overLimit:
    case FailureCode::localFailure:
        throw VmQRVRuntimeException(message);
    // A code outside the lists above still throws, as [[noreturn]] requires.
    default:
        throw VmQRVUnrecognisedException(message);
    }
}

} // namespace Velmora::Net::VmQuorvane::Client
