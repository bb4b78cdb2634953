#include "service/ServiceCore.h"

#include "service/FailureCode.h"
#include "service/SharedClientsDocument.h"

#include <algorithm>
#include <exception>

namespace Velmora::Net::VmQuorvane::Service {

namespace {

const std::string serviceName = "VmQRVRequest";

void fail(Reply& reply, int code, std::string text) {
    reply.code = code;
    reply.text = std::move(text);
    reply.delivery.reset();
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string describeClient(const std::string& serverId, const std::string& clientId) {
    return "client " + quoted(clientId) + " of server ID " + quoted(serverId);
}

} // namespace

ServiceCore::ServiceCore(const Limits& limits) : limits_(limits) {}

std::optional<Reply> ServiceCore::refuseOversized(std::size_t headerBytes,
                                                  std::size_t bodyBytes) const {
    const auto tooLarge = [](const char* what, std::size_t size, std::size_t limit) {
        Reply reply;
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

Reply ServiceCore::handle(std::string_view headerBlock, std::string_view body) {
    if (std::optional<Reply> refused = refuseOversized(headerBlock.size(), body.size())) {
        return std::move(*refused);
    }
    Reply reply;
    const HeaderBlock headers = parseHeaderBlock(headerBlock);
    if (!headers.fault.empty()) {
        fail(reply, FailureCode::requestRefused, "malformed header block: " + headers.fault);
        return reply;
    }
    for (auto [name, field] :
         {std::pair{"Operation-Name", &Reply::operation}, std::pair{"Server-ID", &Reply::serverId},
          std::pair{"Client-ID", &Reply::clientId},
          std::pair{"Log-Correlation-ID", &Reply::correlationId}}) {
        if (const std::string* value = headers.find(name)) {
            reply.*field = *value;
        }
    }
    try {
        return serve(headers, body, std::move(reply));
    } catch (const std::exception& failure) {
        Reply failed;
        fail(failed, FailureCode::serviceFailure,
             std::string("the service failed to serve the request: ") + failure.what());
        return failed;
    }
}

Reply ServiceCore::serve(const HeaderBlock& headers, std::string_view body, Reply reply) {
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
    using Handler = void (ServiceCore::*)(const Request&, Reply&);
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
    const std::lock_guard<std::mutex> lock(mutex_);
    (this->*handler->second)(Request{headers, body, *serverId, *clientId}, reply);
    return reply;
}

std::vector<std::string> ServiceCore::othersOf(const Group& group, const std::string& clientId) {
    std::vector<std::string> others;
    others.reserve(group.order.size());
    std::copy_if(group.order.begin(), group.order.end(), std::back_inserter(others),
                 [&](const std::string& id) { return id != clientId; });
    return others;
}

ServiceCore::Group* ServiceCore::findRegistered(const Request& request, Reply& reply) {
    const auto group = groups_.find(request.serverId);
    if (group == groups_.end() || group->second.members.count(request.clientId) == 0) {
        fail(reply, FailureCode::requestRefused,
             describeClient(request.serverId, request.clientId) + " is not registered");
        return nullptr;
    }
    return &group->second;
}

void ServiceCore::registerClient(const Request& request, Reply& reply) {
    const auto found = groups_.find(request.serverId);
    const bool known = found != groups_.end() && found->second.members.count(request.clientId) != 0;
    if (!known && clientCount_ >= limits_.maxClients) {
        fail(reply, FailureCode::overLimit,
             "cannot register " + describeClient(request.serverId, request.clientId) +
                 ": the service already holds its limit of " + std::to_string(limits_.maxClients) +
                 " clients");
        return;
    }
    Group& group = groups_[request.serverId];
    if (!known) {
        group.order.push_back(request.clientId);
        group.members[request.clientId].generation = nextGeneration_++;
        ++clientCount_;
    }
    reply.text = writeSharedClientsDocument(othersOf(group, request.clientId));
}

void ServiceCore::unregisterClient(const Request& request, Reply& reply) {
    Group* group = findRegistered(request, reply);
    if (group == nullptr) {
        return;
    }
    std::vector<std::string> remaining = othersOf(*group, request.clientId);
    reply.text = writeSharedClientsDocument(remaining);
    group->members.erase(request.clientId);
    group->order = std::move(remaining);
    --clientCount_;
    if (group->order.empty()) {
        groups_.erase(request.serverId);
    }
}

void ServiceCore::getSharedClients(const Request& request, Reply& reply) {
    if (const Group* group = findRegistered(request, reply)) {
        reply.text = writeSharedClientsDocument(othersOf(*group, request.clientId));
    }
}

void ServiceCore::putEvents(const Request& request, Reply& reply) {
    Group* group = findRegistered(request, reply);
    if (group == nullptr) {
        return;
    }
    const std::vector<std::string> recipients = othersOf(*group, request.clientId);
    for (const std::string& id : recipients) {
        const Client& client = group->members.at(id);
        if (client.queue.size() + request.body.size() > limits_.maxQueuedBytes) {
            fail(reply, FailureCode::overLimit,
                 "the queue of " + describeClient(request.serverId, id) + " holds " +
                     std::to_string(client.queue.size()) + " bytes; " +
                     std::to_string(request.body.size()) + " more would exceed its limit of " +
                     std::to_string(limits_.maxQueuedBytes) + " bytes");
            return;
        }
    }
    reply.text = writeSharedClientsDocument(recipients);
    for (const std::string& id : recipients) {
        group->members.at(id).queue.append(request.body);
    }
}

void ServiceCore::getEvents(const Request& request, Reply& reply) {
    Group* group = findRegistered(request, reply);
    if (group == nullptr) {
        return;
    }
    const Client& client = group->members.at(request.clientId);
    reply.text = client.queue;
    if (!client.queue.empty()) {
        reply.delivery = Delivery{request.serverId, request.clientId, client.generation,
                                  client.base + client.queue.size()};
    }
}

void ServiceCore::acknowledge(const Delivery& delivery) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto group = groups_.find(delivery.serverId);
    if (group == groups_.end()) {
        return;
    }
    const auto client = group->second.members.find(delivery.clientId);
    if (client == group->second.members.end() || client->second.generation != delivery.generation ||
        delivery.end <= client->second.base) {
        return;
    }
    Client& target = client->second;
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(delivery.end - target.base, target.queue.size()));
    target.queue.erase(0, count);
    target.base += count;
}

} // namespace Velmora::Net::VmQuorvane::Service
