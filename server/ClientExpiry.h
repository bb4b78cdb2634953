#ifndef VMQRV_SERVER_CLIENTEXPIRY_H
#define VMQRV_SERVER_CLIENTEXPIRY_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/RequestLog.h"
#include "service/ServiceCore.h"

namespace Velmora::Net::VmQuorvane::Server {

// --client-expiry: a thread of its own removes, every period, the clients that no request has
// used for longer than the expiry, with their queues, and says so for each one (see
// RequestLog::notice). A store that fails is tried again at the next period.
class ClientExpiry {
public:
    ClientExpiry(Service::ServiceCore& service, const RequestLog& log,
                 std::chrono::milliseconds expiry);
    // Stops the thread; a sweep under way ends first.
    ~ClientExpiry();
    ClientExpiry(const ClientExpiry&) = delete;
    ClientExpiry& operator=(const ClientExpiry&) = delete;

    // A tenth of the expiry, from 100 ms to one minute: a client goes at most that much after
    // its time.
    static std::chrono::milliseconds period(std::chrono::milliseconds expiry);

private:
    void run();
    void sweep();

    Service::ServiceCore& service_;
    const RequestLog& log_;
    const std::chrono::milliseconds expiry_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
