#ifndef VMQRV_SERVER_ADMINOPERATIONS_H
#define VMQRV_SERVER_ADMINOPERATIONS_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/AccessControl.h"
#include "service/HeaderBlock.h"
#include "service/ServiceCore.h"

namespace Velmora::Net::VmQuorvane::Server::Admin {

// The operator's requests: a header block with Service-Name=VmQRVAdmin, no body, and an answer
// that is one JSON object (docs/operations.md). Only quorvane-service serves them, and only to
// a caller with the right: the embedded service refuses the service name as unknown.
//
//   listClients   [Server-ID]          {"clients": [RECORD, ...]}
//   removeClient  Server-ID Client-ID  {"removed": RECORD}
//   purgeQueue    Server-ID Client-ID  {"purged": RECORD} (what was dropped)
//
// RECORD: {"serverId", "clientId", "queuedEvents", "queuedBytes", "lastUsed" (milliseconds since
// 1970, UTC), "unusedMs"}.
inline constexpr std::string_view serviceName = "VmQRVAdmin";

// The header block names the admin service (as the service core reads it).
bool isAdminRequest(std::string_view headerBlock);

// What the caller may do.
struct Caller {
    // nullopt when the caller may ask for an admin operation on these IDs (nullptr: not named
    // by the request); else the refusal.
    std::function<std::optional<Security::Refusal>(const std::string* serverId,
                                                   const std::string* clientId)>
        refusal;
    // The caller may see this client in a list.
    std::function<bool(const std::string& serverId, const std::string& clientId)> sees;
};

// Serves one admin request. Refusals are -3017 (or the caller's code); a store that fails
// gives -3009 with its reason.
Service::ServedRequest serve(Service::ServiceCore& service, const Service::HeaderBlock& headers,
                             const Caller& caller);

} // namespace Velmora::Net::VmQuorvane::Server::Admin

#endif
