// vmqrv: the command-line tool of the Quorvane client library. One subcommand per operation of
// VmQRVConnection, and a demonstration.
#include "Admin.h"
#include "Commands.h"
#include "Demo.h"
#include "ExitCode.h"
#include "FailureReport.h"
#include "Options.h"
#include "Output.h"
#include "tools/common/CommandLine.h"
#ifdef VMQRV_SERVICE_METRICS
#include "ServiceStats.h"
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <numeric>
#include <optional>
#include <stdexcept>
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

// Goes into the help footer of the commands that take --server-id and --client-id.
constexpr const char* registrationNote =
    "Each vmqrv process is a connection of its own: the command first registers "
    "--server-id and --client-id (registering again is harmless and keeps the client's "
    "queued events), then runs its operation. With --endpoint embedded everything ends with "
    "the process.";

// Added to the footer of the commands that also take --register.
constexpr const char* existingNote =
    "The client must be registered already (vmqrv register): the command first asks the service, "
    "and fails when it does not have the client, unless --register is given.";

constexpr const char* globalNote =
    "--endpoint, --timeout-ms and --connect-timeout-ms may also be given here (see vmqrv "
    "--help).";

// Used for the admin command itself and again for each command below it, since each has a help
// page of its own.
constexpr const char* adminNote =
    "Needs a quorvane-service (--endpoint or VMQRV_ENDPOINT) and the right to its admin "
    "operations: without an access file, being the user it runs as or root on its Unix socket; "
    "with --access, an entry that names admin (docs/operations.md). Registers nothing.\n"
    "A client is one line of tab-separated fields: server ID, client ID, queued events, queued "
    "bytes, last use (UTC), seconds since; with --json, an object of these.";

// Ties a parsed command to the function that carries it out; main runs the one whose app was
// parsed. The pointer is not owned: the CLI::App it was added to keeps the command alive, so that
// must outlive the list.
struct Subcommand {
    CLI::App* app;
    std::function<int(const Options&)> run;
};

