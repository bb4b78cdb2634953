#ifndef VMQRV_CHANNEL_EMBEDDEDLINK_H
#define VMQRV_CHANNEL_EMBEDDEDLINK_H

#include <optional>

#include "channel/ServiceLink.h"
#include "service/ServiceCore.h"

namespace Velmora::Net::VmQuorvane::Channel {

// Hands requests to the service core that runs in this process. All embedded links of a
// process share one service, so its connections can pass events to one another.
class EmbeddedLink final : public ServiceLink {
public:
    EmbeddedLink();
    ~EmbeddedLink() override;
    EmbeddedLink(const EmbeddedLink&) = delete;
    EmbeddedLink& operator=(const EmbeddedLink&) = delete;

    std::size_t headerBlockLimit() const override;
    std::size_t bodyLimit() const override;
    Outcome exchange(const std::string& headerBlock, const std::string& body,
                     std::string& answer) override;
    Outcome acknowledge() override;
    std::string endpointText() const override { return "embedded"; }

private:
    Service::ServiceCore& service_;
    Service::GroupCache cache_;
    std::optional<Service::Delivery> pending_;
};

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
