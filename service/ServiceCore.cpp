#include "service/ServiceCore.h"

#include <algorithm>
#include <array>
#include <exception>

#include "service/MemoryStore.h"
#include "service/RequestDigest.h"
#include "service/model/Refusal.h"
#include "wire/FailureCode.h"
#include "wire/RegistrationQuery.h"

namespace Velmora::Net::VmQuorvane::Service {

namespace FailureCode = Wire::FailureCode;

namespace {

const std::string serviceName = "VmQRVRequest";

using Refusal::quoted;

} // namespace

// Drops events and delivery, so that a reply partly filled before the failure carries the refusal
// alone. The operation, the IDs and the correlation ID stay as they are.
void ServedRequest::fail(int failureCode, std::string description) {
    code = failureCode;
    text = std::move(description);
    events.clear();
    delivery.reset();
}

std::size_t ServedRequest::answerSize() const {
    std::size_t size = text.size();
    for (const EventRef& event : events) {
        size += event->bytes().size();
    }
    return size;
}

// The text comes first, then the events in order. answerSize sums the same parts, so the reserve
// covers the whole string; a part added to one has to be added to the other.
std::string ServedRequest::joined() const {
    std::string whole;
    whole.reserve(answerSize());
    whole += text;
    for (const EventRef& event : events) {
        whole += event->bytes();
    }
    return whole;
}

// The store is given the core's own limits_ and budget_, and MemoryStore keeps references to them:
// both must be initialized before store_ and outlive it. An empty factory selects the memory
// store.
ServiceCore::ServiceCore(const Limits& limits, const StoreFactory& store)
    : limits_(limits), budget_(limits.maxTotalQueuedBytes),
      store_(store ? store(limits_, budget_) : std::make_unique<MemoryStore>(limits_, budget_)) {}

// A size equal to its limit passes: with a limit of 1000 bytes, 1000 is accepted and 1001 refused.
// When both parts are too large, the reply names the header block.
std::optional<ServedRequest> ServiceCore::refuseOversized(std::size_t headerBytes,
                                                          std::size_t bodyBytes) const {
    const auto tooLarge = [](const char* what, std::size_t size, std::size_t limit) {
        ServedRequest reply;
        reply.fail(FailureCode::overLimit, std::string(what) + " of " + std::to_string(size) +
                                               " bytes exceeds the limit of " +
                                               std::to_string(limit) + " bytes");
        return reply;
    };
    if (headerBytes > limits_.maxHeaderBytes) {
        return tooLarge("header block", headerBytes, limits_.maxHeaderBytes);
    }
    if (bodyBytes > limits_.maxBodyBytes) {
        return tooLarge("request body", bodyBytes, limits_.maxBodyBytes);
    }
    return std::nullopt;
}

// Only words the refusal; the budget is not tested here, so the caller must already know that the
// payload does not fit.
ServedRequest ServiceCore::refuseOverTotal(std::size_t payloadBytes) const {
    ServedRequest reply;
    reply.fail(FailureCode::overLimit, "the request of " + std::to_string(payloadBytes) +
                                           " bytes does not fit: the service holds its limit of " +
                                           std::to_string(budget_.limit()) +
                                           " queued bytes in total");
    return reply;
}

// One reply object from here to the caller: it is filled in place, never moved between the
// steps.
ServedRequest ServiceCore::handle(std::string_view headerBlock, std::string_view body,
                                  GroupCache& cache, ByteCharge* arrived, std::uint32_t requestId) {
    ServedRequest reply;
    // Checked before parsing, so that an oversized header block costs no parse. A refusal here or
    // for a malformed block leaves the identity fields unset.
    if (std::optional<ServedRequest> refused = refuseOversized(headerBlock.size(), body.size())) {
        reply = std::move(*refused);
        return reply;
    }
    const HeaderBlock headers = parseHeaderBlock(headerBlock);
    if (!headers.fault.empty()) {
        reply.fail(FailureCode::requestRefused, "malformed header block: " + headers.fault);
        return reply;
    }
    const Identity identity{headers.find("Operation-Name"), headers.find("Server-ID"),
                            headers.find("Client-ID")};
    // Filled before serve runs, so that its refusals still tell which operation and client they
    // concern. A header that is absent leaves its field at the default.
    for (auto [value, field] :
         {std::pair{identity.operation, &ServedRequest::operation},
          std::pair{identity.serverId, &ServedRequest::serverId},
          std::pair{identity.clientId, &ServedRequest::clientId},
          std::pair{headers.find("Log-Correlation-ID"), &ServedRequest::correlationId}}) {
        if (value != nullptr) {
            reply.*field = *value;
        }
    }
    try {
        serve(headerBlock, headers, identity, body, cache, arrived, requestId, reply);
    } catch (const std::exception& failure) {
        // The reply may be half filled when the exception arrives, so it is replaced whole, the
        // identity fields included.
        reply = ServedRequest();
        reply.fail(FailureCode::serviceFailure,
                   std::string("the service failed to serve the request: ") + failure.what());
    }
    return reply;
}

void ServiceCore::serve(std::string_view headerBlock, const HeaderBlock& headers,
                        const Identity& identity, std::string_view body, GroupCache& cache,
                        ByteCharge* arrived, std::uint32_t requestId, ServedRequest& reply) {
    const std::string* service = headers.find("Service-Name");
    if (service == nullptr) {
        reply.fail(FailureCode::requestRefused, "the request has no \"Service-Name\" header");
        return;
    }
    if (*service != serviceName) {
        reply.fail(FailureCode::requestRefused, "unknown service " + quoted(*service) +
                                                    "; this service is " + quoted(serviceName));
        return;
    }
    const std::string* operation = identity.operation;
    if (operation == nullptr) {
        reply.fail(FailureCode::requestRefused, "the request has no \"Operation-Name\" header");
        return;
    }
    if (*operation == "getStatus") {
        reply.text = body;
        return;
    }
    using Handler = void (Store::*)(const StoreRequest&, ServedRequest&);
    struct Operation {
        std::string_view name;
        Handler handler;
        bool recorded; // changes something: a repeat gets the recorded answer. A read that
                       // comes again is served again.
    };
    static constexpr std::array<Operation, 5> handlers = {
        {{"putEvents", &Store::putEvents, true},
         {"getEvents", &Store::getEvents, false},
         {"getSharedClients", &Store::getSharedClients, false},
         {"registerClient", &Store::registerClient, true},
         {"unregisterClient", &Store::unregisterClient, true}}};
    const auto handler =
        std::find_if(handlers.begin(), handlers.end(),
                     [&](const Operation& candidate) { return candidate.name == *operation; });
    const bool query = *operation == Wire::registrationQuery;
    if (handler == handlers.end() && !query) {
        reply.fail(FailureCode::requestRefused, "unknown operation " + quoted(*operation));
        return;
    }
    const std::string* serverId = identity.serverId;
    const std::string* clientId = identity.clientId;
    for (auto [name, value] :
         {std::pair{"Server-ID", serverId}, std::pair{"Client-ID", clientId}}) {
        if (value == nullptr) {
            reply.fail(FailureCode::requestRefused,
                       *operation + " needs the header " + quoted(name));
            return;
        }
    }
    if (query) {
        // The operator's listing of one server ID: it neither changes nor uses a client.
        const std::vector<ClientRecord> clients = store_->listClients(serverId);
        const bool found =
            std::any_of(clients.begin(), clients.end(),
                        [&](const ClientRecord& record) { return record.clientId == *clientId; });
        reply.text = found ? Wire::registeredAnswer : Wire::unregisteredAnswer;
        return;
    }
    StoreRequest request{*serverId, *clientId, body, cache, arrived};
    if (handler->recorded && requestId != 0) {
        request.requestId = requestId;
        request.requestDigest = requestDigest(headerBlock, body);
    }
    ((*store_).*handler->handler)(request, reply);
}

void ServiceCore::acknowledge(const Delivery& delivery) {
    store_->acknowledge(delivery);
}

void ServiceCore::release(const Delivery& delivery) {
    store_->release(delivery);
}

} // namespace Velmora::Net::VmQuorvane::Service