// The number of single-character edits that turn @p from into @p to.
std::size_t editDistance(const std::string& from, const std::string& to) {
    // One row of the edit distance table is enough. After round i, row[j] is the distance from the
    // first i characters of from to the first j of to; the start row 0, 1, 2... is the cost of
    // inserting j characters. From "pt" to "put" the row goes 0 1 2 3, then 1 0 1 2, then 2 1 1 1,
    // and the last cell gives 1.
    std::vector<std::size_t> row(to.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= from.size(); ++i) {
        // Keeps the value up and to the left, which the next write would destroy; row[0] = i is
        // the cost of deleting i characters.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            // Saved before row[j] is overwritten, because it is the diagonal of the next column.
            // The three candidates are a deletion, an insertion, and a substitution that is free
            // when the characters match.
            const std::size_t above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[to.size()];
}

// The first word of the command line that stands where a subcommand belongs and names none, as
// a message that suggests the nearest name; empty when every such word names one.
std::string unknownSubcommand(CLI::App& app, int argc, const char* const* argv) {
    // Walks the words much as the parser would, going down one level at each command name. main
    // calls it only after parsing has failed, so it may give up with an empty text whenever a word
    // could be a proper argument; the parser's own message then stands.
    CLI::App* current = &app;
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        // What follows is positional by convention, so no command name is to be looked for there.
        if (word == "--") {
            return {};
        }
        // A lone "-" is not an option but a word of its own, as put takes it for standard input.
        if (word.size() > 1 && word[0] == '-') {
            // The value of an option follows it unless it is given with '='. Options of the
            // commands above count too (fallthrough).
            for (CLI::App* owner = current; owner != nullptr && word.find('=') == std::string::npos;
                 owner = owner->get_parent()) {
                if (const CLI::Option* option = owner->get_option_no_throw(word)) {
                    // Skips the option's value so that it is not taken for a command. In
                    // "--endpoint embedded gte" the word embedded is passed over and gte is
                    // judged, with get as the nearest name at distance 2. A flag expects no value
                    // and skips nothing; neither does an option that is not known here.
                    index += option->get_items_expected_max() > 0 ? 1 : 0;
                    break;
                }
            }
            continue;
        }
        // The filter that accepts everything is needed: without one, CLI11 returns only the
        // subcommands that were parsed.
        const std::vector<CLI::App*> subcommands =
            current->get_subcommands([](CLI::App*) { return true; });
        const auto named =
            std::find_if(subcommands.begin(), subcommands.end(),
                         [&](CLI::App* command) { return command->check_name(word); });
        // The words that follow belong under this command, so "admin purge" is checked against the
        // names below admin.
        if (named != subcommands.end()) {
            current = *named;
            continue;
        }
        // A command without subcommands, or one that takes positional arguments such as put with
        // its FILE, may rightly be followed by a free word. That is no misspelt name, so the
        // parser's error is left to explain the failure.
        if (subcommands.empty() ||
            !current->get_options([](CLI::Option* option) { return !option->nonpositional(); })
                 .empty()) {
            return {};
        }
        // The list is not empty, as tested above, so there is a nearest name to dereference. On
        // equal distances min_element keeps the first one.
        const auto nearest = std::min_element(
            subcommands.begin(), subcommands.end(), [&](CLI::App* left, CLI::App* right) {
                return editDistance(word, left->get_name()) < editDistance(word, right->get_name());
            });
        const std::string path = current == &app ? "vmqrv" : "vmqrv " + current->get_name();
        std::string message = "unknown subcommand \"" + word + "\" of ";
        message += path;
        message += "; did you mean \"";
        message += (*nearest)->get_name();
        message += "\"? (";
        message += path;
        message += " --help lists them)";
        return message;
    }
    // Every word found its place, so the parse error lies elsewhere, for instance in an option's
    // value.
    return {};
}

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
    CLI::App app{
        "vmqrv: talk to the Quorvane service through the client library.\n"
        "Errors go to standard error as \"<exception class>: <message>\" (with --json also "
        "as {\"error\": {...}} on standard output).\n"
        "Exit codes: 0 success, 1 service or transport failure, 2 usage, 3 get "
        "--wait-ms without events.",
        "vmqrv"};
    // Exactly one command: running the tool with none is a usage error.
    app.require_subcommand(1);
    // Lets global options stand after the command name as well. Subcommands inherit this setting
    // when they are created, so it must come before the first add_subcommand.
    app.fallthrough();
    app.set_version_flag("--version", versionText(), "Print the tool's and the library's versions");
    app.footer("Run \"vmqrv SUBCOMMAND --help\" for the options of a subcommand.\n"
               "Environment: VMQRV_ENDPOINT (embedded, or unix:PATH, tcp:HOST:PORT or "
               "tls:HOST:PORT, several separated by commas; default: see --endpoint), "
               "VMQRV_TIMEOUT_MS "
               "(bound of every wait, default 30000) and VMQRV_CONNECT_TIMEOUT_MS (bound of one "
               "connection attempt, default 2000); docs/security.md for the TLS and credential "
               "settings.");
    // The one target of the options of all commands: the parser writes into it through references,
    // so it has to stay in place until parsing is over, and the chosen handler then reads it.
    Options options;
    addGlobalOptions(app, options);
    std::vector<Subcommand> subcommands;
    // Adds a command at the top level and enters it for dispatch. The flag identity gives it the
    // client's ID options and existing the --register option, each with its note in the footer.
    // The command is returned so that the caller can add options of its own.
    const auto add = [&](const char* name, const std::string& description, bool identity,
                         std::function<int(const Options&)> run, bool existing = false) {
        CLI::App* command = app.add_subcommand(name, description);
        if (identity) {
            addIdentityOptions(*command, options);
        }
        if (existing) {
            addRegisterOption(*command, options);
        }
        // The existing note is shown only together with identity, so a command that passes
        // existing must pass identity too.
        command->footer(identity
                            ? std::string(registrationNote) + "\n" +
                                  (existing ? std::string(existingNote) + "\n" : "") + globalNote
                            : globalNote);
        subcommands.push_back({command, std::move(run)});
        return command;
    };

    addJsonOption(*add("status", "Check that the service answers (getStatus)", false, runStatus),
                  options);
    addJsonOption(*add("register", "Register a client (registerClient); print its shared clients",
                       true, runRegister),
                  options);
    addJsonOption(*add("clients",
                       "Print the clients that share this client's events (getSharedClients)", true,
                       runClients, true),
                  options);
    CLI::App* put = add("put",
                        "Put events from FILE or standard input (putEvents); print the "
                        "clients they were delivered to",
                        true, runPut);
    put->add_option("FILE", options.file, "File of events, or - for standard input (default)")
        ->check(CLI::Validator(
            [](const std::string& file) {
                // An empty string means valid to CLI11. The "-" has to be let through here, as
                // ExistingFile would look for a file of that name; a missing file is refused while
                // parsing, before anything is sent.
                return file == "-" ? std::string() : CLI::ExistingFile(file);
            },
            "FILE|-"));
    addCorrelationOption(*put, options);
    addJsonOption(*put, options);
    CLI::App* get =
        add("get", "Write this client's events to standard output as they are (getEvents)", true,
            runGet, true);
    // The pointer is kept because --wait-ms excludes this flag: giving both is a usage error, as
    // one has no end and the other a fixed one.
    CLI::Option* follow = get->add_flag(
        "--follow,-f", options.follow,
        "Keep fetching until SIGINT or SIGTERM (then exit 0) or until standard output is closed; "
        "where the service cannot be reached, try again, waiting longer each time up to 5 s");
    // The upper bound is one day: 24 * 3600 * 1000 = 86400000 ms.
    get->add_option("--wait-ms", options.waitMs,
                    "Fetch again until events arrive or this many milliseconds have passed (then "
                    "exit 3)")
        ->check(milliseconds(1, 86400000))
        ->type_name("MS")
        ->excludes(follow);
    get->add_option("--interval-ms", options.intervalMs,
                    "Pause between two fetches with --follow or --wait-ms, 10 to 10000 "
                    "(default: 500)")
        ->check(milliseconds(10, 10000))
        ->type_name("MS");
    addCorrelationOption(*get, options);
    addJsonOption(*get, options);
    // footer() replaces the text that add() set, so the shared notes have to be repeated in front
    // of the JSON note.
    get->footer(std::string(registrationNote) + "\n" + existingNote + "\n" + globalNote +
                "\nWith --json: {\"events\": TEXT, \"sharedClients\": [...]}, one line per "
                "fetch that brought events with --follow; bytes that are not UTF-8 become "
                "U+FFFD.");
    addJsonOption(*add("unregister",
                       "Unregister a client (unregisterClient); print the remaining clients", true,
                       runUnregister),
                  options);
    // Kept for the dispatch below, which recognises this command by its pointer to give it its own
    // default endpoint.
    CLI::App* demo =
        add("demo",
            "Two clients of one server ID pass events, step by step, on the embedded service "
            "(whatever VMQRV_ENDPOINT says; --endpoint names another)",
            false, runDemo);

    CLI::App* admin = app.add_subcommand(
        "admin", "See and clear the clients of a quorvane-service: list them with their queues "
                 "and last use, unregister one, purge a queue");
    // The requirement on the top level is met by "admin" alone, so the level below needs one of
    // its own.
    admin->require_subcommand(1);
    admin->footer(std::string(adminNote) + "\n" + globalNote);
    // The counterpart of add() for the level below admin. The commands enter the same list, so the
    // dispatch needs no knowledge of the nesting. The flag client is false for the listing and
    // true for the two that act on a single client.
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
    // Not entered in subcommands: it talks plain HTTP and needs no endpoint, so it is dispatched
    // on its own, before the endpoint settings are applied.
    CLI::App* serviceStats = app.add_subcommand(
        "service-stats", "Print the figures of a quorvane-service started with --metrics");
    serviceStats
        ->add_option("--metrics-url", options.metricsUrl,
                     "The URL it printed, \"metrics on URL\" (http://HOST:PORT/metrics)")
        ->required();
    addJsonOption(*serviceStats, options);
    serviceStats->footer("Reads the metrics over HTTP; --endpoint and the timeouts do not apply.");
