/*
 * Recognises the operator's requests in raw header text and serves them from the parsed block with
 * JSON answers. serve() first copies the request's names into the reply, then checks the header
 * block, the operation, the headers it needs and the caller's right, in that order. A check that
 * fails ends the request there, so the service core is not called before the caller's right is
 * settled.
 */
#include "server/AdminOperations.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "service/model/Refusal.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Server::Admin {

namespace {

namespace FailureCode = Wire::FailureCode;
using nlohmann::json;
using Service::Refusal::quoted;

json recordJson(const Service::ClientRecord& record) {
    return json{{"serverId", record.serverId},         {"clientId", record.clientId},
                {"queuedEvents", record.queuedEvents}, {"queuedBytes", record.queuedBytes},
                {"lastUsed", record.lastUsed},         {"unusedMs", record.unusedFor}};
}

// An ID that is not valid UTF-8 would make the default dump throw; with replace, the bad bytes
// come out as U+FFFD. The indent of -1 keeps the answer on one line.
std::string dump(const json& answer) {
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// Looked for in every request's header block: no allocation.
bool isAdminRequest(std::string_view headerBlock) {
    // A header line begins the block or follows a line end, and holds no line end itself.
    constexpr std::string_view line = "Service-Name=VmQRVAdmin\r\n";
    // Ties the literal to serviceName: "Service-Name=" takes 13 characters and the name the next
    // 10. A change to one of them alone stops the build.
    static_assert(line.substr(13, 10) == serviceName);
    for (std::size_t at = headerBlock.find(line); at != std::string_view::npos;
         at = headerBlock.find(line, at + 1)) {
        // The match counts only at the start of a line. In "X-Service-Name=VmQRVAdmin" it is found
        // at 2, after "X-" instead of a line end, and the search goes on. The test at >= 2 keeps
        // at - 2 from wrapping around.
        if (at == 0 || (at >= 2 && headerBlock.substr(at - 2, 2) == "\r\n")) {
            return true;
        }
    }
    return false;
}

Service::ServedRequest serve(Service::ServiceCore& service, const Service::HeaderBlock& headers,
                             const Caller& caller) {
    Service::ServedRequest reply;
    const std::string* operation = headers.find("Operation-Name");
    const std::string* serverId = headers.find("Server-ID");
    const std::string* clientId = headers.find("Client-ID");
    // Filled in before the checks, so that a refusal also names the operation and the IDs it
    // concerns.
    reply.operation = operation != nullptr ? *operation : "";
    reply.serverId = serverId != nullptr ? *serverId : "";
    reply.clientId = clientId != nullptr ? *clientId : "";
    if (const std::string* correlation = headers.find("Log-Correlation-ID")) {
        reply.correlationId = *correlation;
    }
    if (!headers.fault.empty()) {
        reply.fail(FailureCode::requestRefused, "malformed header block: " + headers.fault);
        return reply;
    }
    const bool list = operation != nullptr && *operation == "listClients";
    // The nullptr test comes first because the others dereference operation; past this block it is
    // not null.
    if (operation == nullptr ||
        (!list && *operation != "removeClient" && *operation != "purgeQueue")) {
        reply.fail(FailureCode::requestRefused,
                   (operation == nullptr ? std::string("no operation")
                                         : "unknown operation " + quoted(*operation)) +
                       " for " + quoted(std::string(serviceName)) +
                       "; expected listClients, removeClient or purgeQueue");
        return reply;
    }
    if (!list) {
        // Server-ID is tested first, so it is the one reported when both are absent. After the
        // loop both pointers may be dereferenced for removeClient and purgeQueue.
        for (auto [name, value] :
             {std::pair{"Server-ID", serverId}, std::pair{"Client-ID", clientId}}) {
            if (value == nullptr) {
                reply.fail(FailureCode::requestRefused,
                           *operation + " needs the header " + quoted(name));
                return reply;
            }
        }
    }
    // For a list, serverId may be nullptr and a Client-ID in the request is ignored; caller.sees
    // narrows the list record by record instead.
    if (std::optional<Security::Refusal> refused =
            caller.refusal(serverId, list ? nullptr : clientId)) {
        reply.fail(refused->code, std::move(refused->text));
        return reply;
    }
    // Covers the service calls and the building of the JSON. caller.refusal ran outside it, so an
    // exception from there leaves serve().
    try {
        if (list) {
            json clients = json::array();
            for (const Service::ClientRecord& record : service.listClients(serverId)) {
                // Clients the caller may not see are left out without a word in the answer.
                if (caller.sees(record.serverId, record.clientId)) {
                    clients.push_back(recordJson(record));
                }
            }
            reply.text = dump(json{{"clients", std::move(clients)}});
            return reply;
        }
        const bool remove = *operation == "removeClient";
        const std::optional<Service::ClientRecord> record =
            remove ? service.removeClient(*serverId, *clientId)
                   : service.purgeQueue(*serverId, *clientId);
        if (!record) {
            reply.fail(FailureCode::requestRefused,
                       Service::Refusal::notRegistered(*serverId, *clientId));
            return reply;
        }
        reply.text = dump(json{{remove ? "removed" : "purged", recordJson(*record)}});
    } catch (const std::exception& failure) {
        reply.fail(FailureCode::serviceFailure,
                   std::string("the service failed to serve the request: ") + failure.what());
    }
    return reply;
}

} // namespace Velmora::Net::VmQuorvane::Server::Admin
