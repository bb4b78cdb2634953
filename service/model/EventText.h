#ifndef VMQRV_SERVICE_MODEL_EVENTTEXT_H
#define VMQRV_SERVICE_MODEL_EVENTTEXT_H

#include <memory>
#include <string>
#include <string_view>

#include "service/model/ByteBudget.h"

namespace Velmora::Net::VmQuorvane::Service {

// The events text of one putEvents, stored once and shared by the queue of every recipient and
// by every answer that carries it. Its bytes count against the service's budget until the last
// holder lets go.
class EventText {
public:
    EventText(std::string_view bytes, ByteCharge charge)
        : bytes_(bytes), charge_(std::move(charge)) {}

    std::string_view bytes() const { return bytes_; }

private:
    const std::string bytes_;
    ByteCharge charge_;
};

using EventRef = std::shared_ptr<const EventText>;

// What one shared text costs beyond its bytes (object, control block, string), and what one
// queue entry referring to it costs: charged to the budget with the bytes, so that many tiny
// events cannot hold more memory than it allows.
constexpr std::size_t eventTextOverhead = 96;
constexpr std::size_t queueEntryOverhead = 32;

} // namespace Velmora::Net::VmQuorvane::Service

#endif
