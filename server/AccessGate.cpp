/*
 * Applies one connection's access rules to its credential, its ordinary requests and the
 * operator's requests. open() sets the mode for the rest: with an access control it fills access_,
 * which the other methods then consult, so it has to come before them. While access_ is empty they
 * let the connection pass, except that adminCaller() then decides by the user.
 */
#include "server/AccessGate.h"

#include <string>
#include <utility>

#include "service/HeaderBlock.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Server {

void AccessGate::open(const Security::AccessControl* control, Security::PeerIdentity identity) {
    // With nullptr the identity is dropped and access_ is left as it is.
    if (control != nullptr) {
        access_.emplace(*control, std::move(identity));
    }
}

void AccessGate::presentToken(std::string_view token) {
    if (access_) {
        access_->presentToken(token);
    }
}

std::optional<Security::Refusal> AccessGate::admit() {
    return access_ ? access_->admit() : std::nullopt;
}

std::optional<Service::ServedRequest> AccessGate::refuseRequest(std::string_view headerBlock) {
    if (!access_) {
        return std::nullopt;
    }
    const Service::HeaderBlock headers = Service::parseHeaderBlock(headerBlock);
    const std::string* operation = headers.find("Operation-Name");
    if (!headers.fault.empty() || operation == nullptr) {
        return std::nullopt;
    }
    // getStatus is checked without IDs even when its headers name some, so the reply to a refused
    // getStatus carries empty IDs too.
    const bool status = *operation == "getStatus";
    const std::string* serverId = status ? nullptr : headers.find("Server-ID");
    const std::string* clientId = status ? nullptr : headers.find("Client-ID");
    std::optional<Security::Refusal> refused = access_->check(*operation, serverId, clientId);
    if (!refused) {
        return std::nullopt;
    }
    Service::ServedRequest reply;
    reply.code = refused->code;
    reply.text = std::move(refused->text);
    reply.operation = *operation;
    reply.serverId = serverId != nullptr ? *serverId : "";
    reply.clientId = clientId != nullptr ? *clientId : "";
    if (const std::string* correlation = headers.find("Log-Correlation-ID")) {
        reply.correlationId = *correlation;
    }
    return reply;
}

Admin::Caller AccessGate::adminCaller(bool ownUserOrRoot) {
    Admin::Caller caller;
    if (access_) {
        // Both functions capture this gate by pointer and use access_ when they are called, so the
        // Caller must not outlive the gate.
        caller.refusal = [this](const std::string* serverId, const std::string* clientId) {
            return access_->check(Security::adminOperation, serverId, clientId);
        };
        caller.sees = [this](const std::string& serverId, const std::string& clientId) {
            return access_->covers(serverId, clientId);
        };
        return caller;
    }
    // The flag is captured by value, so this Caller does not depend on the gate. The IDs play no
    // part in the decision.
    caller.refusal = [ownUserOrRoot](const std::string*,
                                     const std::string*) -> std::optional<Security::Refusal> {
        if (ownUserOrRoot) {
            return std::nullopt;
        }
        return Security::Refusal{
            Wire::FailureCode::requestRefused,
            "the admin operations are open only to the user the service runs as and to root, on "
            "its Unix socket, or to a credential whose entry in the access file (--access) names "
            "admin"};
    };
    // No entry narrows the IDs here; whether the caller may list at all is settled by refusal.
    caller.sees = [](const std::string&, const std::string&) { return true; };
    return caller;
}

} // namespace Velmora::Net::VmQuorvane::Server
