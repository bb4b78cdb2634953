#include "channel/SocketLink.h"

#include "channel/SocketWait.h"
#include "security/PeerUser.h"
#include "security/TokenFile.h"
#include "wire/BufferLimits.h"
#include "wire/ChannelCalls.h"
#include "wire/FailureCode.h"

#ifdef VMQRV_WITH_TLS
#include "security/TlsLink.h"
#else
namespace Velmora::Net::VmQuorvane::Security {
// Builds without TLS refuse tls: endpoints with the settings; the link is never made.
class TlsLink {};
} // namespace Velmora::Net::VmQuorvane::Security
#endif

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

namespace Velmora::Net::VmQuorvane::Channel {

namespace FailureCode = Wire::FailureCode;

namespace {

constexpr int socketBufferBytes = 1 << 20;
// The receive buffer: small answers arrive whole in one receive, and a payload grows in steps
// of at least this much.
constexpr std::size_t receiveBytes = std::size_t{64} << 10;

// The user that the shipped service unit runs as.
constexpr const char* serviceUser = "quorvane-service";

constexpr const char* whileSending = "while sending the request";
constexpr const char* whileWaiting = "while waiting for the answer";

// Errors with which a socket says that the connection is gone.
bool connectionGone(const std::error_code& error) {
    return error == asio::error::broken_pipe || error == asio::error::connection_reset ||
           error == asio::error::connection_aborted || error == asio::error::not_connected ||
           error == asio::error::shut_down || error == asio::error::eof;
}

template <std::size_t count>
std::size_t remaining(const std::array<asio::const_buffer, count>& parts) {
    std::size_t bytes = 0;
    for (const asio::const_buffer& part : parts) {
        bytes += part.size();
    }
    return bytes;
}

template <std::size_t count>
void consume(std::array<asio::const_buffer, count>& parts, std::size_t bytes) {
    for (asio::const_buffer& part : parts) {
        const std::size_t taken = std::min(bytes, part.size());
        part += taken;
        bytes -= taken;
    }
}

// The failure of an exchange that was cut off once its request may have been served, when
// sending it again did not bring an answer.
Outcome notRepeated(Outcome cutOff, const Outcome& repeat) {
    cutOff.text +=
        repeat.code == FailureCode::malformedFrame
            ? "; not sent again: the service cannot tell a repeated request (" + repeat.text + ")"
            : "; sending it again failed: " + repeat.text;
    return cutOff;
}

// A random index below @p count, from the system's random source: processes that started
// alike (or were forked from one) still pick apart.
std::size_t randomIndex(std::size_t count) {
    if (count == 1) {
        return 0;
    }
    std::random_device source;
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(source);
}

} // namespace

SocketLink::SocketLink(const Settings& settings)
    : endpoints_(settings.endpoints), current_(randomIndex(endpoints_.size())),
      name_(endpoints_[current_].text()), timeout_(settings.timeout),
      connectTimeout_(settings.connectTimeout), socket_(io_), credentials_(settings.credentials) {}

SocketLink::~SocketLink() = default;

std::size_t SocketLink::headerBlockLimit() const {
    return Wire::maxRequestPartBytes;
}

std::size_t SocketLink::bodyLimit() const {
    return Wire::maxRequestPartBytes;
}

template <typename Start> std::error_code SocketLink::await(Start&& start, Deadline deadline) {
    std::optional<std::error_code> result;
    start([&result](const std::error_code& error, auto&&...) { result = error; });
    io_.restart();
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

std::error_code SocketLink::waitFor(bool readable, Deadline& deadline, bool& waited) {
    if (!waited) {
        deadline = std::chrono::steady_clock::now() + timeout_;
        waited = true;
    }
#ifdef VMQRV_WITH_TLS
    if (tls_) {
        readable = !tls_->wantsWrite();
    }
#endif
    return waitForSocket(socket_, readable ? Readiness::readable : Readiness::writable, deadline);
}

template <std::size_t count>
std::size_t SocketLink::writeSome(const std::array<asio::const_buffer, count>& parts,
                                  std::error_code& error) {
#ifdef VMQRV_WITH_TLS
    if (tls_) {
        return tls_->writeSome(parts.data(), parts.size(), error);
    }
#endif
    return sendSome(socket_, parts.data(), parts.size(), error);
}

std::size_t SocketLink::readSome(char* data, std::size_t size, bool wait, std::error_code& error) {
#ifdef VMQRV_WITH_TLS
    if (tls_) {
        return tls_->readSome(data, size, error, wait);
    }
#endif
    return receiveSome(socket_, data, size, wait, error);
}

void SocketLink::closeConnection() {
    std::error_code ignored;
    tls_.reset();
    credentialFrame_.clear();
    fresh_ = false;
    socket_.close(ignored);
    pendingToken_ = 0;
    receivedBegin_ = 0;
    receivedEnd_ = 0;
}

std::string SocketLink::lostWhile(const char* during) const {
    return "connection to " + name_ + " lost " + during;
}

std::string SocketLink::reasonOf(const std::error_code& error) const {
#ifdef VMQRV_WITH_TLS
    if (tls_ && error.category() == asio::error::get_ssl_category()) {
        std::string reason = tls_->failure();
        if (reason.find("requires a client certificate") != std::string::npos) {
            reason += " (VMQRV_TLS_CERT)";
        }
        return reason;
    }
#endif
    if (error == asio::error::eof) {
        return "the service closed the connection";
    }
    if (error == asio::error::timed_out) {
        return "no progress within " + std::to_string(timeout_.count()) + " ms (VMQRV_TIMEOUT_MS)";
    }
    return error.message();
}

Outcome SocketLink::broken(int code, const char* during, const std::error_code& error) {
    // A connection that made no progress within the bound did not break: it timed out.
    std::string where = "connection to " + name_ +
                        (error == asio::error::timed_out ? " timed out " : " lost ") + during;
#ifdef VMQRV_WITH_TLS
    if (tls_ && fresh_ && error.category() == asio::error::get_ssl_category()) {
        // A TLS failure before the first answer is the hand-shake's: the service refused this
        // side's certificate only once it had it (TLS 1.3).
        code = FailureCode::cannotConnect;
        where = "cannot connect to " + name_;
    }
#endif
    const std::string reason = reasonOf(error);
    closeConnection();
    if (error == asio::error::timed_out) {
        code = FailureCode::timedOut;
    }
    return Outcome{code, where + ": " + reason};
}

Outcome SocketLink::connect() {
    closeConnection();
    std::string token;
    if (!credentials_.tokenFile.empty()) {
        if (std::string fault = Security::readTokenFile(credentials_.tokenFile, token);
            !fault.empty()) {
            return Outcome{FailureCode::badSettings, "VMQRV_TOKEN_FILE: " + fault};
        }
    }
    const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    const std::string overall = std::to_string(timeout_.count()) + " ms (VMQRV_TIMEOUT_MS)";
    std::string tried; // "ENDPOINT: reason" of each endpoint, in the order of the walk
    bool outOfTime = false;
    bool connected = false;
    for (std::size_t step = 0; step < endpoints_.size() && !connected; ++step) {
        const std::size_t index = (current_ + step) % endpoints_.size();
        const Wire::Endpoint& endpoint = endpoints_[index];
        const auto now = std::chrono::steady_clock::now();
        outOfTime = outOfTime || now >= deadline;
        std::string reason;
        if (outOfTime) {
            reason = "not tried, the " + overall + " had passed";
        } else {
            // The overall bound ends the attempt where it comes before the connect timeout.
            const bool overallFirst = deadline - now <= connectTimeout_;
            Outcome attempt = connectTo(endpoint, overallFirst ? deadline : now + connectTimeout_);
            if (attempt.code == 0 && !token.empty()) {
                attempt = checkTokenPeer(endpoint);
            }
            if (attempt.code == 0) {
                current_ = index;
                name_ = endpoint.text();
                connected = true;
                continue;
            }
            if (attempt.code == FailureCode::timedOut) {
                outOfTime = overallFirst;
                reason = overallFirst
                             ? "no progress within " + overall
                             : "no connection within " + std::to_string(connectTimeout_.count()) +
                                   " ms (VMQRV_CONNECT_TIMEOUT_MS)";
            } else if (attempt.code == FailureCode::cannotConnect) {
                reason = std::move(attempt.text);
            } else {
                return attempt;
            }
        }
        tried += (tried.empty() ? "" : "; ") + endpoint.text() + ": " + reason;
    }
    if (!connected) {
        const int code = outOfTime ? FailureCode::timedOut : FailureCode::cannotConnect;
        if (endpoints_.size() == 1) {
            return Outcome{code, "cannot connect to " + tried};
        }
        return Outcome{code, "cannot connect to any of " + std::to_string(endpoints_.size()) +
                                 " endpoints: " + tried};
    }
    if (!token.empty()) {
        const Wire::EncodedHeader frame = Wire::encode(
            Wire::FrameHeader{Wire::FrameType::credential, static_cast<std::uint32_t>(token.size()),
                              0, Wire::credentialToken});
        credentialFrame_.assign(frame.begin(), frame.end());
        credentialFrame_ += token;
    }
    fresh_ = true;
    return {};
}

Outcome SocketLink::checkTokenPeer(const Wire::Endpoint& endpoint) {
    if (endpoint.kind != Wire::Endpoint::Kind::unixSocket) {
        return {}; // tls: has checked the service's certificate; plain tcp: is refused earlier
    }
    std::vector<std::string> users = {serviceUser};
    if (!credentials_.serviceUser.empty()) {
        users.push_back(credentials_.serviceUser);
    }
    if (Security::peerIsOneOf(socket_.native_handle(), users)) {
        return {};
    }
    const std::string peer = Security::peerUser(socket_.native_handle()).value_or("unknown");
    closeConnection();
    return Outcome{FailureCode::cannotConnect,
                   "the token is not sent to a listener that runs as user " + peer +
                       ": only root, this process's user, " + serviceUser +
                       " or VMQRV_SERVICE_USER are trusted with it"};
}

Outcome SocketLink::notConnected(const std::error_code& error) {
    const int code =
        error == asio::error::timed_out ? FailureCode::timedOut : FailureCode::cannotConnect;
    std::string reason = reasonOf(error);
    closeConnection();
    return Outcome{code, std::move(reason)};
}

Outcome SocketLink::connectTo(const Wire::Endpoint& endpoint, Deadline deadline) {
    asio::generic::stream_protocol::endpoint target;
    if (endpoint.kind == Wire::Endpoint::Kind::unixSocket) {
        target = asio::local::stream_protocol::endpoint(endpoint.path);
    } else {
        std::error_code error;
        asio::ip::address address = asio::ip::make_address(endpoint.host, error);
        if (error) {
            asio::ip::tcp::resolver resolver(io_);
            const auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port),
                                                asio::ip::resolver_base::numeric_service, error);
            if (!error && found.empty()) {
                error = asio::error::host_not_found; // a name without addresses is not found
            }
            if (error) {
                return notConnected(error);
            }
            address = found.begin()->endpoint().address();
        }
        target = asio::ip::tcp::endpoint(address, endpoint.port);
    }
    std::error_code error;
    socket_.open(target.protocol(), error);
    if (error) {
        return Outcome{FailureCode::localFailure,
                       "cannot open a socket for " + endpoint.text() + ": " + error.message()};
    }
    // Connecting is the one wait that goes through the event loop: once per connection.
    error = await([&](auto handler) { socket_.async_connect(target, handler); }, deadline);
    if (error) {
        return notConnected(error);
    }
    if (endpoint.kind == Wire::Endpoint::Kind::tcp) {
        socket_.set_option(asio::ip::tcp::no_delay(true), error);
    }
    // Room for a large request in one write where the system allows it (it caps the size).
    socket_.set_option(asio::socket_base::send_buffer_size(socketBufferBytes), error);
    prepareSocket(socket_, timeout_);
    if (!received_) {
        received_ = std::make_unique<char[]>(receiveBytes);
    }
    if (endpoint.tls) {
        return startTls(endpoint, deadline);
    }
    return {};
}

