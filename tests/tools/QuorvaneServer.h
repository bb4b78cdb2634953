#ifndef VMQRV_TESTS_TOOLS_QUORVANESERVER_H
#define VMQRV_TESTS_TOOLS_QUORVANESERVER_H

#include "ChildProcess.h"

#include <memory>
#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// A quorvane-service process on a Unix socket in a fresh temporary folder, logging every
// request. The constructor returns once the server has said it is ready, and throws if it does
// not within a few seconds.
class QuorvaneServer {
public:
    explicit QuorvaneServer(const std::string& program);
    ~QuorvaneServer();
    QuorvaneServer(const QuorvaneServer&) = delete;
    QuorvaneServer& operator=(const QuorvaneServer&) = delete;

    // "unix:" and the socket's path.
    const std::string& endpoint() const { return endpointText; }
    // Stops the server with SIGTERM and returns how it ended, its request log included.
    Outcome stop();

private:
    std::string folder;
    std::string endpointText;
    std::unique_ptr<ChildProcess> process;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
