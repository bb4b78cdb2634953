#include "transport/ChannelError.h"

#include <vmqrv/Exception.h>
#include <vmqrv/VmQrvBinding.h>

namespace Velmora::Net::VmQuorvane::Client {

std::string getLastErrorText() {
    const char* text = nullptr;
    const int status = VmQrv_GetLastError(&text);
    if (text != nullptr) {
        return status == 0 ? std::string(text) : std::string();
    }
    return status != 0 ? "Could not retrieve last error message." : "No error message received";
}

void throwChannelError(int code) {
    const std::string message = getLastErrorText();
    switch (code) {
    case 1001:
    case -2996:
    case -2997:
    case -2998:
    case -2999:
    case -3001:
        throw VmQRVConnectionException(message);
    case 1002:
    case -751:
    case -3017:
    case -3099:
        throw VmQRVProtocolException(message);
    case 1003:
    case -3009:
    case -3010:
    case -3016:
        throw VmQRVRuntimeException(message);
    default:
        throw VmQRVUnrecognisedException(message);
    }
}

} // namespace Velmora::Net::VmQuorvane::Client
