#ifndef VMQRV_TOOLS_SESSION_H
#define VMQRV_TOOLS_SESSION_H

#include "RequestLog.h"
#include "service/ServiceCore.h"
#include "wire/WireFormat.h"

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Velmora::Net::VmQuorvane::Server {

// One client connection of the server: reads request frames, has the service core serve them
// and writes the answer frames back, one request at a time. A frame that cannot be read is
// answered with a failure and ends the connection; an oversized request is skipped without being
// stored and refused, and the connection goes on.
class Session : public std::enable_shared_from_this<Session> {
public:
    using Socket = asio::generic::stream_protocol::socket;

    Session(Socket socket, Service::ServiceCore& service, const RequestLog& log,
            std::function<void()> onEnd);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Sends a failure frame and ends the connection, without reading anything.
    void refuse(int code, const std::string& text);

private:
    void readHeader();
    void onHeader();
    void readRequest();
    char* payloadBuffer(std::size_t size);
    void discard(std::uint64_t remaining, Service::ServedRequest refusal);
    void serve();
    void send(Wire::FrameType type, std::uint32_t value, bool thenClose);
    void logRequest(const Service::ServedRequest& served) const;

    Socket socket_;
    Service::ServiceCore& service_;
    const RequestLog& log_;
    std::function<void()> onEnd_;
    Wire::EncodedHeader inHeader_{};
    Wire::FrameHeader frame_;
    // The request being read. Left uninitialised, so that only bytes that have arrived occupy
    // memory; kept between requests unless it grew large.
    std::unique_ptr<char[]> payload_;
    std::size_t payloadCapacity_ = 0;
    Wire::EncodedHeader outHeader_{};
    std::string outPayload_;
    std::optional<Service::Delivery> pending_; // events of the last answer, until acknowledged
    std::uint32_t pendingToken_ = 0;
    std::uint32_t nextToken_ = 1;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
