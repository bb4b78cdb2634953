#include "Commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <vmqrv/vmqrv.h>

#include "ChannelRequest.h"
#include "ExitCode.h"
#include "FailureReport.h"
#include "Output.h"
#include "StopSignals.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using Client::VmQRVConnection;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The channel's codes of a service that cannot be reached now: no connection, a connection that
// broke, or one that made no progress. A follower tries again after them.
constexpr int cannotConnect = -2996;
constexpr int connectionLost = -2997;
constexpr int timedOut = -2998;

constexpr std::chrono::milliseconds firstBackOff{200};
constexpr std::chrono::milliseconds longestBackOff{5000};

// The embedded service lives in this process only; say so, as the command's effect ends with it.
void noteEmbeddedService() {
    if (currentEndpoint() == "embedded") {
        std::cerr << "vmqrv: note: the embedded service ends with this process, and its clients "
                     "and events with it; use --endpoint or VMQRV_ENDPOINT to reach a "
                     "quorvane-service\n";
    }
}

std::string inQuotes(const std::string& text) {
    return '"' + text + '"';
}

std::string identityText(const Options& options) {
    return "client " + inQuotes(options.clientId) + " of server ID " + inQuotes(options.serverId);
}

// Asks the service whether the identity is registered, without registering it (the request
// isRegistered of docs/wire-format.md). A failure of the channel is returned as the answer's
// code; the service's answer is true or false.
Answer askRegistered(const Options& options, bool& registered) {
    for (const std::string* id : {&options.serverId, &options.clientId}) {
        if (id->find_first_of("\r\n") != std::string::npos) {
            throw ToolFailure("an ID that holds a line break cannot be asked about", std::nullopt,
                              exitUsage);
        }
    }
    // In name order, as the client library writes its header blocks.
    Answer answer = exchange("Client-ID=" + options.clientId +
                             "\r\nLog-Correlation-ID=vmqrv\r\nOperation-Name=isRegistered\r\n"
                             "Server-ID=" +
                             options.serverId + "\r\nService-Name=VmQRVRequest\r\n\r\n");
    if (answer.code == 0) {
        const json object = json::parse(answer.text, nullptr, false);
        if (!object.is_object() || !object.contains("registered") ||
            !object["registered"].is_boolean()) {
            throw ToolFailure(serviceText() + " answered the registration check with " +
                              inQuotes(answer.text));
        }
        registered = object["registered"].get<bool>();
    }
    return answer;
}

// The failure of a registration check: the channel's, or the service's refusal (an older
// service knows no such request).
[[noreturn]] void checkFailed(const Answer& answer) {
    throw ToolFailure(answer.text.find("unknown operation") != std::string::npos
                          ? serviceText() + " cannot say whether a client is registered (" +
                                answer.text + "); --register registers it whatever the answer"
                          : answer.text,
                      answer.code);
}

[[noreturn]] void notRegistered(const Options& options, const char* when) {
    throw ToolFailure(identityText(options) + " is " + when +
                      " registered; vmqrv register registers it, or --register lets this "
                      "command do so");
}

std::vector<std::string> registerClient(VmQRVConnection& connection, const Options& options) {
    std::string serverId = options.serverId;
    std::string clientId = options.clientId;
    std::string locale = options.locale;
    std::vector<std::string> sharedClients;
    connection.registerClient(serverId, clientId, locale, sharedClients);
    return sharedClients;
}

std::vector<std::string> registerIdentity(VmQRVConnection& connection, const Options& options) {
    noteEmbeddedService();
    return registerClient(connection, options);
}

// Registers an identity that must exist already, unless --register allows a new one. Between the
// check and the registration another process may still remove the client, which is then
// registered anew (docs/user-guide.md).
void registerExisting(VmQRVConnection& connection, const Options& options) {
    noteEmbeddedService();
    if (!options.registerNew) {
        bool registered = false;
        if (const Answer answer = askRegistered(options, registered); answer.code != 0) {
            checkFailed(answer);
        }
        if (!registered) {
            notRegistered(options, "not");
        }
    }
    registerClient(connection, options);
}

// A list of clients: one ID per line, or {"<key>": [...]}.
int printClients(const Options& options, const char* key, const std::vector<std::string>& clients) {
    return writeOut(options.json ? jsonLine(json{{key, clients}}) : clientLines(clients))
               ? exitSuccess
               : exitFailure;
}

// The events as they arrived, or {"events": "...", "sharedClients": [...]}; the list is left
// out when the exchange that fetches it failed.
bool printEvents(const Options& options, const std::string& events,
                 const std::vector<std::string>* sharedClients) {
    if (!options.json) {
        return events.empty() || writeOut(events);
    }
    json object{{"events", events}};
    if (sharedClients != nullptr) {
        object["sharedClients"] = *sharedClients;
    }
    return writeOut(jsonLine(object));
}

bool inputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1;
#endif
}

// Reads the whole events text; false with the reason in @p fault when it cannot be read.
bool readEvents(const std::string& file, std::string& events, std::string& fault) {
    if (file == "-") {
        if (inputIsTerminal()) {
#if defined(_WIN32)
            std::cerr << "vmqrv: reading the events from standard input; end them with Ctrl+Z "
                         "and Enter\n";
#else
            std::cerr << "vmqrv: reading the events from standard input; end them with Ctrl+D\n";
#endif
        }
        events.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            fault = "cannot read events from standard input";
            return false;
        }
        return true;
    }
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        fault = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    events.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    if (input.bad()) {
        fault = "cannot read " + file;
        return false;
    }
    return true;
}

