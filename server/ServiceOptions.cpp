/*
 * Turns the command line, the environment and the configuration file into one ServiceOptions, or
 * into an exit code with the text to print. The parser writes most values straight into the result
 * and the rest into local variables, which are converted once parsing has succeeded. Checks of a
 * single value hang on the options themselves; those that weigh several settings against each
 * other follow the parse, ending with the rules on TLS, access file and remote addresses. The
 * first refusal returns at once, so the options are handed over only when each check has passed.
 */
#include "server/ServiceOptions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include <vmqrv/version.h>

#include "server/OptionChecks.h"
#include "server/OptionSources.h"
#include "server/Platform.h"
#include "service/model/Limits.h"
#include "wire/BufferLimits.h"

namespace Velmora::Net::VmQuorvane::Server {

namespace {

bool isLoopback(const std::string& host) {
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    return host == "localhost" || (!error && address.is_loopback());
}

#ifdef VMQRV_SERVICE_METRICS
constexpr const char* metricsHelp =
    "tcp:HOST:PORT (loopback only) to serve /metrics (Prometheus text), /healthz and /readyz "
    "over HTTP on, or tls:HOST:PORT to serve them over HTTPS to client certificates whose "
    "access-file entry names metrics or admin (needs --tls-cert, --tls-key, --tls-client-ca and "
    "--access; another address than loopback with --allow-remote); port 0: any free port";
#else
// The option is registered in this build as well, so --metrics gets a refusal that explains itself
// instead of an unknown option error.
constexpr const char* metricsHelp =
    "not in this build (built with VMQRV_SERVICE_METRICS=OFF): the metrics endpoint is refused";
#endif

// Why the TLS and access settings cannot be used together, or an empty string. metricsTls: the
// metrics endpoint is a tls: one.
std::string checkSecurity(const Wire::Endpoint& endpoint, const ServerSecurity::Files& files,
                          bool allowRemote, bool metricsTls) {
    // One file is enough to count as a wish for TLS, so that a lone --tls-client-ca without a tls:
    // endpoint is refused below rather than silently ignored.
    const bool tlsFiles =
        !files.tlsCertificate.empty() || !files.tlsKey.empty() || !files.tlsClientCa.empty();
#ifndef VMQRV_WITH_TLS
    if (endpoint.tls || tlsFiles || metricsTls) {
        return "--listen tls:, --tls-cert, --tls-key, --tls-client-ca: TLS is not available in "
               "this build (Windows builds have no TLS)";
    }
#endif
    // The client CA stays optional for the listener; without it no client certificates are
    // required.
    if (endpoint.tls && (files.tlsCertificate.empty() || files.tlsKey.empty())) {
        return "--listen tls: needs --tls-cert and --tls-key";
    }
    // Stricter than the listener: the metrics endpoint admits by client certificate and
    // access-file entry, so it needs the CA and the access file too.
    if (metricsTls && (files.tlsCertificate.empty() || files.tlsKey.empty() ||
                       files.tlsClientCa.empty() || files.access.empty())) {
        return "--metrics tls: needs --tls-cert, --tls-key, --tls-client-ca and --access (whose "
               "entries for client certificates name metrics or admin)";
    }
    if (!endpoint.tls && !metricsTls && tlsFiles) {
        return "--tls-cert, --tls-key and --tls-client-ca need a tls: listener";
    }
    // A tls: endpoint of either kind satisfies this test, because --allow-remote may be meant for
    // the metrics endpoint alone. The listener's own address is therefore looked at again below.
    if (allowRemote && ((!endpoint.tls && !metricsTls) || files.access.empty())) {
        return "--allow-remote needs a tls: listener and --access (see docs/security.md)";
    }
    // A Unix socket has no host to judge and skips this.
    if (endpoint.kind == Wire::Endpoint::Kind::tcp && !isLoopback(endpoint.host)) {
        if (!allowRemote) {
            return endpoint.host + " is not a loopback address; add --allow-remote to listen on it";
        }
        if (!endpoint.tls) {
            return "--allow-remote needs a tls: listener and --access (see docs/security.md)";
        }
    }
    return {};
}

// The text is an argument of the command line, which every user of the machine can read.
bool onCommandLine(int argc, const char* const* argv, const std::string& text) {
    // Starts after the program name and looks for the text anywhere within an argument, so both
    // "--store X" and "--store=X" are found.
    return std::any_of(argv + 1, argv + argc, [&text](const char* argument) {
        return std::string_view(argument).find(text) != std::string_view::npos;
    });
}

// The cast is explicit because a floating-point duration does not convert implicitly to the
// clock's whole ticks; a fraction of a tick is cut off.
std::chrono::steady_clock::duration fromSeconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// Leaves the options unset, which is how the caller tells a refusal from a success.
OptionsOutcome refused(int exitCode, const std::ostringstream& errors) {
    OptionsOutcome outcome;
    outcome.exitCode = exitCode;
    outcome.errors = errors.str();
    return outcome;
}

} // namespace

// Works in a fixed order: register the options, parse, convert and cross-check the values, resolve
// the endpoints, then apply the security rules. Errors in the options give exitUsage, while
// failing to find a default endpoint gives exitFailure.
OptionsOutcome readServiceOptions(int argc, const char* const* argv) {
    std::ostringstream errors;
    CLI::App app{"The Quorvane service: a register of clients that passes events between them.\n"
                 "Prints \"listening on ENDPOINT\" once it accepts connections (after \"metrics on "
                 "URL\" with --metrics). On SIGINT or SIGTERM it stops accepting, finishes the "
                 "requests in progress and exits within --shutdown-timeout; SIGHUP reopens "
                 "--log-file and reads the access file and the TLS files again.",
                 "quorvane-service"};
    ServiceOptions options;
    std::string listen;
    bool allowRemote = false;
    // These references, like those below, point into options, and the parser stores through them.
    // So options must stay where it is until the parse is over; it is moved out only at the very
    // end.
    bool& log = options.log;
    std::string& logFile = options.logFile;
    std::string metrics;
    double shutdownTimeout = 10;
    ServerSettings& settings = options.settings;
    Service::Limits& limits = settings.limits;
    // Set before --threads is registered, so it holds unless the option is given.
    settings.threads = Platform::usableCpuCount();
    double frameTimeout = 30;
    double idleTimeout = 300;
    double authTimeout = 5;
    double deliveryLease = 30;
    std::string& store = options.store;
    Stores::StoreOptions& storeOptions = options.storeOptions;
    ServerSecurity::Files& securityFiles = options.securityFiles;
    app.add_option("--listen", listen,
                   "unix:PATH, tcp:HOST:PORT or tls:HOST:PORT (port 0: any free port)")
        ->default_str(Platform::defaultListenDescription);
    app.add_flag("--allow-remote", allowRemote,
                 "allow a TCP address other than loopback; needs a tls: listener and --access");
    app.add_option("--tls-cert", securityFiles.tlsCertificate,
                   "the service's certificate (PEM, with its chain) for a tls: listener");
    app.add_option("--tls-key", securityFiles.tlsKey, "the key of --tls-cert (PEM, unencrypted)");
    app.add_option("--tls-client-ca", securityFiles.tlsClientCa,
                   "require client certificates issued by a CA of this file (PEM)");
    app.add_option("--access", securityFiles.access,
                   "admit only the credentials of this file, for what it lists "
                   "(docs/security.md)");
    app.add_option("--socket-group", settings.socketGroup,
                   "let the members of this group connect to the Unix socket (mode 0660)");
    app.add_option("--max-header-bytes", limits.maxHeaderBytes, "largest header block")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(64, Wire::maxAnswerBytes))
        ->type_name("BYTES");
    app.add_option("--max-body-bytes", limits.maxBodyBytes, "largest request body")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(0, Wire::maxAnswerBytes))
        ->type_name("BYTES");
    app.add_option("--max-queued-bytes", limits.maxQueuedBytes, "most events queued per client")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(0, Wire::maxAnswerBytes))
        ->type_name("BYTES");
    // Upper bound of the counts below: 4294967295.
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    app.add_option("--max-total-queued-bytes", limits.maxTotalQueuedBytes,
                   "most bytes of events queued and of requests arriving, all clients together")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(1, std::numeric_limits<std::int64_t>::max()))
        ->type_name("BYTES");
    app.add_option("--max-clients", limits.maxClients, "most registered clients")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(1, most))
        ->type_name("N");
    app.add_option("--max-connections", settings.maxConnections,
                   "most connections through their hand-shake and first frame at once (the "
                   "longest-idle one makes room)")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(1, most))
        ->type_name("N");
    // 0 stands for "not given". The check demands at least 1, so no user can enter it, and the
    // default string below is help text that leaves the variable alone.
    std::size_t maxUnauthenticated = 0;
    app.add_option("--max-unauthenticated", maxUnauthenticated,
                   "most connections waiting for their hand-shake and first frame, at most "
                   "--max-connections (the one waiting longest makes room)")
        ->default_str("a quarter of --max-connections")
        ->check(OptionChecks::wholeNumber(1, most))
        ->type_name("N");
    app.add_option("--max-connections-per-address", settings.maxConnectionsPerAddress,
                   "most TCP connections from one peer address (0: no limit)")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(0, most))
        ->type_name("N");
    app.add_option("--threads", settings.threads,
                   "threads serving connections (default: the CPUs this process may use)")
        ->check(OptionChecks::wholeNumber(1, 1024))
        ->type_name("N");
    app.add_option("--frame-timeout", frameTimeout,
                   "seconds within which a frame must arrive whole once it began, and an answer "
                   "must be taken")
        ->capture_default_str()
        ->check(OptionChecks::seconds(false))
        ->type_name("SECONDS");
    app.add_option("--auth-timeout", authTimeout,
                   "seconds within which a connection must finish its hand-shake and send its "
                   "first frame whole")
        ->capture_default_str()
        ->check(OptionChecks::seconds(false))
        ->type_name("SECONDS");
    app.add_option("--idle-timeout", idleTimeout,
                   "seconds after which a connection idle between requests is closed")
        ->capture_default_str()
        ->check(OptionChecks::seconds(false))
        ->type_name("SECONDS");
    app.add_option("--delivery-lease", deliveryLease,
                   "seconds for which the events of an unacknowledged answer go to no other "
                   "fetch of the client")
        ->capture_default_str()
        ->check(OptionChecks::seconds(true))
        ->type_name("SECONDS");
    app.add_option("--store", store,
                   "memory; sqlite:PATH (a durable file, one instance); postgresql:CONNINFO (a "
                   "database several instances share; a password only from --config or "
                   "QUORVANE_STORE, else ~/.pgpass, PGPASSFILE or PGPASSWORD)")
        ->capture_default_str();
    app.add_option("--store-connections", storeOptions.connections,
                   "postgresql: writers of this instance, one database connection each (and 2 more "
                   "for operator requests)")
        ->capture_default_str()
        ->check(OptionChecks::wholeNumber(1, 1024))
        ->type_name("N");
    app.add_option("--store-sync", storeOptions.sync,
                   "full: a put is answered once it survives power loss; normal: once it "
                   "survives a crash of the service (the last commits may be lost with power, "
                   "or, for postgresql, with a crash of the database server)")
        ->transform(OptionChecks::oneOf({"full", "normal"}))
        ->type_name("full|normal")
        ->default_str("full");
    // Held in milliseconds, whatever unit was typed: 30d becomes 30 * 86400e3 = 2592000000. A bare
    // 30 is refused for lack of a unit, and 30D because units are case-sensitive. 0 means the
    // option was not given.
    double clientExpiry = 0;
    app.add_option("--client-expiry", clientExpiry,
                   "remove a client that no request has used for this long, with its queue "
                   "(a number and a unit: ms, s, m, h or d, as in 30d; default: never); each "
                   "removal is logged")
        ->transform(
            CLI::AsNumberWithUnit(
                std::map<std::string, double>{
                    {"ms", 1}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}, {"d", 86400e3}},
                static_cast<CLI::AsNumberWithUnit::Options>(CLI::AsNumberWithUnit::CASE_SENSITIVE |
                                                            CLI::AsNumberWithUnit::UNIT_REQUIRED),
                "DURATION")
                .description(""))
        ->check(CLI::Validator(
            [](const std::string& milliseconds) {
                // Runs after the transform, so the text is already a plain number of milliseconds.
                // The lower bound keeps a given value apart from the 0 of "not given"; the upper
                // one, 3153600000000, fits easily in the 64-bit integer it is cast to later.
                const double value = std::stod(milliseconds);
                return value >= 1 && value <= 36500 * 86400e3 ? std::string()
                                                              : "must be from 1ms to 36500d";
            },
            ""))
        ->type_name("DURATION");
    app.add_flag("--upgrade-store", storeOptions.upgrade,
                 "upgrade a store written by an older version (see docs/operations.md)");
    app.set_version_flag("--version", std::string("quorvane-service ") + VMQRV_VERSION_STRING);
    app.add_option("--shutdown-timeout", shutdownTimeout,
                   "seconds a stop waits for the requests in progress to be answered")
        ->capture_default_str()
        ->check(OptionChecks::seconds(true))
        ->type_name("SECONDS");
    app.add_flag("--log", log, "log one line per request on standard error");
    app.add_option("--log-file", logFile,
                   "log one line per request to this file instead (appended; reopened on SIGHUP)");
    app.add_option("--metrics", metrics, metricsHelp);
    // Comes after the last option is added and before the parse, so it is handed the complete set
    // of options.
    readOptionsFromEnvironmentAndFile(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version arrive here too, since CLI11 reports them as exceptions with exit
        // code 0. Its other codes, such as 105 for a failed validation, all become exitUsage.
        std::ostringstream output;
        OptionsOutcome outcome;
        outcome.exitCode = app.exit(error, output, errors) == 0 ? 0 : exitUsage;
        outcome.output = output.str();
        outcome.errors = errors.str();
        return outcome;
    }
    // Has to follow the parse, when store holds its final value from whichever source. A store
    // text found in an argument rules a password out; one that came from QUORVANE_STORE or the
    // configuration file allows it, unless an argument happens to contain the same text.
    storeOptions.passwordAllowed = !onCommandLine(argc, argv, store);
    // Positional, in the order of the defaults in ServerSettings: frame, idle, auth. All three
    // have the same type, so a swap would compile unnoticed.
    settings.timeouts = {fromSeconds(frameTimeout), fromSeconds(idleTimeout),
                         fromSeconds(authTimeout)};
    // With the default of 1024 connections this gives 256. With fewer than 4 the division yields
    // 0, and the maximum raises that to 1 so that a connection can still wait for its first frame.
    settings.maxUnauthenticated = maxUnauthenticated != 0
                                      ? maxUnauthenticated
                                      : std::max<std::size_t>(1, settings.maxConnections / 4);
    // Only a value given by the user can fail here: the derived quarter is never above
    // --max-connections, which is at least 1.
    if (settings.maxUnauthenticated > settings.maxConnections) {
        errors << "quorvane-service: --max-unauthenticated " << settings.maxUnauthenticated
               << " exceeds --max-connections " << settings.maxConnections << '\n';
        return refused(exitUsage, errors);
    }
    settings.shutdownTimeout = fromSeconds(shutdownTimeout);
    // Cut to whole milliseconds: 0.5 seconds gives 500, and 0.0004 gives 0.
    limits.deliveryLease = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(deliveryLease));
    // Otherwise the setting stays nullopt and clients are kept. The cast drops fractions, so 1.5ms
    // becomes 1; the range check ensures at least 1 is left.
    if (clientExpiry > 0) {
        settings.clientExpiry = std::chrono::milliseconds(static_cast<std::int64_t>(clientExpiry));
    }

    try {
        // Looked up only now because finding the default may create the socket's folder, which
        // --help, --version or a failed parse should not cause.
        if (listen.empty()) {
            listen = Platform::defaultListenEndpoint();
        }
    } catch (const std::exception& error) {
        errors << "quorvane-service: " << error.what() << '\n';
        return refused(exitFailure, errors);
    }
    // The endpoint parser also knows "embedded", which a server cannot listen on: its own
    // refusal of another kind would offer it, so those get the server's text.
    Wire::Endpoint endpoint;
    std::string fault;
    const bool parsed = Wire::parseEndpoint(listen, endpoint, fault);
    // rfind with position 0 matches at the start of the text only, so each of these is a prefix
    // test.
    const bool socketKind = listen.rfind("unix:", 0) == 0 || listen.rfind("tcp:", 0) == 0 ||
                            listen.rfind("tls:", 0) == 0;
    if (!parsed || !socketKind) {
        errors << "quorvane-service: --listen: "
               << (socketKind
                       ? fault
                       : "\"" + listen + "\": expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT")
               << '\n';
        return refused(exitUsage, errors);
    }
    std::optional<Wire::Endpoint> metricsEndpoint;
    if (!metrics.empty()) {
#ifdef VMQRV_SERVICE_METRICS
        Wire::Endpoint parsedMetrics;
        // The prefix is tested first because the endpoint parser also accepts kinds that metrics
        // cannot be served on, such as unix:.
        if ((metrics.rfind("tcp:", 0) != 0 && metrics.rfind("tls:", 0) != 0) ||
            !Wire::parseEndpoint(metrics, parsedMetrics, fault)) {
            errors << "quorvane-service: --metrics: \"" << metrics
                   << "\": expected tcp:HOST:PORT or tls:HOST:PORT\n";
            return refused(exitUsage, errors);
        }
        // A loopback address passes in plain or TLS form without --allow-remote. Another address
        // needs both tls: and --allow-remote, and checkSecurity() then asks for the certificate
        // files and the access file.
        if (!isLoopback(parsedMetrics.host)) {
            // Plain HTTP would show the figures to anyone who can reach the address.
            if (!parsedMetrics.tls) {
                errors << "quorvane-service: --metrics: " << parsedMetrics.host
                       << " is not a loopback address, and plain HTTP is served on loopback "
                          "only; serve metrics on it with tls:HOST:PORT (client certificates "
                          "whose access-file entry names metrics, see docs/security.md)\n";
                return refused(exitUsage, errors);
            }
            if (!allowRemote) {
                errors << "quorvane-service: --metrics: " << parsedMetrics.host
                       << " is not a loopback address; add --allow-remote to serve metrics "
                          "on it\n";
                return refused(exitUsage, errors);
            }
        }
        metricsEndpoint = parsedMetrics;
#else
        errors << "quorvane-service: --metrics: this build has no metrics endpoint\n";
        return refused(exitUsage, errors);
#endif
    }
    // Waits until both endpoints are known, as either one can justify the TLS files and
    // --allow-remote. The test of the optional before its tls flag covers a run without --metrics.
    if (const std::string refusal = checkSecurity(endpoint, securityFiles, allowRemote,
                                                  metricsEndpoint && metricsEndpoint->tls);
        !refusal.empty()) {
        errors << "quorvane-service: " << refusal << '\n';
        return refused(exitUsage, errors);
    }
    options.listen = endpoint;
    options.metrics = metricsEndpoint;
    OptionsOutcome outcome;
    // Last use of options: the references taken above, and those the parser holds, must not be
    // relied on after this move.
    outcome.options = std::move(options);
    return outcome;
}

} // namespace Velmora::Net::VmQuorvane::Server