// The TLS hand-shake on the new connection, with the files read afresh.
Outcome SocketLink::startTls([[maybe_unused]] const Wire::Endpoint& endpoint,
                             [[maybe_unused]] Deadline deadline) {
#ifdef VMQRV_WITH_TLS
    std::string fault;
    const Security::TlsContext context = Security::makeClientContext(
        {credentials_.tlsCa, credentials_.tlsCertificate, credentials_.tlsKey}, fault);
    if (!context) {
        closeConnection();
        return Outcome{FailureCode::badSettings,
                       "VMQRV_TLS_CA, VMQRV_TLS_CERT, VMQRV_TLS_KEY: " + fault};
    }
    tls_ = std::make_unique<Security::TlsLink>(context, socket_.native_handle(),
                                               Security::TlsLink::Side::client, endpoint.host);
    bool waited = true; // the attempt's deadline stands
    for (std::error_code error = tls_->handshake(); error; error = tls_->handshake()) {
        if (error == asio::error::would_block) {
            error = waitFor(true, deadline, waited);
        }
        if (error) {
            return notConnected(error);
        }
    }
    return {};
#else
    return Outcome{FailureCode::badSettings, "TLS is not available in this build"};
#endif
}

std::uint32_t SocketLink::nextRequestId() {
    std::uint32_t id = 0;
    while (id == 0) {
        id = static_cast<std::uint32_t>(requestIds_());
    }
    return id;
}

