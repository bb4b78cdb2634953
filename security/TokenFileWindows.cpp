#include "security/TokenFile.h"

namespace Velmora::Net::VmQuorvane::Security {

// Who may read a file is a matter of its access control list on Windows, which this build does
// not inspect; a token whose secrecy cannot be checked is refused.
std::string readTokenFile(const std::string& path, std::string&) {
    return "the token file " + path +
           " cannot be used: Windows builds cannot check who may read it (VMQRV_TOKEN_FILE is "
           "not available on Windows builds)";
}

} // namespace Velmora::Net::VmQuorvane::Security
