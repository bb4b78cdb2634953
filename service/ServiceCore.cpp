#include "service/ServiceCore.h"

#include "service/SharedClientsDocument.h"
#include "wire/FailureCode.h"

#include <algorithm>
#include <exception>

namespace Velmora::Net::VmQuorvane::Service {

namespace FailureCode = Wire::FailureCode;

namespace {

const std::string serviceName = "VmQRVRequest";

void fail(ServedRequest& served, int code, std::string text) {
    served.code = code;
    served.text = std::move(text);
    served.delivery.reset();
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string describeClient(const std::string& serverId, const std::string& clientId) {
    return "client " + quoted(clientId) + " of server ID " + quoted(serverId);
}

} // namespace

ServiceCore::ServiceCore(const Limits& limits) : limits_(limits) {}

std::optional<ServedRequest> ServiceCore::refuseOversized(std::size_t headerBytes,
                                                          std::size_t bodyBytes) const {
    const auto tooLarge = [](const char* what, std::size_t size, std::size_t limit) {
        ServedRequest served;
        fail(served, FailureCode::overLimit,
             std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
                 std::to_string(limit) + " bytes");
        return served;
    };
    if (headerBytes > limits_.maxHeaderBytes) {
        return tooLarge("header block", headerBytes, limits_.maxHeaderBytes);
    }
    if (bodyBytes > limits_.maxBodyBytes) {
        return tooLarge("request body", bodyBytes, limits_.maxBodyBytes);
    }
    return std::nullopt;
}

ServedRequest ServiceCore::handle(std::string_view headerBlock, std::string_view body) {
    if (std::optional<ServedRequest> refused = refuseOversized(headerBlock.size(), body.size())) {
        return std::move(*refused);
    }
    ServedRequest served;
    const HeaderBlock headers = parseHeaderBlock(headerBlock);
    if (!headers.fault.empty()) {
        fail(served, FailureCode::requestRefused, "malformed header block: " + headers.fault);
        return served;
    }
    for (auto [name, field] : {std::pair{"Operation-Name", &ServedRequest::operation},
                               std::pair{"Server-ID", &ServedRequest::serverId},
                               std::pair{"Client-ID", &ServedRequest::clientId},
                               std::pair{"Log-Correlation-ID", &ServedRequest::correlationId}}) {
        if (const std::string* value = headers.find(name)) {
            served.*field = *value;
        }
    }
    try {
        return serve(headers, body, std::move(served));
    } catch (const std::exception& failure) {
        ServedRequest failed;
        fail(failed, FailureCode::serviceFailure,
             std::string("the service failed to serve the request: ") + failure.what());
        return failed;
    }
}

ServedRequest ServiceCore::serve(const HeaderBlock& headers, std::string_view body,
                                 ServedRequest served) {
    const std::string* service = headers.find("Service-Name");
    if (service == nullptr) {
        fail(served, FailureCode::requestRefused, "the request has no \"Service-Name\" header");
        return served;
    }
    if (*service != serviceName) {
        fail(served, FailureCode::requestRefused,
             "unknown service " + quoted(*service) + "; this service is " + quoted(serviceName));
        return served;
    }
    const std::string* operation = headers.find("Operation-Name");
    if (operation == nullptr) {
        fail(served, FailureCode::requestRefused, "the request has no \"Operation-Name\" header");
        return served;
    }
    if (*operation == "getStatus") {
        served.text = body;
        return served;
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
        fail(served, FailureCode::requestRefused, "unknown operation " + quoted(*operation));
        return served;
    }
    const std::string* serverId = headers.find("Server-ID");
    const std::string* clientId = headers.find("Client-ID");
    for (auto [name, value] :
         {std::pair{"Server-ID", serverId}, std::pair{"Client-ID", clientId}}) {
        if (value == nullptr) {
            fail(served, FailureCode::requestRefused,
                 *operation + " needs the header " + quoted(name));
            return served;
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    (this->*handler->second)(Request{headers, body, *serverId, *clientId}, served);
    return served;
}

std::vector<std::string> ServiceCore::othersOf(const Group& group, const std::string& clientId) {
    std::vector<std::string> others;
    others.reserve(group.order.size());
    std::copy_if(group.order.begin(), group.order.end(), std::back_inserter(others),
                 [&](const std::string& id) { return id != clientId; });
    return others;
}

ServiceCore::Group* ServiceCore::findRegistered(const Request& request, ServedRequest& served) {
    const auto group = groups_.find(request.serverId);
    if (group == groups_.end() || group->second.members.count(request.clientId) == 0) {
        fail(served, FailureCode::requestRefused,
             describeClient(request.serverId, request.clientId) + " is not registered");
        return nullptr;
    }
    return &group->second;
}

void ServiceCore::registerClient(const Request& request, ServedRequest& served) {
    const auto found = groups_.find(request.serverId);
    const bool known = found != groups_.end() && found->second.members.count(request.clientId) != 0;
    if (!known && clientCount_ >= limits_.maxClients) {
        fail(served, FailureCode::overLimit,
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
    served.text = writeSharedClientsDocument(othersOf(group, request.clientId));
}

void ServiceCore::unregisterClient(const Request& request, ServedRequest& served) {
    Group* group = findRegistered(request, served);
    if (group == nullptr) {
        return;
    }
    std::vector<std::string> remaining = othersOf(*group, request.clientId);
    served.text = writeSharedClientsDocument(remaining);
    group->members.erase(request.clientId);
    group->order = std::move(remaining);
    --clientCount_;
    if (group->order.empty()) {
        groups_.erase(request.serverId);
    }
}

void ServiceCore::getSharedClients(const Request& request, ServedRequest& served) {
    if (const Group* group = findRegistered(request, served)) {
        served.text = writeSharedClientsDocument(othersOf(*group, request.clientId));
    }
}

void ServiceCore::putEvents(const Request& request, ServedRequest& served) {
    Group* group = findRegistered(request, served);
    if (group == nullptr) {
        return;
    }
    const std::vector<std::string> recipients = othersOf(*group, request.clientId);
    for (const std::string& id : recipients) {
        const Client& client = group->members.at(id);
        if (client.queue.size() + request.body.size() > limits_.maxQueuedBytes) {
            fail(served, FailureCode::overLimit,
                 "the queue of " + describeClient(request.serverId, id) + " holds " +
                     std::to_string(client.queue.size()) + " bytes; " +
                     std::to_string(request.body.size()) + " more would exceed its limit of " +
                     std::to_string(limits_.maxQueuedBytes) + " bytes");
            return;
        }
    }
    served.text = writeSharedClientsDocument(recipients);
    for (const std::string& id : recipients) {
        group->members.at(id).queue.append(request.body);
    }
}

void ServiceCore::getEvents(const Request& request, ServedRequest& served) {
    Group* group = findRegistered(request, served);
    if (group == nullptr) {
        return;
    }
    const Client& client = group->members.at(request.clientId);
    served.text = client.queue;
    if (!client.queue.empty()) {
        served.delivery = Delivery{request.serverId, request.clientId, client.generation,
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
