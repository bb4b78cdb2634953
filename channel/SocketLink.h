#ifndef VMQRV_CHANNEL_SOCKETLINK_H
#define VMQRV_CHANNEL_SOCKETLINK_H

#include "channel/ServiceLink.h"
#include "wire/Endpoint.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

namespace Velmora::Net::VmQuorvane::Channel {

// Carries requests to a quorvane-service over a Unix or TCP socket in the framed wire format.
// The connection is opened by the first exchange and kept open across exchanges; an exchange
// that breaks it reports the failure and closes it, and the next exchange connects again. Every
// wait is bounded by the timeout.
class SocketLink final : public ServiceLink {
public:
    SocketLink(const Wire::Endpoint& endpoint, std::chrono::milliseconds timeout);

    std::size_t headerBlockLimit() const override;
    std::size_t bodyLimit() const override;
    Outcome exchange(const std::string& headerBlock, const std::string& body) override;
    Outcome acknowledge() override;

private:
    bool connectionUsable();
    Outcome connect();
    Outcome readReply();
    Outcome broken(int code, const std::string& during, const std::error_code& error);

    // Starts an asynchronous operation and runs it to completion or until the timeout passes.
    template <typename Start> std::error_code await(Start&& start);

    const Wire::Endpoint endpoint_;
    const std::string name_;
    const std::chrono::milliseconds timeout_;
    asio::io_context io_;
    asio::generic::stream_protocol::socket socket_;
    std::uint32_t pendingToken_ = 0;
};

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
