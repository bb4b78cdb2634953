#include "Session.h"

#include "wire/BufferLimits.h"
#include "wire/FailureCode.h"
#include "wire/WholeTransfer.h"

#include <algorithm>
#include <array>

namespace Velmora::Net::VmQuorvane::Server {

namespace FailureCode = Wire::FailureCode;

namespace {

constexpr std::size_t discardChunk = 64 * 1024;

} // namespace

Session::Session(Socket socket, Service::ServiceCore& service, const RequestLog& log,
                 std::function<void()> onEnd)
    : socket_(std::move(socket)), service_(service), log_(log), onEnd_(std::move(onEnd)) {}

Session::~Session() {
    onEnd_();
}

void Session::start() {
    readHeader();
}

void Session::refuse(int code, const std::string& text) {
    log_.write("connection ended: " + std::to_string(code) + " " + text);
    outPayload_ = text;
    send(Wire::FrameType::failure, static_cast<std::uint32_t>(code), true);
}

void Session::readHeader() {
    asio::async_read(socket_, asio::buffer(inHeader_),
                     [self = shared_from_this()](const std::error_code& error, std::size_t) {
                         if (!error) {
                             self->onHeader();
                         }
                     });
}

void Session::onHeader() {
    std::string fault = Wire::decode(inHeader_, frame_);
    if (fault.empty() && frame_.type == Wire::FrameType::acknowledge) {
        if (pending_ && frame_.value == pendingToken_) {
            service_.acknowledge(*pending_);
            pending_.reset();
        }
        readHeader();
        return;
    }
    if (fault.empty() && frame_.type != Wire::FrameType::request) {
        fault = "a frame of type " + std::to_string(static_cast<int>(frame_.type)) +
                " where a request belongs";
    }
    if (!fault.empty()) {
        refuse(FailureCode::malformedFrame, "malformed frame: " + fault);
        return;
    }
    pending_.reset();
    if (std::optional<Service::ServedRequest> refusal =
            service_.refuseOversized(frame_.headLength, frame_.bodyLength)) {
        discard(frame_.payloadSize(), std::move(*refusal));
        return;
    }
    readRequest();
}

char* Session::payloadBuffer(std::size_t size) {
    if (size > payloadCapacity_) {
        payload_.reset(new char[size]);
        payloadCapacity_ = size;
    }
    return payload_.get();
}

void Session::readRequest() {
    const auto size = static_cast<std::size_t>(frame_.payloadSize());
    asio::async_read(socket_, asio::buffer(payloadBuffer(size), size), Wire::WholeTransfer(),
                     [self = shared_from_this()](const std::error_code& error, std::size_t) {
                         if (!error) {
                             self->serve();
                         }
                     });
}

// Reads and drops the payload of a refused request in bounded pieces, then sends the refusal.
void Session::discard(std::uint64_t remaining, Service::ServedRequest refusal) {
    if (remaining == 0) {
        logRequest(refusal);
        outPayload_ = std::move(refusal.text);
        send(Wire::FrameType::failure, static_cast<std::uint32_t>(refusal.code), false);
        return;
    }
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, discardChunk));
    asio::async_read(socket_, asio::buffer(payloadBuffer(size), size),
                     [self = shared_from_this(), remaining, refusal = std::move(refusal)](
                         const std::error_code& error, std::size_t read) mutable {
                         if (!error) {
                             self->discard(remaining - read, std::move(refusal));
                         }
                     });
}

void Session::serve() {
    const std::string_view request(payload_.get(), static_cast<std::size_t>(frame_.payloadSize()));
    Service::ServedRequest served =
        service_.handle(request.substr(0, frame_.headLength), request.substr(frame_.headLength));
    logRequest(served);
    if (payloadCapacity_ > Wire::keptBufferCapacity) {
        payload_.reset();
        payloadCapacity_ = 0;
    }
    outPayload_ = std::move(served.text);
    if (served.code != 0) {
        send(Wire::FrameType::failure, static_cast<std::uint32_t>(served.code), false);
        return;
    }
    pendingToken_ = 0;
    if (served.delivery) {
        pending_ = std::move(served.delivery);
        pendingToken_ = nextToken_;
        nextToken_ = nextToken_ == UINT32_MAX ? 1 : nextToken_ + 1;
    }
    send(Wire::FrameType::answer, pendingToken_, false);
}

void Session::send(Wire::FrameType type, std::uint32_t value, bool thenClose) {
    outHeader_ = Wire::encode(
        Wire::FrameHeader{type, static_cast<std::uint32_t>(outPayload_.size()), 0, value});
    const std::array<asio::const_buffer, 2> frame = {asio::buffer(outHeader_),
                                                     asio::buffer(outPayload_)};
    asio::async_write(
        socket_, frame, Wire::WholeTransfer(),
        [self = shared_from_this(), thenClose](const std::error_code& error, std::size_t) {
            self->outPayload_.clear();
            if (error) {
                return;
            }
            if (thenClose) {
                std::error_code ignored;
                self->socket_.shutdown(asio::socket_base::shutdown_both, ignored);
                return;
            }
            self->readHeader();
        });
}

void Session::logRequest(const Service::ServedRequest& served) const {
    if (!log_.enabled()) {
        return;
    }
    std::string line = (served.operation.empty() ? "request" : served.operation) + " server-id=\"" +
                       served.serverId + "\" client-id=\"" + served.clientId +
                       "\" correlation-id=\"" + served.correlationId + "\" -> ";
    if (served.code == 0) {
        line += "answer of " + std::to_string(served.text.size()) + " bytes";
    } else {
        line += std::to_string(served.code) + " " + served.text;
    }
    log_.write(line);
}

} // namespace Velmora::Net::VmQuorvane::Server
