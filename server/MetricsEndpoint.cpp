/*
 * Serves an operator's figures and health probes over HTTP, or over HTTPS with client
 * certificates. Both constructors end in route(), which sets the limits, the handlers and a filter
 * that runs ahead of them. The order of calls is bind(), which reports the address taken, then
 * start(), which runs the listening loop on thread_. A request passes the filter first and then
 * reaches a handler that calls one of the probes_ on a pool thread. The destructor ends the loop
 * and joins the thread, using finished_ to learn of a loop that has already returned.
 */
#include "server/MetricsEndpoint.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <httplib.h>

namespace Velmora::Net::VmQuorvane::Server {

namespace {

constexpr int httpThreads = 2; // scrapes and probes are few; they never wait on each other long
// Bounds how long a silent or slow peer can hold one of the few pool threads.
constexpr int ioTimeoutSeconds = 5;

constexpr const char* landingPage =
    "<!DOCTYPE html>\n<html><head><title>quorvane-service</title></head><body>\n"
    "<h1>quorvane-service</h1>\n<ul>\n"
    "<li><a href=\"/metrics\">/metrics</a>: the figures, in the Prometheus text format</li>\n"
    "<li><a href=\"/healthz\">/healthz</a>: 200 while every serving thread is serving</li>\n"
    "<li><a href=\"/readyz\">/readyz</a>: 200 while it accepts connections</li>\n"
    "</ul>\n</body></html>\n";

// A false result becomes 503, so a caller can judge by the status alone; the text is for people.
void probe(httplib::Response& response, bool good, const char* yes, const char* no) {
    response.status = good ? 200 : 503;
    response.set_content(good ? yes : no, "text/plain; charset=utf-8");
}

#ifdef VMQRV_WITH_TLS
// Why the client certificate of a request may not read the endpoint, or an empty string.
std::string certificateRefusal(const Security::AccessControl& access,
                               const httplib::Request& request) {
    Security::PeerIdentity peer;
    Security::readPeerCertificate(const_cast<SSL*>(request.ssl), peer);
    // Holding the shared_ptr keeps this set of rules alive while grant, a plain pointer that owns
    // nothing, is in use.
    const std::shared_ptr<const Security::AccessRules> rules = access.rules();
    const Security::Grant* grant = rules->find(peer);
    if (grant == nullptr) {
        return peer.describe() + " has no entry in the access file";
    }
    const std::string refusal = grant->refusal(Security::metricsOperation, nullptr, nullptr);
    return refusal.empty() ? refusal : peer.describe() + " " + refusal;
}
#endif

} // namespace

MetricsEndpoint::MetricsEndpoint(Probes probes)
    : probes_(std::move(probes)), http_(std::make_unique<httplib::Server>()) {
    route(nullptr);
}

#ifdef VMQRV_WITH_TLS
MetricsEndpoint::MetricsEndpoint(Probes probes, const Security::TlsServerFiles& files,
                                 const Security::AccessControl& access)
    : probes_(std::move(probes)) {
    // Declared before the server because the setup callback writes to it by reference. The
    // callback runs inside the SSLServer constructor, so the references it captures do not outlive
    // their targets.
    std::string fault;
    http_ = std::make_unique<httplib::SSLServer>([&files, &fault](SSL_CTX& context) {
        fault = Security::configureServerContext(&context, files);
        return fault.empty();
    });
    // A callback that returned false leaves the server invalid. If the library failed on its own,
    // fault is still empty and the general text is used.
    if (!http_->is_valid()) {
        throw std::runtime_error("--metrics: " + (fault.empty() ? "cannot set up TLS" : fault));
    }
    // The filter keeps this pointer, so the AccessControl must outlive the endpoint.
    route(&access);
}
#endif

// Runs once per object, before the loop starts, since the pool is created from new_task_queue when
// listening begins.
void MetricsEndpoint::route(const Security::AccessControl* access) {
    // The library takes ownership of the pool returned here and deletes it when the loop ends.
    http_->new_task_queue = [] { return new httplib::ThreadPool(httpThreads); };
    http_->set_read_timeout(ioTimeoutSeconds, 0);
    http_->set_write_timeout(ioTimeoutSeconds, 0);
    // Handlers run on the pool's threads, so two requests can call the probes at the same time;
    // the functions in Probes must allow that. HEAD requests are served by the Get handlers too.
    http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(probes_.metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    http_->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        probe(response, probes_.live(), "ok\n", "a serving thread is stuck\n");
    });
    http_->Get("/readyz", [this](const httplib::Request&, httplib::Response& response) {
        probe(response, probes_.ready(), "ready\n", "not accepting connections\n");
    });
    http_->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(landingPage, "text/html; charset=utf-8");
    });
    // Before the routes, and before a body is read: every method but GET and HEAD is refused,
    // and over HTTPS every client certificate whose entry lacks the metrics right.
    http_->set_pre_routing_handler(
        [access](const httplib::Request& request, httplib::Response& response) {
            if (request.method != "GET" && request.method != "HEAD") {
                response.status = 405;
                response.set_header("Allow", "GET, HEAD");
                response.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
#ifdef VMQRV_WITH_TLS
            if (access != nullptr) {
                // An empty text means the certificate is admitted, and the request goes on to its
                // route.
                if (const std::string refused = certificateRefusal(*access, request);
                    !refused.empty()) {
                    response.status = 403;
                    response.set_content(refused + "\n", "text/plain; charset=utf-8");
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
#else
            (void)access; // only HTTPS has an access file to ask
#endif
            // Unhandled passes the request on to the routes above; Handled sends the response as
            // it stands.
            return httplib::Server::HandlerResponse::Unhandled;
        });
}

MetricsEndpoint::~MetricsEndpoint() {
    // Not joinable means start() was never called, so there is no loop to stop. A std::thread
    // destroyed while joinable would end the process, hence the join below.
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
    // Cleared so that the message below does not report an error left by some earlier call. A
    // failure that sets no errno then gives no reason text.
    errno = 0;
    // Port 0 yields the port the system chose, or -1. A fixed port such as 9100 yields 9100 when
    // the bind succeeds, else -1, so one test covers both ways.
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

// Needs a successful bind() first, and may be called once: assigning to a thread_ that is still
// joinable would end the process.
void MetricsEndpoint::start() {
    thread_ = std::thread([this] {
        http_->listen_after_bind();
        // Set however the loop ended, so that the destructor's wait can finish.
        finished_.store(true);
    });
}

} // namespace Velmora::Net::VmQuorvane::Server