Outcome SocketLink::exchange(const std::string& headerBlock, const std::string& body,
                             std::string& answer) {
    pendingToken_ = 0;
    // The service sends nothing unasked but its closing frame: a kept connection with bytes
    // waiting is one it is closing (or one that cannot be trusted), so it is replaced.
    if (receivedBegin_ != receivedEnd_) {
        closeConnection();
    }
    const std::uint32_t requestId = nextRequestId();
    Outcome cutOff; // the failure of the attempt that may have been served
    std::chrono::steady_clock::time_point sentAt;
    for (int attempt = 0;; ++attempt) {
        const bool repeat = cutOff.code != 0;
        const bool kept = socket_.is_open();
        if (!kept) {
            if (Outcome connected = connect(); connected.code != 0) {
                return repeat ? notRepeated(std::move(cutOff), connected) : connected;
            }
        }
        // The service holds the answer for a while only: later, a repeat could be applied again.
        if (repeat && std::chrono::steady_clock::now() - sentAt >= Wire::recordedRequestAge) {
            return cutOff;
        }
        Cut cut = Cut::none;
        const auto started = std::chrono::steady_clock::now();
        Outcome outcome =
            carry(headerBlock, body, answer, kept,
                  repeat ? Wire::FrameType::repeat : Wire::FrameType::request, requestId, cut);
        if (repeat) {
            // A refusal of the repeat tells that the request was not applied before either.
            if (outcome.code == 0 || outcome.code == FailureCode::overLimit ||
                outcome.code == FailureCode::requestRefused) {
                return outcome;
            }
            closeConnection();
            return notRepeated(std::move(cutOff), outcome);
        }
        if (cut == Cut::none || attempt == 1) {
            return outcome;
        }
        if (cut == Cut::maybeServed) {
            cutOff = std::move(outcome);
            sentAt = started;
        }
        closeConnection();
    }
}

