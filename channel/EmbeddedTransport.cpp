/*
 * Passes each request to a service object shared within the process and returns the reply as an
 * outcome. The delivery of the latest reply waits in pending_ until acknowledge confirms it.
 */
#include "channel/EmbeddedTransport.h"

namespace Velmora::Net::VmQuorvane::Channel {

namespace {

Service::ServiceCore& embeddedService() {
    static Service::ServiceCore service;
    return service;
}

} // namespace

EmbeddedTransport::EmbeddedTransport() : service_(embeddedService()) {}

std::size_t EmbeddedTransport::maxHeaderBytes() const {
    return service_.limits().maxHeaderBytes;
}

std::size_t EmbeddedTransport::maxBodyBytes() const {
    return service_.limits().maxBodyBytes;
}

Outcome EmbeddedTransport::exchange(const std::string& headerBlock, const std::string& body) {
    Service::Reply reply = service_.handle(headerBlock, body);
    pending_ = std::move(reply.delivery);
    return Outcome{reply.code, std::move(reply.text)};
}

Outcome EmbeddedTransport::acknowledge() {
    // Clearing pending_ makes a second call do nothing; with no delivery waiting, the outcome is
    // still success.
    if (pending_) {
        service_.acknowledge(*pending_);
        pending_.reset();
    }
    return {};
}

} // namespace Velmora::Net::VmQuorvane::Channel
