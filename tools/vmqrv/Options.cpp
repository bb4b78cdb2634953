/*
 * Binds the command line's options to the fields of one Options object and hands the connection
 * settings to the channel through environment variables. CLI11 keeps references to the fields and
 * fills them while parsing, so the object must outlive the parse. After it, applySettings has to
 * run before the first connection, and before checkSettings if that is to judge the new values.
 * The functions that describe the endpoint read the environment back instead of Options, so their
 * text also covers a variable the user set or a default.
 */
#include "Options.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <CLI/CLI.hpp>

#include <vmqrv/VmQrvBinding.h>

#include "Environment.h"
#include "wire/Endpoint.h"
#include "wire/EndpointList.h"
#include "wire/ServiceSocket.h"
#include "wire/SettingLimits.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

// The endpoint list of --endpoint, checked as the channel checks VMQRV_ENDPOINT, so that a
// mistyped option is a usage error before anything is sent.
std::string checkEndpoint(const std::string& text) {
    // The parsed endpoints are dropped; only the returned text counts. Empty means valid both to
    // parseEndpointList and to CLI11, so it passes through unchanged.
    std::vector<Wire::Endpoint> endpoints;
    return Wire::parseEndpointList(text, endpoints);
}

// The endpoints of VMQRV_ENDPOINT as the channel reads them; the text as it is when the channel
// refuses it.
std::vector<std::string> listItems(const std::string& text) {
    std::vector<Wire::Endpoint> endpoints;
    if (!Wire::parseEndpointList(text, endpoints).empty()) {
        return {text};
    }
    std::vector<std::string> items;
    items.reserve(endpoints.size());
    for (const Wire::Endpoint& endpoint : endpoints) {
        items.push_back(endpoint.text());
    }
    return items;
}

#if !defined(_WIN32)
bool isSocket(const std::string& path) {
    // stat follows symbolic links, so a link to a socket counts. A missing path, an empty one or a
    // regular file gives false. True says only that the socket file exists, not that a service
    // answers on it.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}
#endif

} // namespace

// The bounds are captured by value because CLI11 keeps the validator and calls it during the
// parse, long after this function has returned.
CLI::Validator milliseconds(long long low, long long high) {
    return CLI::Validator(
        [low, high](const std::string& text) {
            long long value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars stops at the first character that is not part of the number, so the end
            // must be compared too: "50ms" yields 50 with the end at "m" and is refused. Empty
            // text, a leading space or plus sign, and a number too large for long long are refused
            // as well. Both bounds are allowed values.
            if (error == std::errc() && end == text.data() + text.size() && value >= low &&
                value <= high) {
                return std::string();
            }
            return "must be a whole number of milliseconds from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not \"" + text + "\"";
        },
        "");
}

namespace {

std::string checkNotEmpty(const std::string& text) {
    return text.empty() ? "must not be empty" : std::string();
}

} // namespace

void addGlobalOptions(CLI::App& app, Options& options) {
    app.add_option("--endpoint", options.endpoint,
                   "Service to use: embedded, or unix:PATH, tcp:HOST:PORT or tls:HOST:PORT, "
                   "several separated by commas to start at a random one and move on from those "
                   "that cannot be reached (sets VMQRV_ENDPOINT for this process; default: "
                   "VMQRV_ENDPOINT, else the socket quorvane-service listens on without --listen "
                   "for this user where it exists, else unix:" +
                       std::string(systemSocket) + ")")
        ->check(CLI::Validator(checkEndpoint, "ENDPOINT[,ENDPOINT...]"));
    // The help text and the check take the range from the same constants, so they cannot drift
    // apart.
    const std::string range =
        std::to_string(Wire::minTimeoutMs) + " to " + std::to_string(Wire::maxTimeoutMs);
    app.add_option("--timeout-ms", options.timeoutMs,
                   "Bound of every wait for the service, " + range +
                       " (sets VMQRV_TIMEOUT_MS for this process; default: VMQRV_TIMEOUT_MS, "
                       "else 30000)")
        ->check(milliseconds(Wire::minTimeoutMs, Wire::maxTimeoutMs))
        ->type_name("MS");
    app.add_option("--connect-timeout-ms", options.connectTimeoutMs,
                   "Bound of one connection attempt to one endpoint, " + range +
                       " (sets VMQRV_CONNECT_TIMEOUT_MS for this process; default: "
                       "VMQRV_CONNECT_TIMEOUT_MS, else 2000)")
        ->check(milliseconds(Wire::minTimeoutMs, Wire::maxTimeoutMs))
        ->type_name("MS");
}

void addIdentityOptions(CLI::App& command, Options& options) {
    // required() only demands that the option is given; --server-id "" would satisfy it, so
    // emptiness needs this check of its own. --locale has no check and may be empty.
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

// The admin commands write their header block themselves: a line break would end the value.
std::string checkHeaderValue(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        return "must not hold a line break";
    }
    return checkNotEmpty(text);
}

