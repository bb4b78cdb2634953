#include "service/ServiceCore.h"

#include <algorithm>
#include <array>
#include <exception>

#include "service/MemoryStore.h"
#include "service/Refusal.h"
#include "service/RequestDigest.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Service {

namespace FailureCode = Wire::FailureCode;

namespace {

const std::string serviceName = "VmQRVRequest";

using Refusal::quoted;

} // namespace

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

std::string ServedRequest::joined() const {
    std::string whole;
    whole.reserve(answerSize());
    whole += text;
    for (const EventRef& event : events) {
        whole += event->bytes();
    }
    return whole;
}

ServiceCore::ServiceCore(const Limits& limits, const StoreFactory& store)
    : limits_(limits), budget_(limits.maxTotalQueuedBytes),
      store_(store ? store(limits_, budget_) : std::make_unique<MemoryStore>(limits_, budget_)) {}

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

ServedRequest ServiceCore::refuseOverTotal(std::size_t payloadBytes) const {
    ServedRequest reply;
    reply.fail(FailureCode::overLimit, "the request of " + std::to_string(payloadBytes) +
                                           " bytes does not fit: the service holds its limit of " +
                                           std::to_string(budget_.limit()) +
                                           " queued bytes in total");
    return reply;
}

ServedRequest ServiceCore::handle(std::string_view headerBlock, std::string_view body,
                                  GroupCache& cache, ByteCharge* arrived, std::uint32_t requestId) {
    if (std::optional<ServedRequest> refused = refuseOversized(headerBlock.size(), body.size())) {
        return std::move(*refused);
    }
    ServedRequest reply;
    const HeaderBlock headers = parseHeaderBlock(headerBlock);
    if (!headers.fault.empty()) {
        reply.fail(FailureCode::requestRefused, "malformed header block: " + headers.fault);
        return reply;
    }
    for (auto [name, field] : {std::pair{"Operation-Name", &ServedRequest::operation},
                               std::pair{"Server-ID", &ServedRequest::serverId},
                               std::pair{"Client-ID", &ServedRequest::clientId},
                               std::pair{"Log-Correlation-ID", &ServedRequest::correlationId}}) {
        if (const std::string* value = headers.find(name)) {
            reply.*field = *value;
        }
    }
    try {
        return serve(headerBlock, headers, body, cache, arrived, requestId, std::move(reply));
    } catch (const std::exception& failure) {
        ServedRequest failed;
        failed.fail(FailureCode::serviceFailure,
                    std::string("the service failed to serve the request: ") + failure.what());
        return failed;
    }
}

ServedRequest ServiceCore::serve(std::string_view headerBlock, const HeaderBlock& headers,
                                 std::string_view body, GroupCache& cache, ByteCharge* arrived,
                                 std::uint32_t requestId, ServedRequest reply) {
    const std::string* service = headers.find("Service-Name");
    if (service == nullptr) {
        reply.fail(FailureCode::requestRefused, "the request has no \"Service-Name\" header");
        return reply;
    }
    if (*service != serviceName) {
        reply.fail(FailureCode::requestRefused, "unknown service " + quoted(*service) +
                                                    "; this service is " + quoted(serviceName));
        return reply;
    }
    const std::string* operation = headers.find("Operation-Name");
    if (operation == nullptr) {
        reply.fail(FailureCode::requestRefused, "the request has no \"Operation-Name\" header");
        return reply;
    }
    if (*operation == "getStatus") {
        reply.text = body;
        return reply;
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
    if (handler == handlers.end()) {
        reply.fail(FailureCode::requestRefused, "unknown operation " + quoted(*operation));
        return reply;
    }
    const std::string* serverId = headers.find("Server-ID");
    const std::string* clientId = headers.find("Client-ID");
    for (auto [name, value] :
         {std::pair{"Server-ID", serverId}, std::pair{"Client-ID", clientId}}) {
        if (value == nullptr) {
            reply.fail(FailureCode::requestRefused,
                       *operation + " needs the header " + quoted(name));
            return reply;
        }
    }
    StoreRequest request{*serverId, *clientId, body, cache, arrived};
    if (handler->recorded && requestId != 0) {
        request.requestId = requestId;
        request.requestDigest = requestDigest(headerBlock, body);
    }
    ((*store_).*handler->handler)(request, reply);
    return reply;
}

void ServiceCore::acknowledge(const Delivery& delivery) {
    store_->acknowledge(delivery);
}

void ServiceCore::release(const Delivery& delivery) {
    store_->release(delivery);
}

} // namespace Velmora::Net::VmQuorvane::Service
