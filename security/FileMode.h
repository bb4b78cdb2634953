#ifndef VMQRV_SECURITY_FILEMODE_H
#define VMQRV_SECURITY_FILEMODE_H

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace Velmora::Net::VmQuorvane::Security {

// A file's permission bits as chmod takes them ("0644"), for the messages that refuse a file or
// folder others may read or change (POSIX only).
inline std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace Velmora::Net::VmQuorvane::Security

#endif
