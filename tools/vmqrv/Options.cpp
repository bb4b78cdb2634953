#include "Options.h"

#include <vmqrv/VmQrvBinding.h>

#include "Environment.h"

#include <cstdlib>

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

// A first check of the endpoint syntax, so that a mistyped option is a usage error; the channel
// checks the rest (path, host, port) before anything is sent.
std::string checkEndpoint(const std::string& text) {
    if (text == "embedded" || text.rfind("unix:", 0) == 0 || text.rfind("tcp:", 0) == 0 ||
        text.rfind("tls:", 0) == 0) {
        return {};
    }
    return "expected embedded, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT, not \"" + text + "\"";
}

std::string checkNotEmpty(const std::string& text) {
    return text.empty() ? "must not be empty" : std::string();
}

} // namespace

void addGlobalOptions(CLI::App& app, Options& options) {
    app.add_option("--endpoint", options.endpoint,
                   "Service to use: embedded, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT (sets "
                   "VMQRV_ENDPOINT for this process; default: VMQRV_ENDPOINT, else embedded)")
        ->check(CLI::Validator(checkEndpoint, "ENDPOINT"));
    app.add_option("--timeout-ms", options.timeoutMs,
                   "Bound of every wait for the service, 1 to 86400000 (sets VMQRV_TIMEOUT_MS for "
                   "this process; default: VMQRV_TIMEOUT_MS, else 30000)")
        ->check(CLI::Range(1, 86400000));
}

void addIdentityOptions(CLI::App& command, Options& options) {
    const CLI::Validator notEmpty(checkNotEmpty, "");
    command
        .add_option("--server-id", options.serverId,
                    "Server ID: clients of one server ID share events")
        ->required()
        ->check(notEmpty);
    command.add_option("--client-id", options.clientId, "Client ID within the server ID")
        ->required()
        ->check(notEmpty);
    command.add_option("--locale", options.locale,
                       "Locale sent with every request after registering (default: none)");
}

void addCorrelationOption(CLI::App& command, Options& options) {
    command.add_option("--correlation-id", options.correlationId,
                       "Log correlation text sent with the request (default: vmqrv)");
}

void addJsonOption(CLI::App& command, Options& options) {
    command.add_flag("--json", options.json, "Print one JSON object instead of text lines");
}

void applySettings(const Options& options) {
    if (!options.endpoint.empty()) {
        setEnvironment("VMQRV_ENDPOINT", options.endpoint.c_str());
    }
    if (options.timeoutMs != 0) {
        setEnvironment("VMQRV_TIMEOUT_MS", std::to_string(options.timeoutMs).c_str());
    }
}

std::string checkSettings() {
    // VmQrv_Init checks the settings and may be called any number of times; the connections
    // call it again before their first exchange.
    if (VmQrv_Init(std::malloc, std::free) == 0) {
        return {};
    }
    const char* text = nullptr;
    VmQrv_GetLastError(&text);
    return text == nullptr ? "the channel refuses VMQRV_ENDPOINT or VMQRV_TIMEOUT_MS" : text;
}

std::string currentEndpoint() {
    const char* endpoint = std::getenv("VMQRV_ENDPOINT");
    return endpoint == nullptr ? "embedded" : endpoint;
}

} // namespace Velmora::Net::VmQuorvane::Cli
