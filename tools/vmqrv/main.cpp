// vmqrv: the command-line tool of the Quorvane client library. One subcommand per operation of
// VmQRVConnection, and a demonstration.
#include "Admin.h"
#include "Commands.h"
#include "Demo.h"
#include "ExitCode.h"
#include "FailureReport.h"
#include "Options.h"
#ifdef VMQRV_SERVICE_METRICS
#include "ServiceStats.h"
#endif

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <CLI/CLI.hpp>

#include <vmqrv/version.h>

namespace {

using namespace Velmora::Net::VmQuorvane::Cli;

// Footer text shared by the subcommands that take an identity; add puts it before globalNote.
constexpr const char* registrationNote =
    "Each vmqrv process is a connection of its own: the command first registers "
    "--server-id and --client-id (registering again is harmless and keeps the client's "
    "queued events), then runs its operation. With the embedded service everything ends with "
    "the process; use --endpoint or VMQRV_ENDPOINT to reach a quorvane-service.";

constexpr const char* globalNote =
    "--endpoint, --timeout-ms and --connect-timeout-ms may also be given here (see vmqrv "
    "--help).";

constexpr const char* adminNote =
    "Needs a quorvane-service (--endpoint or VMQRV_ENDPOINT) and the right to its admin "
    "operations: without an access file, being the user it runs as or root on its Unix socket; "
    "with --access, an entry that names admin (docs/operations.md). Registers nothing.\n"
    "A client is one line of tab-separated fields: server ID, client ID, queued events, queued "
    "bytes, last use (UTC), seconds since; with --json, an object of these.";

// Pairs a parsed command with its function. The pointer refers to an object owned by the CLI::App
// in main, so it stays valid while the vector grows.
struct Subcommand {
    CLI::App* app;
    std::function<int(const Options&)> run;
};

std::string versionText() {
    return std::string("vmqrv ") + VMQRV_VERSION_STRING + " (library " +
           Velmora::Net::VmQuorvane::libraryVersion() + ")";
}

} // namespace

// Only std::bad_alloc or a fault in the options' setup can leave main; both end the program.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
#if !defined(_WIN32)
    // A reader that goes makes writes fail with EPIPE, reported like any output failure.
    std::signal(SIGPIPE, SIG_IGN);
#else
    // Events are bytes: standard input and output carry them as they are (no CR put before each
    // LF, no end at a Ctrl+Z), and messages end in LF as on other systems.
    for (std::FILE* stream : {stdin, stdout, stderr}) {
        _setmode(_fileno(stream), _O_BINARY);
    }