Outcome SocketLink::carry(const std::string& headerBlock, const std::string& body,
                          std::string& answer, bool kept, Wire::FrameType type,
                          std::uint32_t requestId, Cut& cut) {
    const Wire::EncodedHeader frame =
        Wire::encode(Wire::FrameHeader{type, static_cast<std::uint32_t>(headerBlock.size()),
                                       static_cast<std::uint32_t>(body.size()), requestId});
    const std::error_code error = sendAll(
        std::array<asio::const_buffer, 4>{asio::buffer(credentialFrame_), asio::buffer(frame),
                                          asio::buffer(headerBlock), asio::buffer(body)});
    credentialFrame_.clear();
    if (error) {
        // The service serves a request only once it has it whole: a kept connection that it
        // closed before then has not served it.
        cut = kept && connectionGone(error) ? Cut::unread : Cut::none;
        return broken(FailureCode::connectionLost, whileSending, error);
    }
    return readReply(answer, cut);
}

template <std::size_t count>
std::error_code SocketLink::sendAll(std::array<asio::const_buffer, count> parts) {
    Deadline deadline;
    bool waited = false;
    while (remaining(parts) != 0) {
        std::error_code error;
        consume(parts, writeSome(parts, error));
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error = waitFor(false, deadline, waited);
        }
        if (error) {
            return error;
        }
    }
    return {};
}