// A follower's client that the service no longer has (a memory store restarted): registered
// again with --register, else the end of the command.
void registerAgain(VmQRVConnection& connection, const Options& options) {
    if (!options.registerNew) {
        notRegistered(options, "no longer");
    }
    registerClient(connection, options);
    std::cerr << "vmqrv: " << identityText(options) << " was no longer registered: registered "
              << "again\n";
}

// After the service could not be reached, a follower waits and asks again, longer each time up
// to a bound, until it answers or a stop signal comes; then the client must still be registered
// (or is registered again with --register). False when a signal came first.
bool reconnect(VmQRVConnection& connection, const Options& options, StopSignals& stopSignals,
               std::string reason) {
    std::chrono::milliseconds pause = firstBackOff;
    for (;;) {
        std::cerr << "vmqrv: " << reason << "; trying again in " << pause.count() << " ms\n";
        if (stopSignals.waitFor(pause)) {
            return false;
        }
        pause = std::min(pause * 2, longestBackOff);
        bool registered = false;
        const Answer answer = askRegistered(options, registered);
        if (answer.code == cannotConnect || answer.code == connectionLost ||
            answer.code == timedOut) {
            reason = answer.text;
            continue;
        }
        if (answer.code != 0) {
            checkFailed(answer);
        }
        std::cerr << "vmqrv: " << serviceText() << " answers again\n";
        if (!registered) {
            registerAgain(connection, options);
        }
        return true;
    }
}

} // namespace

int runStatus(const Options& options) {
    VmQRVConnection connection;
    const std::string before = lastChannelError();
    int status = 0;
    try {
        status = connection.getStatus();
    } catch (const Client::VmQRVConnectionException& failure) {
        // getStatus keeps no cause; the channel's last error still holds it.
        const std::string reason = lastChannelError();
        const std::string message =
            serviceText() + " does not answer" + (reason != before ? ": " + reason : std::string());
        return reportFailure(options.json, exitFailure, "VmQRVConnectionException",
                             failure.getType(), message,
                             std::string(toolFailure) + ": " + message +
                                 " (VmQRVConnectionException: " + failure.getMessage() + ")");
    }
    if (status != 0) {
        throw ToolFailure(serviceText() + " answered the status check with a different text");
    }
    const std::string text =
        options.json ? jsonLine(json{{"endpoint", currentEndpoint()}, {"answers", true}})
                     : serviceText() + " answers\n";
    return writeOut(text) ? exitSuccess : exitFailure;
}

int runRegister(const Options& options) {
    VmQRVConnection connection;
    return printClients(options, "sharedClients", registerIdentity(connection, options));
}

int runClients(const Options& options) {
    VmQRVConnection connection;
    registerExisting(connection, options);
    std::vector<std::string> sharedClients;
    connection.getSharedClients(sharedClients);
    return printClients(options, "sharedClients", sharedClients);
}

int runPut(const Options& options) {
    std::string events;
    std::string fault;
    if (!readEvents(options.file, events, fault)) {
        throw ToolFailure(fault, std::nullopt, exitUsage);
    }
    VmQRVConnection connection;
    registerIdentity(connection, options);
    std::vector<std::string> deliveredTo;
    std::string correlationId = options.correlationId;
    connection.putEvents(events, deliveredTo, correlationId);
    return printClients(options, "deliveredTo", deliveredTo);
}

int runGet(const Options& options) {
    const bool waiting = options.waitMs > 0;
    std::optional<StopSignals> stopSignals;
    if (options.follow || waiting) {
        stopSignals.emplace();
    }
    VmQRVConnection connection;
    registerExisting(connection, options);
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.waitMs);
    std::vector<std::string> sharedClients;
    std::chrono::milliseconds pause{options.intervalMs};
    do {
        // A reader that has gone would lose what is fetched next: leave it queued.
        if (outputGone()) {
            return exitSuccess;
        }
        std::string events;
        std::string correlationId = options.correlationId;
        try {
            connection.getEvents(events, sharedClients, correlationId);
        } catch (const Client::VmQRVConnectionException& failure) {
            if (!events.empty()) {
                printEvents(options, events, nullptr);
            }
            if (!options.follow) {
                throw;
            }
            if (!reconnect(connection, options, *stopSignals, failure.getMessage())) {
                return exitSuccess;
            }
            continue;
        } catch (const Client::VmQRVProtocolException&) {
            if (!events.empty()) {
                printEvents(options, events, nullptr);
                throw;
            }
            // A service that came back between two fetches may have lost the client.
            bool registered = true;
            if (!options.follow || askRegistered(options, registered).code != 0 || registered) {
                throw;
            }
            registerAgain(connection, options);
            continue;
        } catch (...) {
            // The events are acknowledged once the first exchange ends: write them before the
            // failure of the second one is reported.
            if (!events.empty()) {
                printEvents(options, events, nullptr);
            }
            throw;
        }
        const bool last =
            !options.follow && (!waiting || !events.empty() || Clock::now() >= deadline);
        if ((!events.empty() || last) && !printEvents(options, events, &sharedClients)) {
            return exitFailure;
        }
        if (last) {
            return waiting && events.empty() ? exitNoEvents : exitSuccess;
        }
        if (!options.follow) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pause = std::clamp(left, std::chrono::milliseconds::zero(),
                               std::chrono::milliseconds(options.intervalMs));
        }
    } while (!stopSignals->waitFor(pause));
    // Stopped by a signal while waiting: the one object of the invocation says nothing came.
    if (!options.follow && !printEvents(options, {}, &sharedClients)) {
        return exitFailure;
    }
    return exitSuccess;
}

int runUnregister(const Options& options) {
    VmQRVConnection connection;
    registerIdentity(connection, options);
    std::vector<std::string> remaining;
    connection.unregisterClient(remaining);
    return printClients(options, "remainingClients", remaining);
}

} // namespace Velmora::Net::VmQuorvane::Cli
