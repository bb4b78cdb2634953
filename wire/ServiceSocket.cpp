#include "wire/ServiceSocket.h"

#if !defined(_WIN32)
#include <cstdlib>
#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Wire {

std::string privateSocketFolder() {
    return "/tmp/quorvane-service-" + std::to_string(::getuid());
}

std::string ownServiceSocket() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return (runtime != nullptr && *runtime != '\0' ? std::string(runtime) : privateSocketFolder()) +
           "/quorvane-service.sock";
}

} // namespace Velmora::Net::VmQuorvane::Wire
#endif
