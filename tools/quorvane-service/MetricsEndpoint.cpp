/*
 * Serves metrics and two health probes over HTTP by calling the functions given in Probes. The
 * routes are set up in the constructor; bind() must then succeed before start() runs the accept
 * loop on a thread of its own. The destructor stops that loop and joins the thread. Handlers run
 * on the library's pool threads, so the probe functions must bear concurrent calls.
 */
#include "MetricsEndpoint.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <httplib.h>

namespace Velmora::Net::VmQuorvane::Server {

namespace {

constexpr int httpThreads = 2; // scrapes and probes are few; they never wait on each other long
constexpr int ioTimeoutSeconds = 5;

void probe(httplib::Response& response, bool good, const char* yes, const char* no) {
    response.status = good ? 200 : 503;
    response.set_content(good ? yes : no, "text/plain; charset=utf-8");
}

} // namespace

MetricsEndpoint::MetricsEndpoint(Probes probes)
    : probes_(std::move(probes)), http_(std::make_unique<httplib::Server>()) {
    // The library calls this when it starts listening and deletes the pool itself.
    http_->new_task_queue = [] { return new httplib::ThreadPool(httpThreads); };
    http_->set_read_timeout(ioTimeoutSeconds, 0);
    http_->set_write_timeout(ioTimeoutSeconds, 0);
    http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(probes_.metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    http_->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        probe(response, probes_.live(), "ok\n", "a serving thread is stuck\n");
    });
    http_->Get("/readyz", [this](const httplib::Request&, httplib::Response& response) {
        probe(response, probes_.ready(), "ready\n", "not accepting connections\n");
    });
}

MetricsEndpoint::~MetricsEndpoint() {
    // Without start() there is no thread, and nothing to wait for or stop.
    if (thread_.joinable()) {
        // A stop before the loop runs would not reach it: wait until it runs, or has ended.
        while (!http_->is_running() && !finished_.load()) {
            std::this_thread::yield();
        }
        http_->stop();
        thread_.join();
    }
}

Wire::Endpoint MetricsEndpoint::bind(const Wire::Endpoint& endpoint) {
    Wire::Endpoint bound = endpoint;
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    // The two library calls report differently, one with a port or a negative number and the other
    // with a bool; both are brought to a port, or -1 on failure.
    const int port = endpoint.port == 0 ? http_->bind_to_any_port(endpoint.host)
                     : http_->bind_to_port(endpoint.host, endpoint.port) ? endpoint.port
                                                                         : -1;
    if (port < 0) {
        throw std::runtime_error("cannot serve metrics on " + endpoint.text() +
                                 (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
    }
    bound.port = static_cast<std::uint16_t>(port);
    return bound;
}

void MetricsEndpoint::start() {
    thread_ = std::thread([this] {
        http_->listen_after_bind();
        // Set however the loop ends, so that a listen that fails at once cannot leave the
        // destructor waiting for is_running() forever.
        finished_.store(true);
    });
}

} // namespace Velmora::Net::VmQuorvane::Server
