#ifndef VMQRV_WIRE_REGISTRATIONQUERY_H
#define VMQRV_WIRE_REGISTRATIONQUERY_H

#include <string_view>

namespace Velmora::Net::VmQuorvane::Wire {

// The operation of the service VmQRVRequest by which a client asks whether its identity
// (Server-ID, Client-ID) is registered, without registering it: no body, the answer
// {"registered":true} or {"registered":false}. It changes nothing, does not count as a use of the
// client, and needs no operation of its own in an access file: an entry that covers both IDs
// may ask.
inline constexpr std::string_view registrationQuery = "isRegistered";

inline constexpr std::string_view registeredAnswer = "{\"registered\":true}";
inline constexpr std::string_view unregisteredAnswer = "{\"registered\":false}";

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
