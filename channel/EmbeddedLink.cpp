/*
 * Serves requests by direct calls into one service object that lives as long as the process.
 * exchange keeps the delivery that comes with an answer, and acknowledge confirms it to the
 * service. A delivery not acknowledged by the next exchange or by the link's destruction is
 * released instead.
 */
#include "channel/EmbeddedLink.h"

namespace Velmora::Net::VmQuorvane::Channel {

namespace {

Service::ServiceCore& embeddedService() {
    static Service::ServiceCore service;
    return service;
}

} // namespace

EmbeddedLink::EmbeddedLink() : service_(embeddedService()) {}

std::size_t EmbeddedLink::headerBlockLimit() const {
    return service_.limits().maxHeaderBytes;
}

std::size_t EmbeddedLink::bodyLimit() const {
    return service_.limits().maxBodyBytes;
}

EmbeddedLink::~EmbeddedLink() {
    if (pending_) {
        service_.release(*pending_);
    }
}

Outcome EmbeddedLink::exchange(const std::string& headerBlock, const std::string& body,
                               std::string& answer) {
    if (pending_) {
        service_.release(*pending_); // the previous answer was abandoned
        pending_.reset();
    }
    Service::ServedRequest served = service_.handle(headerBlock, body, cache_);
    // Taken over before the code is checked, so a delivery that comes with a failure is still
    // released later.
    pending_ = std::move(served.delivery);
    if (served.code != 0) {
        return Outcome{served.code, std::move(served.text)};
    }
    answer = served.events.empty() ? std::move(served.text) : served.joined();
    return {};
}

Outcome EmbeddedLink::acknowledge() {
    if (pending_) {
        service_.acknowledge(*pending_);
        pending_.reset();
    }
    return {};
}

} // namespace Velmora::Net::VmQuorvane::Channel
