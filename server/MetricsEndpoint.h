#ifndef VMQRV_SERVER_METRICSENDPOINT_H
#define VMQRV_SERVER_METRICSENDPOINT_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "security/AccessControl.h"
#include "wire/Endpoint.h"

#ifdef VMQRV_WITH_TLS
#include "security/Tls.h"
#endif

namespace httplib { // NOLINT(readability-identifier-naming): the HTTP library's namespace
class Server;
}

namespace Velmora::Net::VmQuorvane::Server {

// The HTTP endpoint of an operator, on threads of its own: /metrics in the Prometheus text
// format, /healthz (200 while the server's threads are serving, else 503), /readyz (200 while
// it accepts connections, else 503) and a page at / that links them. It answers GET and HEAD;
// any other method gets 405. Plain HTTP, or HTTPS that requires a client certificate whose
// entry in the access file names the metrics right (or the operator's): any other peer is
// answered 403.
class MetricsEndpoint {
public:
    struct Probes {
        std::function<std::string()> metrics;
        std::function<bool()> live;
        std::function<bool()> ready;
    };

    // Plain HTTP.
    explicit MetricsEndpoint(Probes probes);
#ifdef VMQRV_WITH_TLS
    // HTTPS with the service's certificate and its client CA; the access file decides who may
    // read. Throws std::runtime_error when the files cannot be used.
    MetricsEndpoint(Probes probes, const Security::TlsServerFiles& files,
                    const Security::AccessControl& access);
#endif
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds a TCP address (port 0: any free port). Throws std::runtime_error when it cannot.
    // Returns the address bound.
    Wire::Endpoint bind(const Wire::Endpoint& endpoint);
    // Serves what bind() bound until the object goes.
    void start();

private:
    // The routes; with an access file, only client certificates it gives the metrics right.
    void route(const Security::AccessControl* access);

    const Probes probes_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
