#include "Admin.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include <vmqrv/VmQrvBinding.h>

#include "ChannelRequest.h"
#include "ExitCode.h"
#include "Output.h"

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

using nlohmann::json;

// Formats milliseconds since the Unix epoch: 1500 gives 1970-01-01T00:00:01.500Z, or
// 1970-01-01T00:00:01Z without the milliseconds. A time that gmtime cannot represent gives "-".
std::string utcTime(std::int64_t milliseconds, bool withMilliseconds) {
    const auto seconds = static_cast<std::time_t>(milliseconds / 1000);
    const std::tm* calendar = std::gmtime(&seconds);
    if (calendar == nullptr) {
        return "-";
    }
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", calendar);
    std::string time = text;
    if (withMilliseconds) {
        std::snprintf(text, sizeof text, ".%03d", static_cast<int>(milliseconds % 1000));
        time += text;
    }
    return time + "Z";
}

// A record of the service's answer as this tool prints it.
json printable(const json& record) {
    return json{{"serverId", record.at("serverId")},
                {"clientId", record.at("clientId")},
                {"queuedEvents", record.at("queuedEvents")},
                {"queuedBytes", record.at("queuedBytes")},
                {"lastUsed", utcTime(record.at("lastUsed").get<std::int64_t>(), true)},
                {"unusedMs", record.at("unusedMs")}};
}

std::string line(const json& record) {
    // Whole seconds, rounded down: 2999 ms prints as 2. A negative value prints as 0.
    const auto unused = record.at("unusedMs").get<std::int64_t>();
    return record.at("serverId").get<std::string>() + '\t' +
           record.at("clientId").get<std::string>() + '\t' +
           std::to_string(record.at("queuedEvents").get<std::uint64_t>()) + '\t' +
           std::to_string(record.at("queuedBytes").get<std::uint64_t>()) + '\t' +
           utcTime(record.at("lastUsed").get<std::int64_t>(), false) + '\t' +
           std::to_string(unused > 0 ? unused / 1000 : 0) + '\n';
}

// Sends one admin request and prints its answer: the records under @p key (a list, or one).
int run(const char* command, const std::string& operation, const Options& options, bool needsClient,
        const char* key) {
    const std::string endpoint = currentEndpoint();
    if (endpoint == "embedded") {
        return reportFailure(options.json, exitUsage, toolFailure, std::nullopt,
                             std::string(command) +
                                 ": the embedded service has no admin operations; use --endpoint "
                                 "or VMQRV_ENDPOINT to reach a quorvane-service");
    }
    // In name order, as the client library writes its header blocks.
    std::string block;
    if (needsClient) {
        block += "Client-ID=" + options.clientId + "\r\n";
    }
    block += "Log-Correlation-ID=vmqrv\r\nOperation-Name=" + operation + "\r\n";
    if (!options.serverId.empty()) {
        block += "Server-ID=" + options.serverId + "\r\n";
    }
    block += "Service-Name=VmQRVAdmin\r\n\r\n";
    const Answer answer = exchange(block);
    VmQrv_Term();
    if (answer.code != 0) {
        return reportFailure(options.json, exitFailure, toolFailure, answer.code,
                             std::string(command) + ": " + answer.text + " (failure " +
                                 std::to_string(answer.code) + ")");
    }
    std::string out;
    try {
        const json object = json::parse(answer.text);
        const json& found = object.at(key);
        if (options.json) {
            json printed = json::array();
            for (const json& record : found.is_array() ? found : json::array({found})) {
                printed.push_back(printable(record));
            }
            out = jsonLine(json{{key, found.is_array() ? printed : printed.front()}});
        } else {
            for (const json& record : found.is_array() ? found : json::array({found})) {
                out += line(record);
            }
        }
    } catch (const json::exception& failure) {
        return reportFailure(options.json, exitFailure, toolFailure, std::nullopt,
                             std::string(command) + ": the service's answer cannot be read (" +
                                 failure.what() + ")");
    }
    return writeOut(out) ? exitSuccess : exitFailure;
}

} // namespace

int runAdminClients(const Options& options) {
    return run("admin clients", "listClients", options, false, "clients");
}

int runAdminUnregister(const Options& options) {
    return run("admin unregister", "removeClient", options, true, "removed");
}

int runAdminPurge(const Options& options) {
    return run("admin purge", "purgeQueue", options, true, "purged");
}

} // namespace Velmora::Net::VmQuorvane::Cli
