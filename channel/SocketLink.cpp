#include "channel/SocketLink.h"

#include "wire/BufferLimits.h"
#include "wire/FailureCode.h"
#include "wire/WholeTransfer.h"
#include "wire/WireFormat.h"

#include <array>

namespace Velmora::Net::VmQuorvane::Channel {

namespace FailureCode = Wire::FailureCode;

namespace {

constexpr int socketBufferBytes = 1 << 20;

} // namespace

SocketLink::SocketLink(const Wire::Endpoint& endpoint, std::chrono::milliseconds timeout)
    : endpoint_(endpoint), name_(endpoint.text()), timeout_(timeout), socket_(io_) {}

std::size_t SocketLink::headerBlockLimit() const {
    return Wire::maxRequestPartBytes;
}

std::size_t SocketLink::bodyLimit() const {
    return Wire::maxRequestPartBytes;
}

template <typename Start> std::error_code SocketLink::await(Start&& start) {
    std::optional<std::error_code> result;
    start([&result](const std::error_code& error, auto&&...) { result = error; });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!result) {
        if (io_.run_one_until(deadline) == 0 && !result) {
            std::error_code ignored;
            socket_.close(ignored);
            io_.restart();
            io_.run();
            return asio::error::timed_out;
        }
    }
    return *result;
}

// A kept connection is usable when the service has neither closed it nor sent anything unasked
// (the service only ever answers a request).
bool SocketLink::connectionUsable() {
    if (!socket_.is_open()) {
        return false;
    }
    char byte = 0;
    std::error_code error;
    socket_.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
    if (error == asio::error::would_block) {
        return true;
    }
    socket_.close(error);
    return false;
}

Outcome SocketLink::broken(int code, const std::string& during, const std::error_code& error) {
    std::error_code ignored;
    socket_.close(ignored);
    pendingToken_ = 0;
    std::string reason = error.message();
    if (error == asio::error::eof) {
        reason = "the service closed the connection";
    } else if (error == asio::error::timed_out) {
        code = FailureCode::timedOut;
        reason =
            "no progress within " + std::to_string(timeout_.count()) + " ms (VMQRV_TIMEOUT_MS)";
    }
    return Outcome{code, during + ": " + reason};
}

Outcome SocketLink::connect() {
    asio::generic::stream_protocol::endpoint target;
    if (endpoint_.kind == Wire::Endpoint::Kind::unixSocket) {
        target = asio::local::stream_protocol::endpoint(endpoint_.path);
    } else {
        std::error_code error;
        asio::ip::address address = asio::ip::make_address(endpoint_.host, error);
        if (error) {
            asio::ip::tcp::resolver resolver(io_);
            const auto found = resolver.resolve(endpoint_.host, std::to_string(endpoint_.port),
                                                asio::ip::resolver_base::numeric_service, error);
            if (error || found.empty()) {
                return broken(FailureCode::cannotConnect, "cannot connect to " + name_, error);
            }
            address = found.begin()->endpoint().address();
        }
        target = asio::ip::tcp::endpoint(address, endpoint_.port);
    }
    std::error_code error;
    socket_.open(target.protocol(), error);
    if (error) {
        return broken(FailureCode::localFailure, "cannot open a socket for " + name_, error);
    }
    error = await([&](auto handler) { socket_.async_connect(target, handler); });
    if (error) {
        return broken(FailureCode::cannotConnect, "cannot connect to " + name_, error);
    }
    if (endpoint_.kind == Wire::Endpoint::Kind::tcp) {
        socket_.set_option(asio::ip::tcp::no_delay(true), error);
    }
    // Room for a large request in one write where the system allows it (it caps the size).
    socket_.set_option(asio::socket_base::send_buffer_size(socketBufferBytes), error);
    socket_.non_blocking(true, error);
    return {};
}

Outcome SocketLink::exchange(const std::string& headerBlock, const std::string& body) {
    pendingToken_ = 0;
    if (!connectionUsable()) {
        if (Outcome connected = connect(); connected.code != 0) {
            return connected;
        }
    }
    const Wire::EncodedHeader frame = Wire::encode(
        Wire::FrameHeader{Wire::FrameType::request, static_cast<std::uint32_t>(headerBlock.size()),
                          static_cast<std::uint32_t>(body.size()), 0});
    const std::array<asio::const_buffer, 3> request = {
        asio::buffer(frame), asio::buffer(headerBlock), asio::buffer(body)};
    const std::error_code error = await(
        [&](auto handler) { asio::async_write(socket_, request, Wire::WholeTransfer(), handler); });
    if (error) {
        return broken(FailureCode::connectionLost,
                      "connection to " + name_ + " lost while sending the request", error);
    }
    return readReply();
}

Outcome SocketLink::readReply() {
    const std::string during = "connection to " + name_ + " lost while waiting for the answer";
    Wire::EncodedHeader bytes{};
    std::error_code error =
        await([&](auto handler) { asio::async_read(socket_, asio::buffer(bytes), handler); });
    if (error) {
        return broken(FailureCode::connectionLost, during, error);
    }
    Wire::FrameHeader header;
    std::string fault = Wire::decode(bytes, header);
    if (fault.empty() && header.type != Wire::FrameType::answer &&
        header.type != Wire::FrameType::failure) {
        fault = "a frame of type " + std::to_string(static_cast<int>(header.type)) +
                " where an answer belongs";
    }
    if (fault.empty() && header.headLength > Wire::maxAnswerBytes) {
        fault = "an answer of " + std::to_string(header.headLength) + " bytes, more than " +
                std::to_string(Wire::maxAnswerBytes);
    }
    const auto code = static_cast<std::int32_t>(header.value);
    if (fault.empty() && header.type == Wire::FrameType::failure && code >= 0) {
        fault = "a failure frame with the code " + std::to_string(code);
    }
    if (!fault.empty()) {
        socket_.close(error);
        return Outcome{FailureCode::malformedFrame, "malformed frame from " + name_ + ": " + fault};
    }
    std::string payload(header.headLength, '\0');
    if (!payload.empty()) {
        error = await([&](auto handler) {
            asio::async_read(socket_, asio::buffer(payload), Wire::WholeTransfer(), handler);
        });
        if (error) {
            return broken(FailureCode::connectionLost, during, error);
        }
    }
    if (header.type == Wire::FrameType::failure) {
        return Outcome{code, std::move(payload)};
    }
    pendingToken_ = header.value;
    return Outcome{0, std::move(payload)};
}

Outcome SocketLink::acknowledge() {
    if (pendingToken_ == 0) {
        return {};
    }
    const Wire::EncodedHeader frame =
        Wire::encode(Wire::FrameHeader{Wire::FrameType::acknowledge, 0, 0, pendingToken_});
    pendingToken_ = 0;
    const std::error_code error =
        await([&](auto handler) { asio::async_write(socket_, asio::buffer(frame), handler); });
    if (error) {
        return broken(FailureCode::connectionLost,
                      "connection to " + name_ + " lost while acknowledging the answer", error);
    }
    return {};
}

} // namespace Velmora::Net::VmQuorvane::Channel