#endif

    // Optional because the constructor can throw, while the object must outlive the try block:
    // both the parse and the search for an unknown name read its values.
    std::optional<Velmora::Net::VmQuorvane::Tools::CommandLine> commandLine;
    try {
        commandLine.emplace(argc, argv);
    } catch (const std::runtime_error& error) {
        std::cerr << "vmqrv: " << error.what() << '\n';
        return exitUsage;
    }
    try {
        app.parse(commandLine->count(), commandLine->values());
    } catch (const CLI::ParseError& error) {
        // CLI11 also reports --help and --version by throwing a ParseError, with exit code 0. The
        // unknown name is looked for first, so "vmqrv gte --help" names the mistake and does not
        // print the general help.
        if (const std::string unknown =
                unknownSubcommand(app, commandLine->count(), commandLine->values());
            !unknown.empty()) {
            std::cerr << "vmqrv: " << unknown << '\n';
            return exitUsage;
        }
        // exit() prints the help, the version or the error and returns CLI11's own code; any code
        // but 0 is folded into the usage code that the help text promises.
        return app.exit(error) == 0 ? exitSuccess : exitUsage;
    }
#ifdef VMQRV_SERVICE_METRICS
    // Has to come before the loop, whose settings step would demand an endpoint that this command
    // does not use.
    if (serviceStats->parsed()) {
        return runServiceStats(options);
    }
#endif
    for (const Subcommand& subcommand : subcommands) {
        if (subcommand.app->parsed()) {
            // Comes before applySettings so that the default is in place when the endpoint is
            // settled; an endpoint given on the command line is kept.
            if (subcommand.app == demo && options.endpoint.empty()) {
                options.endpoint = "embedded"; // whatever VMQRV_ENDPOINT says
            }
            if (!applySettings(options)) {
                return reportFailure(
                    options.json, exitUsage, toolFailure, std::nullopt,
                    "no endpoint: on Windows quorvane-service has no default one (it listens on "
                    "the TCP port it prints); name it with --endpoint or VMQRV_ENDPOINT, or use "
                    "--endpoint embedded for a service in this process alone");
            }
            // An empty text means no fault. A bad setting ends the run as a usage error before the
            // operation starts.
            if (const std::string fault = checkSettings(); !fault.empty()) {
                return reportFailure(options.json, exitUsage, toolFailure, std::nullopt, fault);
            }
            // The handler runs inside the wrapper so that its failure becomes an exit code, and
            // with --json an error object, and does not leave main as an exception. The lambda may
            // capture by reference because the call returns before the loop's variables go.
            return runReportingFailures(options.json, [&] { return subcommand.run(options); });
        }
    }
    // The parser has already demanded a command, and each one is dispatched above.
    return exitUsage;
}