#endif
    CLI::App app{"vmqrv: talk to the Quorvane service through the client library.\n"
                 "Errors go to standard error as \"<exception class>: <message>\".\n"
                 "Exit codes: 0 success, 1 service or transport failure, 2 usage.",
                 "vmqrv"};
    // Exactly one subcommand has to be given, which is why the subcommands can share the fields of
    // one Options object.
    app.require_subcommand(1);
    // Hands options that a subcommand does not know to its parent, so --endpoint may follow the
    // subcommand. Subcommands inherit this setting when they are created, so it has to come before
    // the first add_subcommand.
    app.fallthrough();
    app.set_version_flag("--version", versionText(), "Print the tool's and the library's versions");
    app.footer("Run \"vmqrv SUBCOMMAND --help\" for the options of a subcommand.\n"
               "Environment: VMQRV_ENDPOINT (embedded, or unix:PATH, tcp:HOST:PORT or "
               "tls:HOST:PORT, several separated by commas; default embedded), VMQRV_TIMEOUT_MS "
               "(bound of every wait, default 30000) and VMQRV_CONNECT_TIMEOUT_MS (bound of one "
               "connection attempt, default 2000); docs/security.md for the TLS and credential "
               "settings.");
    // Parsing writes into this object through references held by app, and the chosen command reads
    // it afterwards; it has to live as long as both.
    Options options;
    addGlobalOptions(app, options);
    std::vector<Subcommand> subcommands;
    // Creates a subcommand and enters it in the list that is searched after parsing; a command
    // created without this has to be dispatched separately. The result lets the caller add further
    // options.
    const auto add = [&](const char* name, const std::string& description, bool identity,
                         std::function<int(const Options&)> run) {
        CLI::App* command = app.add_subcommand(name, description);
        if (identity) {
            addIdentityOptions(*command, options);
        }
        command->footer(identity ? std::string(registrationNote) + "\n" + globalNote : globalNote);
        subcommands.push_back({command, std::move(run)});
        return command;
    };

    // The status check takes no server or client ID, hence false.
    addJsonOption(*add("status", "Check that the service answers (getStatus)", false, runStatus),
                  options);
    addJsonOption(*add("register", "Register a client (registerClient); print its shared clients",
                       true, runRegister),
                  options);
    addJsonOption(*add("clients",
                       "Print the clients that share this client's events (getSharedClients)", true,
                       runClients),
                  options);
    CLI::App* put = add("put",
                        "Put events from FILE or standard input (putEvents); print the "
                        "clients they were delivered to",
                        true, runPut);
    put->add_option("FILE", options.file, "File of events, or - for standard input (default)")
        ->check(CLI::Validator(
            [](const std::string& file) {
                // "-" is accepted without looking at the file system. Otherwise ExistingFile gives
                // an empty string or its complaint, so a missing file is a usage error found
                // before anything is registered.
                return file == "-" ? std::string() : CLI::ExistingFile(file);
            },
            "FILE|-"));
    addCorrelationOption(*put, options);
    addJsonOption(*put, options);
    CLI::App* get =
        add("get", "Write this client's events to standard output as they are (getEvents)", true,
            runGet);
    // Kept in a variable because --wait-ms below names it as the option it cannot be combined
    // with.
    CLI::Option* follow = get->add_flag(
        "--follow,-f", options.follow,
        "Keep fetching until SIGINT or SIGTERM (then exit 0) or until standard output is closed");
    // As 0 is outside the range, a waitMs of 0 means that the option was not given.
    get->add_option("--wait-ms", options.waitMs,
                    "Fetch again until events arrive or this many milliseconds have passed")
        ->check(CLI::Range(1, 86400000))
        ->excludes(follow);
    // Accepted without --follow and --wait-ms too; the default of 500 comes from the Options
    // initializer, so the help text has to be changed along with it.
    get->add_option("--interval-ms", options.intervalMs,
                    "Pause between two fetches with --follow or --wait-ms, 10 to 10000 "
                    "(default: 500)")
        ->check(CLI::Range(10, 10000));
    addCorrelationOption(*get, options);
    addJsonOption(*get, options);
    // Replaces the footer that add has set, so both notes are repeated before the part about JSON.
    get->footer(std::string(registrationNote) + "\n" + globalNote +
                "\nWith --json: {\"events\": TEXT, \"sharedClients\": [...]}, one line per "
                "fetch that brought events with --follow; bytes that are not UTF-8 become "
                "U+FFFD.");
    addJsonOption(*add("unregister",
                       "Unregister a client (unregisterClient); print the remaining clients", true,
                       runUnregister),
                  options);
    // The pointer is kept to recognize the demo after parsing, where its endpoint gets a default
    // of its own.
    CLI::App* demo =
        add("demo",
            "Two clients of one server ID pass events, step by step, on the embedded service "
            "(whatever VMQRV_ENDPOINT says; --endpoint names another)",
            false, runDemo);

    // Only a group: it is not entered in subcommands itself, and it requires exactly one of the
    // commands below.
    CLI::App* admin = app.add_subcommand(
        "admin", "See and clear the clients of a quorvane-service: list them with their queues "
                 "and last use, unregister one, purge a queue");
    admin->require_subcommand(1);
    admin->footer(std::string(adminNote) + "\n" + globalNote);
    // The counterpart of add for the admin group. The client flag says whether the command acts on
    // one client, with both IDs required, or takes --server-id as an optional filter; --json is
    // added to each.
    const auto addAdmin = [&](const char* name, const char* description, bool client,
                              std::function<int(const Options&)> run) {
        CLI::App* command = admin->add_subcommand(name, description);
        addAdminTargetOptions(*command, options, client);
        addJsonOption(*command, options);
        command->footer(std::string(adminNote) + "\n" + globalNote);
        subcommands.push_back({command, std::move(run)});
    };
    addAdmin("clients",
             "Print every registered client (of --server-id) with its queue and last use; "
             "with --json {\"clients\": [...]}",
             false, runAdminClients);
    addAdmin("unregister",
             "Remove a client with its queue, as its unregistration would; print what it held; "
             "with --json {\"removed\": {...}}",
             true, runAdminUnregister);
    addAdmin("purge",
             "Drop every event queued for a client, leased ones too (it stays registered); print "
             "what was dropped; with --json {\"purged\": {...}}",
             true, runAdminPurge);

#ifdef VMQRV_SERVICE_METRICS
    // Kept out of subcommands, so that it runs without applySettings and checkSettings: an
    // unusable VMQRV_ENDPOINT does not stop it.
    CLI::App* serviceStats = app.add_subcommand(
        "service-stats", "Print the figures of a quorvane-service started with --metrics");
    serviceStats
        ->add_option("--metrics-url", options.metricsUrl,
                     "The URL it printed, \"metrics on URL\" (http://HOST:PORT/metrics)")
        ->required();
    addJsonOption(*serviceStats, options);
    serviceStats->footer("Reads the metrics over HTTP; --endpoint and the timeouts do not apply.");
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version by exceptions too; for these exit prints the text and
        // returns 0. Its other codes are all turned into exitUsage, to keep to the codes promised
        // in the help.
        return app.exit(error) == 0 ? exitSuccess : exitUsage;
    }
#ifdef VMQRV_SERVICE_METRICS
    if (serviceStats->parsed()) {
        return runServiceStats(options);
    }
#endif
    for (const Subcommand& subcommand : subcommands) {
        // The admin commands are in the list themselves, so a nested command is found like a
        // top-level one.
        if (subcommand.app->parsed()) {
            // With VMQRV_ENDPOINT=tcp:h:1 and no --endpoint the field is empty, so the demo gets
            // embedded, and applySettings then overwrites the variable for this process. With
            // --endpoint tcp:h:2 the field is set and stays.
            if (subcommand.app == demo && options.endpoint.empty()) {
                options.endpoint = "embedded"; // whatever VMQRV_ENDPOINT says
            }
            // Has to come before checkSettings and before the command opens a connection, since
            // the channel reads the environment and not options.
            applySettings(options);
            // Settings the channel refuses end as a usage error here, before the command has read
            // input or sent a request.
            if (const std::string fault = checkSettings(); !fault.empty()) {
                std::cerr << "vmqrv: " << fault << '\n';
                return exitUsage;
            }
            return runReportingFailures([&] { return subcommand.run(options); });
        }
    }
    // A fallback: parsing already fails when no subcommand is given.
    return exitUsage;
}
