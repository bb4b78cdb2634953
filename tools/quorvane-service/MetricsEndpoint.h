#ifndef VMQRV_TOOLS_METRICSENDPOINT_H
#define VMQRV_TOOLS_METRICSENDPOINT_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "wire/Endpoint.h"

namespace httplib { // NOLINT(readability-identifier-naming): the HTTP library's namespace
class Server;
}

namespace Velmora::Net::VmQuorvane::Server {

// The HTTP endpoint of an operator, on threads of its own: /metrics in the Prometheus text
// format, /healthz (200 while the server's threads are serving, else 503), /readyz (200 while
// it accepts connections, else 503) and a page at / that links them. It answers GET and HEAD;
// any other method gets 405.
class MetricsEndpoint {
public:
    struct Probes {
        std::function<std::string()> metrics;
        std::function<bool()> live;
        std::function<bool()> ready;
    };

    explicit MetricsEndpoint(Probes probes);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds a TCP address (port 0: any free port). Throws std::runtime_error when it cannot.
    // Returns the address bound.
    Wire::Endpoint bind(const Wire::Endpoint& endpoint);
    // Serves what bind() bound until the object goes.
    void start();

private:
    const Probes probes_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
