#include "Options.h"

#include <cstdlib>

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

// A first check of the endpoint syntax, so that a mistyped option is a usage error; the channel
// checks the rest (path, host, port) when it connects.
std::string checkEndpoint(const std::string& text) {
    if (text == "embedded" || text.rfind("unix:", 0) == 0 || text.rfind("tcp:", 0) == 0) {
        return {};
    }
    return "expected embedded, unix:PATH or tcp:HOST:PORT, not \"" + text + "\"";
}

} // namespace

void addCommonOptions(CLI::App& command, Options& options, Identity identity) {
    command
        .add_option("--endpoint", options.endpoint,
                    "Service to use: embedded, unix:PATH or tcp:HOST:PORT (sets VMQRV_ENDPOINT "
                    "for this process; default: VMQRV_ENDPOINT, else embedded)")
        ->check(CLI::Validator(checkEndpoint, "ENDPOINT"));
    const char* unused = identity == Identity::unused ? " (not used by this command)" : "";
    CLI::Option* serverId = command.add_option(
        "--server-id", options.serverId,
        std::string("Server ID: clients of one server ID share events") + unused);
    CLI::Option* clientId = command.add_option(
        "--client-id", options.clientId, std::string("Client ID within the server ID") + unused);
    if (identity == Identity::required) {
        serverId->required();
        clientId->required();
    }
    command.add_option("--locale", options.locale,
                       std::string("Locale sent with every request after registering (default: "
                                   "none)") +
                           unused);
    command.add_option("--correlation-id", options.correlationId,
                       "Log correlation text; only put and get send it (default: vmqrv)");
}

void applyEndpoint(const Options& options) {
    if (!options.endpoint.empty()) {
        setenv("VMQRV_ENDPOINT", options.endpoint.c_str(), 1);
    }
}

std::string currentEndpoint() {
    const char* endpoint = std::getenv("VMQRV_ENDPOINT");
    return endpoint == nullptr ? "embedded" : endpoint;
}

} // namespace Velmora::Net::VmQuorvane::Cli
