// vmqrv: the command-line tool of the Quorvane client library. One subcommand per operation of
// VmQRVConnection, and a demonstration.
#include "Commands.h"
#include "Demo.h"
#include "ExitCode.h"
#include "FailureReport.h"
#include "Options.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <utility>
#include <vector>

namespace {

using namespace Velmora::Net::VmQuorvane::Cli;

constexpr const char* registrationNote =
    "Shared clients and delivery lists are printed one client ID per line.\n"
    "Each vmqrv process is a connection of its own: the command first registers "
    "--server-id and --client-id (registering again is harmless and keeps the client's "
    "queued events), then runs its operation. With the embedded service everything ends with "
    "the process; use --endpoint or VMQRV_ENDPOINT to reach a quorvane-service.";

struct Subcommand {
    CLI::App* app;
    std::function<int(const Options&)> run;
};

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"vmqrv: talk to the Quorvane service through the client library.\n"
                 "Errors go to standard error as \"<exception class>: <message>\".\n"
                 "Exit codes: 0 success, 1 service or transport failure, 2 usage.",
                 "vmqrv"};
    app.require_subcommand(1);
    app.footer("Run \"vmqrv SUBCOMMAND --help\" for the options of a subcommand.\n"
               "Environment: VMQRV_ENDPOINT (embedded, unix:PATH or tcp:HOST:PORT; default "
               "embedded) and VMQRV_TIMEOUT_MS (bound of every wait, default 30000).");
    Options options;
    std::vector<Subcommand> subcommands;
    const auto add = [&](const char* name, const std::string& description, Identity identity,
                         std::function<int(const Options&)> run) {
        CLI::App* command = app.add_subcommand(name, description);
        addCommonOptions(*command, options, identity);
        if (identity == Identity::required) {
            command->footer(registrationNote);
        }
        subcommands.push_back({command, std::move(run)});
        return command;
    };

    add("status", "Check that the service answers (getStatus); sends no identity", Identity::unused,
        runStatus);
    add("register", "Register a client (registerClient); print its shared clients",
        Identity::required, runRegister);
    add("clients", "Print the clients that share this client's events (getSharedClients)",
        Identity::required, runClients);
    CLI::App* put = add("put",
                        "Put events from FILE or standard input (putEvents); print the "
                        "clients they were delivered to",
                        Identity::required, runPut);
    put->add_option("FILE", options.file, "File of events, or - for standard input (default)")
        ->check(CLI::Validator(
            [](const std::string& file) {
                return file == "-" ? std::string() : CLI::ExistingFile(file);
            },
            "FILE|-"));
    CLI::App* get =
        add("get", "Write this client's events to standard output as they are (getEvents)",
            Identity::required, runGet);
    get->add_flag("--follow,-f", options.follow,
                  "Keep fetching until SIGINT or SIGTERM, then exit 0");
    get->add_option("--interval-ms", options.intervalMs,
                    "Pause between two fetches with --follow, 10 to 10000 (default: 500)")
        ->check(CLI::Range(10, 10000));
    add("unregister", "Unregister a client (unregisterClient); print the remaining clients",
        Identity::required, runUnregister);
    add("demo",
        "Two clients of one server ID pass events, step by step, on the embedded service "
        "(whatever VMQRV_ENDPOINT says; --endpoint names another)",
        Identity::unused, runDemo);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? exitSuccess : exitUsage;
    }
    for (const Subcommand& subcommand : subcommands) {
        if (subcommand.app->parsed()) {
            applyEndpoint(options);
            return runReportingFailures([&] { return subcommand.run(options); });
        }
    }
    return exitUsage;
}
