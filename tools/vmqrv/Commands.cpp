#include "Commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <vmqrv/VmQrvBinding.h>
#include <vmqrv/vmqrv.h>

#include "ExitCode.h"
#include "Output.h"
#include "StopSignals.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using Client::VmQRVConnection;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The embedded service lives in this process only; say so, as the command's effect ends with it.
void noteEmbeddedService() {
    if (currentEndpoint() == "embedded") {
        std::cerr << "vmqrv: note: the embedded service ends with this process, and its clients "
                     "and events with it; use --endpoint or VMQRV_ENDPOINT to reach a "
                     "quorvane-service\n";
    }
}

std::vector<std::string> registerIdentity(VmQRVConnection& connection, const Options& options) {
    noteEmbeddedService();
    std::string serverId = options.serverId;
    std::string clientId = options.clientId;
    std::string locale = options.locale;
    std::vector<std::string> sharedClients;
    connection.registerClient(serverId, clientId, locale, sharedClients);
    return sharedClients;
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

// The channel's description of the thread's last failure.
std::string lastChannelError() {
    const char* text = nullptr;
    return VmQrv_GetLastError(&text) == 0 && text != nullptr ? text : "";
}

// Reads the whole events text; false with the reason in @p fault when it cannot be read.
bool readEvents(const std::string& file, std::string& events, std::string& fault) {
    if (file == "-") {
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
        std::cerr << "VmQRVConnectionException: " << failure.getMessage() << '\n'
                  << "vmqrv: " << serviceText() << " does not answer"
                  << (reason != before ? ": " + reason : std::string()) << '\n';
        return exitFailure;
    }
    if (status != 0) {
        std::cerr << "vmqrv: " << serviceText()
                  << " answered the status check with a different text\n";
        return exitFailure;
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
    registerIdentity(connection, options);
    std::vector<std::string> sharedClients;
    connection.getSharedClients(sharedClients);
    return printClients(options, "sharedClients", sharedClients);
}

int runPut(const Options& options) {
    std::string events;
    std::string fault;
    if (!readEvents(options.file, events, fault)) {
        std::cerr << "vmqrv: " << fault << '\n';
        return exitUsage;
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
    registerIdentity(connection, options);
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
            return exitSuccess;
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
