/*
 * Reports the version text compiled into the library from its version header.
 */
#include <vmqrv/version.h>

namespace Velmora::Net::VmQuorvane {

const char* libraryVersion() noexcept {
    return VMQRV_VERSION_STRING;
}

} // namespace Velmora::Net::VmQuorvane