void addAdminTargetOptions(CLI::App& command, Options& options, bool client) {
    const CLI::Validator notEmpty(checkHeaderValue, "");
    if (!client) {
        // Since an empty value is refused here, an empty serverId after the parse can only mean
        // that no filter was given.
        command.add_option("--server-id", options.serverId, "Only the clients of this server ID")
            ->check(notEmpty);
        return;
    }
    command.add_option("--server-id", options.serverId, "Server ID of the client")
        ->required()
        ->check(notEmpty);
    command.add_option("--client-id", options.clientId, "Client ID within the server ID")
        ->required()
        ->check(notEmpty);
}

void addRegisterOption(CLI::App& command, Options& options) {
    command.add_flag("--register", options.registerNew,
                     "Register the client when the service does not have it (by default the "
                     "command fails: a mistyped ID would create a client that collects events)");
}

void addCorrelationOption(CLI::App& command, Options& options) {
    // Left out, the option leaves the field at its initial "vmqrv". There is no check, so an empty
    // text is accepted.
    command.add_option("--correlation-id", options.correlationId,
                       "Log correlation text sent with the request (default: vmqrv)");
}

void addJsonOption(CLI::App& command, Options& options) {
    command.add_flag("--json", options.json, "Print one JSON object instead of text lines");
}

#if defined(_WIN32)
std::string defaultEndpoint() {
    return {};
}
#else
// The socket quorvane-service listens on without --listen for this user, else the shipped
// systemd unit's in /run/quorvane-service. Nothing is created here: a missing socket leaves the
// unit's, whose absence the connection reports.
std::string defaultEndpoint() {
    // The file system is looked at on every call, so the result can change when the user's own
    // service starts or its socket file goes away.
    const std::string own = Wire::ownServiceSocket();
    return "unix:" + (isSocket(own) ? own : std::string(systemSocket));
}
#endif

// The option wins over the variable, and the variable over the default. A variable that is set but
// empty counts as set and is kept for the channel to judge. The endpoint is settled before the
// timeouts so that returning false leaves the environment untouched.
bool applySettings(const Options& options) {
    if (!options.endpoint.empty()) {
        setEnvironment("VMQRV_ENDPOINT", options.endpoint.c_str());
    } else if (std::getenv("VMQRV_ENDPOINT") == nullptr) {
        const std::string endpoint = defaultEndpoint();
        if (endpoint.empty()) {
            return false;
        }
        setEnvironment("VMQRV_ENDPOINT", endpoint.c_str());
    }
    if (options.timeoutMs != 0) {
        // The temporary string lives until the call ends, which is enough because setenv and
        // _putenv_s copy the value.
        setEnvironment("VMQRV_TIMEOUT_MS", std::to_string(options.timeoutMs).c_str());
    }
    if (options.connectTimeoutMs != 0) {
        setEnvironment("VMQRV_CONNECT_TIMEOUT_MS",
                       std::to_string(options.connectTimeoutMs).c_str());
    }
    return true;
}

std::string checkSettings() {
    // VmQrv_Init checks the settings and may be called any number of times; the connections
    // call it again before their first exchange.
    if (VmQrv_Init(std::malloc, std::free) == 0) {
        return {};
    }
    // Stays null if the channel supplies no text, which selects the general message below.
    // Returning a std::string copies the channel's text, so the caller does not depend on its
    // buffer.
    const char* text = nullptr;
    VmQrv_GetLastError(&text);
    return text == nullptr ? "the channel refuses VMQRV_ENDPOINT or a timeout" : text;
}

std::string currentEndpoint() {
    const char* endpoint = std::getenv("VMQRV_ENDPOINT");
    if (endpoint == nullptr) {
        return "embedded";
    }
    std::string list;
    for (const std::string& item : listItems(endpoint)) {
        // The comma goes before every item but the first: " tcp:a:1 , tcp:b:2" becomes
        // "tcp:a:1,tcp:b:2". A list the channel refuses comes back from listItems as a single item
        // and is shown as it was written.
        list += (list.empty() ? "" : ",") + item;
    }
    return list;
}

std::string serviceText() {
    const std::string list = currentEndpoint();
    // No comma means one endpoint, so an unset variable gives "the service at embedded".
    if (list.find(',') == std::string::npos) {
        return "the service at " + list;
    }
    std::string text = "the service at one of ";
    for (const std::string& item : listItems(list)) {
        // The text ends in a space only right after the opening words, so the first item gets no
        // separator: "the service at one of tcp:a:1, tcp:b:2".
        text += (text.back() == ' ' ? "" : ", ") + item;
    }
    return text;
}

} // namespace Velmora::Net::VmQuorvane::Cli
