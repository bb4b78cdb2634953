#ifndef VMQRV_CHANNEL_EMBEDDEDTRANSPORT_H
#define VMQRV_CHANNEL_EMBEDDEDTRANSPORT_H

#include "channel/Transport.h"
#include "service/ServiceCore.h"

#include <optional>

namespace Velmora::Net::VmQuorvane::Channel {

// Hands requests to the service core that runs in this process. All embedded transports of a
// process share one service, so its connections can pass events to one another.
class EmbeddedTransport final : public Transport {
public:
    EmbeddedTransport();

    std::size_t maxHeaderBytes() const override;
    std::size_t maxBodyBytes() const override;
    Outcome exchange(const std::string& headerBlock, const std::string& body) override;
    Outcome acknowledge() override;

private:
    Service::ServiceCore& service_;
    std::optional<Service::Delivery> pending_;
};

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
