#ifndef VMQRV_TESTS_SUPPORT_CUTTINGPROXY_H
#define VMQRV_TESTS_SUPPORT_CUTTINGPROXY_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeService.h"
#include "tests/support/RawConnection.h"

namespace Velmora::Net::VmQuorvane::Testing {

// Carries frames between the channel and quorvane-service, one connection at a time: the first
// connection to the first service, each later one to the next (the last one for all that
// follow). Places are those of tests/support/PeerSocket.h. On the first connection it waits for the
// service's answer to the first request, so that the request was served, and then closes the
// connection to the channel without passing that answer on.
class CuttingProxy {
public:
    CuttingProxy(const std::string& listenPlace, std::vector<std::string> servicePlaces);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    // Where the channel reaches the proxy.
    const std::string& endpoint() const { return listener_.endpoint(); }

    // Stops once the channel's connection has ended; gives the requests that reached a service,
    // in their order.
    std::vector<Frame> stop();

private:
    void run();

    const std::vector<std::string> servicePlaces_;
    FakeService listener_;
    std::atomic<bool> stopping_{false};
    std::vector<Frame> requests_;
    std::thread thread_;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
