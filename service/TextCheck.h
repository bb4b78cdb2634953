#ifndef VMQRV_SERVICE_TEXTCHECK_H
#define VMQRV_SERVICE_TEXTCHECK_H

#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Service {

// Checks that a text is well-formed UTF-8 and holds only characters XML 1.0 can carry (header
// values end up in XML answers). Returns an empty string when the text is fine, else what is
// wrong and at which byte offset.
std::string findTextFault(std::string_view text);

} // namespace Velmora::Net::VmQuorvane::Service

#endif
