#ifndef VMQRV_TRANSPORT_CHANNELERROR_H
#define VMQRV_TRANSPORT_CHANNELERROR_H

#include <string>

namespace Velmora::Net::VmQuorvane::Client {

// Turns a failure code of the message channel into an exception of the family, type code 0,
// with the channel's last error text as the message. Never returns.
[[noreturn]] void throwChannelError(int code);

// The channel's description of its last failure, copied; a fixed text when the channel has none.
std::string getLastErrorText();

} // namespace Velmora::Net::VmQuorvane::Client

#endif
