#include "service/ServiceCore.h"

#include "service/SharedClientsDocument.h"
#include "wire/FailureCode.h"

#include <exception>
#include <map>
#include <thread>

namespace Velmora::Net::VmQuorvane::Service {

namespace FailureCode = Wire::FailureCode;

namespace {

const std::string serviceName = "VmQRVRequest";

void fail(ServedRequest& reply, int code, std::string text) {
    reply.code = code;
    reply.text = std::move(text);
    reply.events.clear();
    reply.delivery.reset();
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string describeClient(const std::string& serverId, const std::string& clientId) {
    return "client " + quoted(clientId) + " of server ID " + quoted(serverId);
}

} // namespace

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

ServiceCore::ServiceCore(const Limits& limits)
    : limits_(limits), budget_(limits.maxTotalQueuedBytes), register_(budget_) {}

std::optional<ServedRequest> ServiceCore::refuseOversized(std::size_t headerBytes,
                                                          std::size_t bodyBytes) const {
    const auto tooLarge = [](const char* what, std::size_t size, std::size_t limit) {
        ServedRequest reply;
        fail(reply, FailureCode::overLimit,
             std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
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
    fail(reply, FailureCode::overLimit,
         "the request of " + std::to_string(payloadBytes) +
             " bytes does not fit: the service holds its limit of " +
             std::to_string(budget_.limit()) + " queued bytes in total");
    return reply;
}

ServedRequest ServiceCore::handle(std::string_view headerBlock, std::string_view body,
                                  GroupCache& cache, ByteCharge* arrived) {
    if (std::optional<ServedRequest> refused = refuseOversized(headerBlock.size(), body.size())) {
        return std::move(*refused);
    }
    ServedRequest reply;
    const HeaderBlock headers = parseHeaderBlock(headerBlock);
    if (!headers.fault.empty()) {
        fail(reply, FailureCode::requestRefused, "malformed header block: " + headers.fault);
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
        return serve(headers, body, cache, arrived, std::move(reply));
    } catch (const std::exception& failure) {
        ServedRequest failed;
        fail(failed, FailureCode::serviceFailure,
             std::string("the service failed to serve the request: ") + failure.what());
        return failed;
    }
}

ServedRequest ServiceCore::serve(const HeaderBlock& headers, std::string_view body,
                                 GroupCache& cache, ByteCharge* arrived, ServedRequest reply) {
    const std::string* service = headers.find("Service-Name");
    if (service == nullptr) {
        fail(reply, FailureCode::requestRefused, "the request has no \"Service-Name\" header");
        return reply;
    }
    if (*service != serviceName) {
        fail(reply, FailureCode::requestRefused,
             "unknown service " + quoted(*service) + "; this service is " + quoted(serviceName));
        return reply;
    }
    const std::string* operation = headers.find("Operation-Name");
    if (operation == nullptr) {
        fail(reply, FailureCode::requestRefused, "the request has no \"Operation-Name\" header");
        return reply;
    }
    if (*operation == "getStatus") {
        reply.text = body;
        return reply;
    }
    using Handler = void (ServiceCore::*)(const Request&, ServedRequest&);
    static const std::map<std::string, Handler> handlers = {
        {"registerClient", &ServiceCore::registerClient},
        {"unregisterClient", &ServiceCore::unregisterClient},
        {"getSharedClients", &ServiceCore::getSharedClients},
        {"putEvents", &ServiceCore::putEvents},
        {"getEvents", &ServiceCore::getEvents}};
    const auto handler = handlers.find(*operation);
    if (handler == handlers.end()) {
        fail(reply, FailureCode::requestRefused, "unknown operation " + quoted(*operation));
        return reply;
    }
    const std::string* serverId = headers.find("Server-ID");
    const std::string* clientId = headers.find("Client-ID");
    for (auto [name, value] :
         {std::pair{"Server-ID", serverId}, std::pair{"Client-ID", clientId}}) {
        if (value == nullptr) {
            fail(reply, FailureCode::requestRefused,
                 *operation + " needs the header " + quoted(name));
            return reply;
        }
    }
    (this->*handler->second)(Request{headers, body, *serverId, *clientId, cache, arrived}, reply);
    return reply;
}

// Locks the group of a server ID, found through the connection's cache where it can be. A group
// found retired has just lost its last client; it is taken out and looked up again.
ServiceCore::Locked ServiceCore::lockGroup(const std::string& serverId, GroupCache& cache,
                                           bool create) {
    for (;;) {
        std::shared_ptr<ClientGroup> group =
            cache.group && cache.group->serverId() == serverId ? cache.group : nullptr;
        if (!group) {
            group = create ? register_.findOrAdd(serverId) : register_.find(serverId);
        }
        if (!group) {
            return {};
        }
        std::unique_lock<std::mutex> lock = group->lock();
        if (!group->retired()) {
            cache.group = group;
            return Locked{std::move(group), std::move(lock)};
        }
        lock.unlock();
        cache.group.reset();
        register_.remove(group);
        std::this_thread::yield();
    }
}

ClientGroup::Client* ServiceCore::findRegistered(const Request& request, Locked& locked,
                                                 ServedRequest& reply) {
    locked = lockGroup(request.serverId, request.cache, false);
    ClientGroup::Client* client = locked.group ? locked.group->find(request.clientId) : nullptr;
    if (client == nullptr) {
        fail(reply, FailureCode::requestRefused,
             describeClient(request.serverId, request.clientId) + " is not registered");
    }
    return client;
}

void ServiceCore::registerClient(const Request& request, ServedRequest& reply) {
    Locked locked = lockGroup(request.serverId, request.cache, true);
    ClientGroup& group = *locked.group;
    if (group.find(request.clientId) == nullptr) {
        std::size_t count = clientCount_.load(std::memory_order_relaxed);
        do {
            if (count >= limits_.maxClients) {
                fail(reply, FailureCode::overLimit,
                     "cannot register " + describeClient(request.serverId, request.clientId) +
                         ": the service already holds its limit of " +
                         std::to_string(limits_.maxClients) + " clients");
                if (group.retireIfEmpty()) {
                    locked.lock.unlock();
                    request.cache.group.reset();
                    register_.remove(locked.group);
                }
                return;
            }
        } while (!clientCount_.compare_exchange_weak(count, count + 1));
        group.add(request.clientId);
    }
    reply.text = writeSharedClientsDocument(group.order(), &request.clientId);
}

void ServiceCore::unregisterClient(const Request& request, ServedRequest& reply) {
    Locked locked;
    if (findRegistered(request, locked, reply) == nullptr) {
        return;
    }
    locked.group->remove(request.clientId);
    clientCount_.fetch_sub(1);
    reply.text = writeSharedClientsDocument(locked.group->order(), &request.clientId);
    if (locked.group->retired()) {
        locked.lock.unlock();
        request.cache.group.reset();
        register_.remove(locked.group);
    }
}

void ServiceCore::getSharedClients(const Request& request, ServedRequest& reply) {
    Locked locked;
    if (findRegistered(request, locked, reply) != nullptr) {
        reply.text = writeSharedClientsDocument(locked.group->order(), &request.clientId);
    }
}

void ServiceCore::putEvents(const Request& request, ServedRequest& reply) {
    Locked locked;
    if (findRegistered(request, locked, reply) == nullptr) {
        return;
    }
    ClientGroup& group = *locked.group;
    const std::size_t size = request.body.size();
    std::vector<ClientGroup::Client*> recipients;
    recipients.reserve(group.order().size());
    for (const std::string& id : group.order()) {
        if (id == request.clientId) {
            continue;
        }
        ClientGroup::Client* client = group.find(id);
        if (client->queuedBytes + size > limits_.maxQueuedBytes) {
            fail(reply, FailureCode::overLimit,
                 "the queue of " + describeClient(request.serverId, id) + " holds " +
                     std::to_string(client->queuedBytes) + " bytes; " + std::to_string(size) +
                     " more would exceed its limit of " + std::to_string(limits_.maxQueuedBytes) +
                     " bytes");
            return;
        }
        recipients.push_back(client);
    }
    if (size != 0 && !recipients.empty()) {
        // The text's bytes were charged as they arrived, or are charged now; the entries too.
        ByteCharge textCharge =
            request.arrived != nullptr ? request.arrived->split(size) : ByteCharge(budget_);
        ByteCharge entryCharge(budget_);
        if (!textCharge.grow(size + eventTextOverhead - textCharge.bytes()) ||
            !entryCharge.grow(recipients.size() * queueEntryOverhead)) {
            fail(reply, FailureCode::overLimit,
                 "cannot queue " + std::to_string(size) +
                     " bytes of events: the service holds its limit of " +
                     std::to_string(budget_.limit()) + " queued bytes in total");
            return;
        }
        const EventRef text =
            std::make_shared<const EventText>(request.body, std::move(textCharge));
        for (ClientGroup::Client* client : recipients) {
            group.enqueue(*client, text);
        }
        entryCharge.detach(); // the group gives it back as the entries leave
    }
    reply.text = writeSharedClientsDocument(group.order(), &request.clientId);
}

void ServiceCore::getEvents(const Request& request, ServedRequest& reply) {
    Locked locked;
    ClientGroup::Client* client = findRegistered(request, locked, reply);
    if (client == nullptr) {
        return;
    }
    std::uint32_t lease = 0;
    reply.events =
        locked.group->lease(*client, ClientGroup::Clock::now(), limits_.deliveryLease, lease);
    if (lease != 0) {
        reply.delivery = Delivery{locked.group, request.clientId, client->generation, lease};
    }
}

template <typename Action> void ServiceCore::onDelivery(const Delivery& delivery, Action action) {
    ClientGroup& group = *delivery.group;
    const auto lock = group.lock();
    ClientGroup::Client* client = group.find(delivery.clientId);
    if (client != nullptr && client->generation == delivery.generation) {
        action(group, *client);
    }
}

void ServiceCore::acknowledge(const Delivery& delivery) {
    onDelivery(delivery, [&](ClientGroup& group, ClientGroup::Client& client) {
        group.acknowledge(client, delivery.lease);
    });
}

void ServiceCore::release(const Delivery& delivery) {
    onDelivery(delivery, [&](ClientGroup& group, ClientGroup::Client& client) {
        group.release(client, delivery.lease);
    });
}

} // namespace Velmora::Net::VmQuorvane::Service
