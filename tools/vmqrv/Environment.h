#ifndef VMQRV_TOOLS_VMQRV_ENVIRONMENT_H
#define VMQRV_TOOLS_VMQRV_ENVIRONMENT_H

#include <cstdlib>

namespace Velmora::Net::VmQuorvane::Cli {

// Sets a variable of this process's environment, where the channel library reads its settings.
inline void setEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
