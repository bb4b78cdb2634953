#ifndef VMQRV_CHANNEL_SOCKETLINK_H
#define VMQRV_CHANNEL_SOCKETLINK_H

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "channel/ServiceLink.h"
#include "channel/Settings.h"
#include "wire/Endpoint.h"
#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Security {
class TlsLink;
} // namespace Velmora::Net::VmQuorvane::Security

namespace Velmora::Net::VmQuorvane::Channel {

// Carries requests to a quorvane-service over a Unix or TCP socket (with TLS for a tls:
// endpoint) in the framed wire format. A new connection first shows the service the token of
// the token file, if one is named, in a credential frame sent with the first request: over TLS
// once the service's certificate is checked, on a Unix socket once the kernel says that the
// listener runs as a user trusted with it (see Credentials).
// The connection is opened by the first exchange and kept open across exchanges; an exchange
// that breaks it reports the failure and closes it, and the next exchange connects again. Every
// wait is bounded by the timeout.
//
// Of several endpoints, the link starts at a random one, so that the connections of many
// processes spread over them. Connecting tries the endpoint reached last (at first the random
// one), then each following one in the list's order, once, until one accepts: each attempt
// (the TLS hand-shake included) within the connect timeout, all of them within the timeout.
//
// The exchange runs straight on the socket: a request goes out in one gathering send where the
// socket takes it, an answer comes in with as few receives as its bytes arrive in. On a POSIX
// system the first receive of an answer (through TLS too) waits in the call, within the timeout;
// otherwise, and for the rest of an answer, the transport waits (poll) only when the socket would
// block. A request that the service did not read, because it is closing the connection (its
// closing frame where the answer belongs) or had closed the kept connection before the request
// went out whole, is sent once more on a new connection.
//
// Every request carries an ID of its own. One whose connection ended after it went out whole,
// before its answer arrived whole, may have been served: it is sent once more as a repeat, which
// a service that records IDs answers with the recorded answer (or serves, when it never got the
// request) and an older service refuses without serving. Where the repeat is not answered, the
// exchange fails with the first failure.
class SocketLink final : public ServiceLink {
public:
    // @p settings name socket endpoints only.
    explicit SocketLink(const Settings& settings);
    ~SocketLink() override;

    std::size_t headerBlockLimit() const override;
    std::size_t bodyLimit() const override;
    Outcome exchange(const std::string& headerBlock, const std::string& body,
                     std::string& answer) override;
    Outcome acknowledge() override;
    std::string endpointText() const override { return name_; }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // Connects to one of the endpoints, walking the list.
    Outcome connect();
    // One attempt on one endpoint until @p deadline: code 0, cannotConnect with the reason as
    // text, timedOut, or a failure that is not the endpoint's (which ends the walk).
    Outcome connectTo(const Wire::Endpoint& endpoint, Deadline deadline);
    Outcome startTls(const Wire::Endpoint& endpoint, Deadline deadline);
    // Before a token goes out on a new connection: code 0, or cannotConnect when the endpoint's
    // peer is not one to trust with it (and the connection is closed).
    Outcome checkTokenPeer(const Wire::Endpoint& endpoint);
    // Closes the socket of a failed attempt: cannotConnect with the reason, or timedOut.
    Outcome notConnected(const std::error_code& error);
    // How an attempt of an exchange was cut off, if it was.
    enum class Cut {
        none,       // answered, refused, or failed in a way that sending again does not mend
        unread,     // the service did not read the request
        maybeServed // the connection ended after the request went out whole, before its answer
    };

    // One attempt of an exchange, the request sent as a frame of this type.
    Outcome carry(const std::string& headerBlock, const std::string& body, std::string& answer,
                  bool kept, Wire::FrameType type, std::uint32_t requestId, Cut& cut);
    Outcome readReply(std::string& answer, Cut& cut);
    std::uint32_t nextRequestId();
    // The failure of an exchange whose connection broke or timed out @p during a step of it.
    Outcome broken(int code, const char* during, const std::error_code& error);
    // What a socket or TLS error means, for a failure text.
    std::string reasonOf(const std::error_code& error) const;
    void closeConnection();
    std::string lostWhile(const char* during) const;

    // Sends all the bytes of @p parts.
    template <std::size_t count>
    std::error_code sendAll(std::array<asio::const_buffer, count> parts);
    // Receives until the receive buffer holds at least @p count bytes.
    std::error_code fill(std::size_t count);
    // Replaces @p payload with @p size payload bytes: those already received, then the rest as
    // it arrives.
    std::error_code receivePayload(std::size_t size, std::string& payload);
    // Waits for the socket after it would have blocked; the deadline starts with the first wait.
    // Over TLS, the direction is the one TLS waits for.
    std::error_code waitFor(bool readable, Deadline& deadline, bool& waited);
    // The socket's transfers, through TLS where the endpoint asks for it.
    template <std::size_t count>
    std::size_t writeSome(const std::array<asio::const_buffer, count>& parts,
                          std::error_code& error);
    // With @p wait the first receive may wait in the call (see prepareSocket).
    std::size_t readSome(char* data, std::size_t size, bool wait, std::error_code& error);

    // Starts an asynchronous operation and runs it to completion or until @p deadline passes.
    template <typename Start> std::error_code await(Start&& start, Deadline deadline);

    const std::vector<Wire::Endpoint> endpoints_;
    std::size_t current_; // the endpoint connected to, or the first to try
    std::string name_;    // its text
    const std::chrono::milliseconds timeout_;
    const std::chrono::milliseconds connectTimeout_;
    asio::io_context io_;
    asio::generic::stream_protocol::socket socket_;
    const Credentials credentials_;
    std::unique_ptr<Security::TlsLink> tls_;
    std::string credentialFrame_; // sent ahead of the first request of a connection
    bool fresh_ = false;          // no answer has come on the connection yet
    std::uint32_t pendingToken_ = 0;
    // Request IDs: random, so that processes using one client ID do not share a sequence.
    std::mt19937 requestIds_{std::random_device{}()};
    // Bytes received and not yet taken: [receivedBegin_, receivedEnd_) of received_.
    std::unique_ptr<char[]> received_;
    std::size_t receivedBegin_ = 0;
    std::size_t receivedEnd_ = 0;
};

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
