#ifndef VMQRV_TOOLS_VMQRV_OPTIONS_H
#define VMQRV_TOOLS_VMQRV_OPTIONS_H

#include <string>

// Declared only: CLI11 is a large header that the tool's other sources need not parse.
namespace CLI {
class App;
class Validator;
} // namespace CLI

namespace Velmora::Net::VmQuorvane::Cli {

// What the command line says; each subcommand reads the fields it needs.
struct Options {
    std::string endpoint;     // empty: VMQRV_ENDPOINT as the environment has it
    int timeoutMs = 0;        // 0: VMQRV_TIMEOUT_MS as the environment has it
    int connectTimeoutMs = 0; // 0: VMQRV_CONNECT_TIMEOUT_MS as the environment has it
    bool json = false;        // one JSON object per invocation (JSON lines with get --follow)
    std::string serverId;
    std::string clientId;
    std::string locale;
    std::string correlationId = "vmqrv";
    std::string file = "-";   // put: the events file, "-" for standard input
    bool registerNew = false; // get, clients: register the client even if it is not registered
    bool follow = false;      // get: keep fetching until interrupted
    int waitMs = 0;           // get: fetch again until events arrive or this much time has passed
    int intervalMs = 500;     // get --follow, --wait-ms: pause between two fetches
    std::string metricsUrl;   // service-stats: the server's metrics endpoint
};

// A whole number of milliseconds from @p low to @p high; a value that is not one is refused in
// plain words ("must be a whole number of milliseconds from 10 to 10000, not \"5\"").
CLI::Validator milliseconds(long long low, long long high);

// Adds --endpoint, --timeout-ms and --connect-timeout-ms to the tool itself; they may stand
// before or after the subcommand.
void addGlobalOptions(CLI::App& app, Options& options);

// Adds --server-id, --client-id (both required and not empty) and --locale to @p command.
void addIdentityOptions(CLI::App& command, Options& options);

// Adds to an admin command the client it acts on: --server-id and --client-id, both required
// and not empty; or, without @p client, --server-id alone as an optional filter.
void addAdminTargetOptions(CLI::App& command, Options& options, bool client);

// Adds --register to @p command (get and clients, which need a registered client).
void addRegisterOption(CLI::App& command, Options& options);

// Adds --correlation-id to @p command (put and get send it).
void addCorrelationOption(CLI::App& command, Options& options);

// Adds --json to @p command.
void addJsonOption(CLI::App& command, Options& options);

// The socket of quorvane-service as the shipped systemd unit runs it.
inline constexpr const char* systemSocket = "/run/quorvane-service/quorvane-service.sock";

// The endpoint without --endpoint and VMQRV_ENDPOINT: the socket quorvane-service listens on
// without --listen for this user, where it exists, else the system service's. Empty on Windows,
// where the service has no default endpoint.
std::string defaultEndpoint();

// Makes --endpoint, --timeout-ms and --connect-timeout-ms the process's VMQRV_ENDPOINT,
// VMQRV_TIMEOUT_MS and VMQRV_CONNECT_TIMEOUT_MS; the channel reads them when the first
// connection starts. Without --endpoint, an unset VMQRV_ENDPOINT becomes defaultEndpoint().
// Returns false, with nothing set, when there is no endpoint to use (Windows).
bool applySettings(const Options& options);

// Asks the channel whether VMQRV_ENDPOINT and the timeouts can be used. Returns an empty string,
// or the channel's reason, which names the variable.
std::string checkSettings();

// The endpoints the process's connections use, as VMQRV_ENDPOINT names them ("embedded" if
// unset, as the channel reads it), separated by commas, without the white space around each.
std::string currentEndpoint();

// Where the process's connections go, for a message: "the service at ENDPOINT", or "the service
// at one of ENDPOINT, ENDPOINT" for several (the channel picks one).
std::string serviceText();

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
