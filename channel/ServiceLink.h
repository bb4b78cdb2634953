#ifndef VMQRV_CHANNEL_SERVICELINK_H
#define VMQRV_CHANNEL_SERVICELINK_H

#include <cstddef>
#include <string>

namespace Velmora::Net::VmQuorvane::Channel {

// The result of carrying one request, or of an acknowledgement: code 0, or a negative failure
// code and its description.
struct Outcome {
    int code = 0;
    std::string text;
};

// How the channel reaches the service: in this process or over a socket. The channel's exchange
// logic (ChannelSession) is the same for every link.
class ServiceLink {
public:
    virtual ~ServiceLink() = default;

    // The most the channel gathers of a header block and of a body before it refuses the request
    // (overLimit) while it is still being sent.
    virtual std::size_t headerBlockLimit() const = 0;
    virtual std::size_t bodyLimit() const = 0;

    // Carries one request to the service and waits for its answer, which replaces the content
    // of @p answer (whose memory it may reuse); a failure's text comes in the outcome. An answer
    // that hands out events stays unacknowledged until acknowledge() or the next exchange.
    virtual Outcome exchange(const std::string& headerBlock, const std::string& body,
                             std::string& answer) = 0;

    // Tells the service that the last answer was read whole, so its events leave the queue.
    virtual Outcome acknowledge() = 0;

    // The endpoint of the last exchange (the one connected to, or the one tried last), for the
    // trace.
    virtual std::string endpointText() const = 0;
};

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
