#ifndef VMQRV_TOOLS_VMQRV_OPTIONS_H
#define VMQRV_TOOLS_VMQRV_OPTIONS_H

#include <CLI/CLI.hpp>

#include <string>

namespace Velmora::Net::VmQuorvane::Cli {

// What the command line says; each subcommand reads the fields it needs.
struct Options {
    std::string endpoint; // empty: VMQRV_ENDPOINT as the environment has it
    std::string serverId;
    std::string clientId;
    std::string locale;
    std::string correlationId = "vmqrv";
    std::string file = "-"; // put: the events file, "-" for standard input
    bool follow = false;    // get: keep fetching until interrupted
    int intervalMs = 500;   // get --follow: pause between two fetches
};

// How a subcommand uses the identity options.
enum class Identity {
    unused,  // --server-id, --client-id and --locale are accepted and not sent
    required // --server-id and --client-id must be given; the command registers them
};

// Adds --endpoint, --server-id, --client-id, --locale and --correlation-id to @p command.
void addCommonOptions(CLI::App& command, Options& options, Identity identity);

// Makes the endpoint of --endpoint the process's VMQRV_ENDPOINT; the channel reads it when the
// first connection starts its first exchange. Without --endpoint the environment stays as it is.
void applyEndpoint(const Options& options);

// The endpoint the process's connections use, as VMQRV_ENDPOINT names it ("embedded" if unset).
std::string currentEndpoint();

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
