#ifndef VMQRV_TESTS_SUPPORT_LISTENENDPOINT_H
#define VMQRV_TESTS_SUPPORT_LISTENENDPOINT_H

#include <string>

#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {

// Where a quorvane-service or a fake peer of a test listens: a socket named @p name in @p dir; on
// Windows, which has no Unix sockets, a port of the loopback that the listener chooses (the
// service's ready line, and so ServiceProcess::endpoint(), names it; FakeService::endpoint()).
inline std::string listenEndpoint(const TempDir& dir, const std::string& name) {
#if defined(_WIN32)
    static_cast<void>(dir);
    static_cast<void>(name);
    return "tcp:127.0.0.1:0";
#else
    return "unix:" + dir.path() + "/" + name;
#endif
}

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
