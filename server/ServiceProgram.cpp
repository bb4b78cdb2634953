/*
 * Turns the parsed options into a running service and then an exit code. The security files and
 * the store are settled first, each with its own failure exit, because the server takes both from
 * the shared settings. The log, the server and an optional metrics endpoint are then built and
 * bound, in that order, before the run loop starts. The inner scope destroys the server before the
 * last log line is written and before the log it refers to goes away.
 */
#include "server/ServiceProgram.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "server/Platform.h"
#include "server/RequestLog.h"
#include "server/Server.h"
#include "server/ServerSecurity.h"
#include "stores/StoreOptions.h"
#include "wire/Endpoint.h"

#ifdef VMQRV_SERVICE_METRICS
#include "server/MetricsEndpoint.h"
#include "server/MetricsText.h"
#include "server/ProcessFigures.h"
#endif

namespace Velmora::Net::VmQuorvane::Server {

int runService(ServiceOptions options) {
    // Refers into the by-value options, so what is filled in below reaches the server and not the
    // caller's copy.
    ServerSettings& settings = options.settings;
    try {
        // The client listener has TLS only when it is a tls: one (the files may be there for
        // the metrics endpoint alone).
        ServerSecurity::Files listenerFiles = options.securityFiles;
        if (!options.listen.tls) {
            // Only the copy is cleared: options.securityFiles still holds the three paths when the
            // metrics endpoint needs them.
            listenerFiles.tlsCertificate.clear();
            listenerFiles.tlsKey.clear();
            listenerFiles.tlsClientCa.clear();
        }
        // Built for a listener without TLS too, since each session asks it for the access rules.
        settings.security = std::make_shared<ServerSecurity>(listenerFiles);
    } catch (const std::exception& error) {
        std::cerr << "quorvane-service: " << error.what() << '\n';
        return exitFailure;
    }

    try {
        settings.store = Stores::chooseStore(options.store, options.storeOptions);
    } catch (const std::invalid_argument& error) {
        std::cerr << "quorvane-service: --store: " << error.what() << '\n';
        return exitUsage;
    }

#ifdef SIGPIPE
    // Writing to a socket whose peer has gone would otherwise kill the process; ignored, it fails
    // with an error that ends just that session.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Platform::raiseDescriptorLimit();
    bool serving = false;
    try {
        // A log file wins over options.log: with both set, the file is opened. With neither there
        // is still an object, as notice() is called on it regardless.
        const std::unique_ptr<RequestLog> requestLog =
            !options.logFile.empty() ? std::make_unique<RequestLog>(options.logFile)
            : options.log            ? std::make_unique<RequestLog>(std::string())
                                     : std::make_unique<RequestLog>();
        {
            Server server(settings, *requestLog);
#ifdef VMQRV_SERVICE_METRICS
            // Bound before the socket, so that a metrics address in use leaves no socket file.
            std::unique_ptr<MetricsEndpoint> metricsServer;
            std::optional<Wire::Endpoint> metricsBound;
            if (options.metrics) {
                // The probes hold the server by reference; metricsServer is declared after it and
                // so destroyed first.
                MetricsEndpoint::Probes probes{[&server] {
                                                   ServerFigures figures = server.figures();
                                                   figures.process = readProcessFigures();
                                                   return metricsText(figures);
                                               },
                                               [&server] { return server.live(); },
                                               [&server] { return server.ready(); }};
#ifdef VMQRV_WITH_TLS
                const Security::TlsServerFiles metricsFiles{options.securityFiles.tlsCertificate,
                                                            options.securityFiles.tlsKey,
                                                            options.securityFiles.tlsClientCa};
                // Only the TLS form is handed the access rules. One branch alone is evaluated, so
                // the probes are moved from once.
                metricsServer =
                    options.metrics->tls
                        ? std::make_unique<MetricsEndpoint>(std::move(probes), metricsFiles,
                                                            *settings.security->access())
                        : std::make_unique<MetricsEndpoint>(std::move(probes));
#else
                metricsServer = std::make_unique<MetricsEndpoint>(std::move(probes));
#endif
                metricsBound = metricsServer->bind(*options.metrics);
            }
#endif
            const Wire::Endpoint bound = server.listen(options.listen);
            server.run([&] {
#ifdef VMQRV_SERVICE_METRICS
                if (metricsServer) {
                    metricsServer->start();
                    const std::string& host = metricsBound->host;
                    std::cout << (metricsBound->tls ? "metrics on https://" : "metrics on http://")
                              << (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                              << ":" << metricsBound->port << "/metrics" << std::endl;
                }
#endif
                std::cout << "listening on " << bound.text() << std::endl;
                // From here on an exception counts as a failure of the running service, even one
                // thrown by the notification below.
                serving = true;
                if (const std::string fault = Platform::notifyServiceManager("READY=1");
                    !fault.empty()) {
                    requestLog->notice("cannot tell the service manager that it is ready: " +
                                       fault);
                }
            });
        }
        // Every connection is closed and the store too: what it acknowledged is kept.
        requestLog->notice("stopped");
    } catch (const std::exception& error) {
        // Once it served, the failure is a line of the running service, with its time.
        if (serving) {
            // Unwinding has already destroyed requestLog here, so the line goes to standard error
            // through the static stamp().
            RequestLog::stamp(stderr, std::string("stopped by a failure: ") + error.what());
        } else {
            std::cerr << "quorvane-service: " << error.what() << '\n';
        }
        return exitFailure;
    }
    return 0;
}

} // namespace Velmora::Net::VmQuorvane::Server