std::error_code SocketLink::fill(std::size_t count) {
    if (receivedEnd_ - receivedBegin_ >= count) {
        return {};
    }
    if (receivedBegin_ != 0) {
        std::memmove(received_.get(), received_.get() + receivedBegin_,
                     receivedEnd_ - receivedBegin_);
        receivedEnd_ -= receivedBegin_;
        receivedBegin_ = 0;
    }
    // The first receive may wait in the call, within the timeout; what follows polls within what
    // is left of it.
    Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    bool waited = true;
    bool wait = true;
    while (receivedEnd_ < count) {
        std::error_code error;
        receivedEnd_ +=
            readSome(received_.get() + receivedEnd_, receiveBytes - receivedEnd_, wait, error);
        wait = false;
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error = waitFor(true, deadline, waited);
        }
        if (error) {
            return error;
        }
    }
    return {};
}

std::error_code SocketLink::receivePayload(std::size_t size, std::string& payload) {
    const std::size_t received = std::min(size, receivedEnd_ - receivedBegin_);
    payload.assign(received_.get() + receivedBegin_, received);
    receivedBegin_ += received;
    if (receivedBegin_ == receivedEnd_) {
        receivedBegin_ = 0;
        receivedEnd_ = 0;
    }
    std::size_t filled = received;
    Deadline deadline;
    bool waited = false;
    while (filled < size) {
        if (filled == payload.size()) {
            // Grows with the bytes that arrived (or into memory held already), never to what
            // the frame merely announces.
            payload.resize(
                std::min(size, std::max({2 * filled, receiveBytes, payload.capacity()})));
        }
        std::error_code error;
        filled += readSome(payload.data() + filled, payload.size() - filled, false, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error = waitFor(true, deadline, waited);
        }
        if (error) {
            return error;
        }
    }
    return {};
}

Outcome SocketLink::readReply(std::string& answer, Cut& cut) {
    // A connection that ended (not one that went silent) after the request went out: the
    // request may have been served.
    const auto lost = [&](const std::error_code& error) {
        cut = connectionGone(error) ? Cut::maybeServed : Cut::none;
        return broken(FailureCode::connectionLost, whileWaiting, error);
    };
    std::error_code error = fill(Wire::headerSize);
    if (error) {
        return lost(error);
    }
    Wire::EncodedHeader bytes;
    std::memcpy(bytes.data(), received_.get() + receivedBegin_, bytes.size());
    receivedBegin_ += bytes.size();
    Wire::FrameHeader header;
    std::string fault = Wire::decode(bytes, header);
    if (fault.empty() && header.type == Wire::FrameType::closing) {
        cut = Cut::unread;
        closeConnection();
        return Outcome{FailureCode::connectionLost,
                       lostWhile(whileWaiting) +
                           ": the service closed the connection without reading the request"};
    }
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
    // A failure code is handed on as the result of VmQrv_Receive: one that reads as a hand-shake
    // code, an answer length or the end of the answer (-1) would be taken for that.
    if (fault.empty() && header.type == Wire::FrameType::failure &&
        (code >= 0 || code == Wire::answerEnd)) {
        fault = "a failure frame with the code " + std::to_string(code);
    }
    if (!fault.empty()) {
        closeConnection();
        return Outcome{FailureCode::malformedFrame, "malformed frame from " + name_ + ": " + fault};
    }
    error = receivePayload(header.headLength, answer);
    if (error) {
        return lost(error);
    }
    fresh_ = false;
    if (header.type == Wire::FrameType::failure) {
        if (code == FailureCode::serviceUnavailable) {
            // The service turned the connection away and closes it: the next exchange connects
            // again rather than writing into a closed connection.
            closeConnection();
        }
        return Outcome{code, std::move(answer)};
    }
    pendingToken_ = header.value;
    return {};
}

Outcome SocketLink::acknowledge() {
    if (pendingToken_ == 0) {
        return {};
    }
    const Wire::EncodedHeader frame =
        Wire::encode(Wire::FrameHeader{Wire::FrameType::acknowledge, 0, 0, pendingToken_});
    pendingToken_ = 0;
    const std::error_code error = sendAll(std::array<asio::const_buffer, 1>{asio::buffer(frame)});
    if (error) {
        return broken(FailureCode::connectionLost, "while acknowledging the answer", error);
    }
    return {};
}

} // namespace Velmora::Net::VmQuorvane::Channel
