#include "Commands.h"

#include "ExitCode.h"
#include "StopSignals.h"

#include <vmqrv/vmqrv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using Client::VmQRVConnection;

void printLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::cout << line << '\n';
    }
}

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

bool writeEvents(const std::string& events) {
    std::cout << events << std::flush;
    if (!std::cout) {
        std::cerr << "vmqrv: cannot write to standard output\n";
        return false;
    }
    return true;
}

} // namespace

int runStatus(const Options&) {
    VmQRVConnection connection;
    if (connection.getStatus() != 0) {
        std::cerr << "vmqrv: the service at " << currentEndpoint()
                  << " answered the status check with a different text\n";
        return exitFailure;
    }
    std::cout << "the service at " << currentEndpoint() << " answers\n";
    return exitSuccess;
}

int runRegister(const Options& options) {
    VmQRVConnection connection;
    printLines(registerIdentity(connection, options));
    return exitSuccess;
}

int runClients(const Options& options) {
    VmQRVConnection connection;
    registerIdentity(connection, options);
    std::vector<std::string> sharedClients;
    connection.getSharedClients(sharedClients);
    printLines(sharedClients);
    return exitSuccess;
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
    printLines(deliveredTo);
    return exitSuccess;
}

int runGet(const Options& options) {
    std::optional<StopSignals> stopSignals;
    if (options.follow) {
        stopSignals.emplace();
    }
    VmQRVConnection connection;
    registerIdentity(connection, options);
    do {
        std::string events;
        std::vector<std::string> sharedClients;
        std::string correlationId = options.correlationId;
        connection.getEvents(events, sharedClients, correlationId);
        if (!writeEvents(events)) {
            return exitFailure;
        }
    } while (stopSignals && !stopSignals->waitFor(std::chrono::milliseconds(options.intervalMs)));
    return exitSuccess;
}

int runUnregister(const Options& options) {
    VmQRVConnection connection;
    registerIdentity(connection, options);
    std::vector<std::string> remaining;
    connection.unregisterClient(remaining);
    printLines(remaining);
    return exitSuccess;
}

} // namespace Velmora::Net::VmQuorvane::Cli
