#include "server/Session.h"

#include <algorithm>

#include "security/Digest.h"
#include "security/PeerUser.h"
#include "server/AdminOperations.h"
#include "server/FrameReader.h"
#include "server/LogText.h"
#include "server/Server.h"
#include "server/Worker.h"
#include "service/HeaderBlock.h"
#include "wire/FailureCode.h"
#include "wire/WholeTransfer.h"

namespace Velmora::Net::VmQuorvane::Server {

namespace FailureCode = Wire::FailureCode;

namespace {

constexpr std::int64_t closing = -1;
// A frame that has been arriving for longer than this at less than minimumFrameRate bytes a
// second on average is too slow to be a client's.
constexpr auto slowFrameGrace = std::chrono::seconds(1);
constexpr double minimumFrameRate = 1024;
// How long a refused credential waits for its refusal, at most half of --auth-timeout.
constexpr auto credentialRefusalDelay = std::chrono::seconds(1);

} // namespace

Session::Session(Socket socket, Worker& worker, std::string address)
    : socket_(std::move(socket)), address_(std::move(address)), acceptedAt_(Clock::now()),
      worker_(worker), service_(worker.service()), log_(worker.log()), arrived_(service_.budget()) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    worker_.server().enter(*this);
}

Session::~Session() {
    releasePending();
    worker_.server().leave(*this, input_.capacity() + answer_.stagingBytes());
}

std::int64_t Session::ticks(Clock::time_point when) {
    return std::max<std::int64_t>(1, when.time_since_epoch().count());
}

void Session::start() {
    admission_.store(Admission::waiting);
    quietSince_ = Clock::now();
    if (worker_.server().security().tls()) {
        startTls();
        return;
    }
    Security::PeerIdentity identity;
    identity.user = Security::peerUser(socket_.native_handle());
    admitPeer(std::move(identity));
    becomeIdleOrWait();
}

// The connection's credential as far as the connection shows it; a token may follow.
void Session::admitPeer(Security::PeerIdentity identity) {
    gate_.open(worker_.server().security().access(), std::move(identity));
}

// The hand-shake must end within the frame timeout and --auth-timeout; the connection is not idle
// meanwhile.
void Session::startTls() {
    frameStart_ = Clock::now();
    handshake_.start(worker_.server().security(), shared_from_this());
}

TlsHandshake::Outcomes Session::handshakeOutcomes() {
    TlsHandshake::Outcomes outcomes;
    outcomes.done = [this](Security::PeerIdentity identity) {
        frameDone();
        admitPeer(std::move(identity));
        if (std::optional<std::pair<int, std::string>> refusal = handshake_.takeRefusal()) {
            refuse(refusal->first, refusal->second);
            return;
        }
        quietSince_ = Clock::now();
        becomeIdleOrWait();
    };
    outcomes.plainFrame = [this] {
        frameDone();
        refuse(FailureCode::serviceUnavailable,
               "this listener speaks TLS: connect with a tls: endpoint");
    };
    outcomes.failed = [this](const std::string& why) {
        log_.notice("TLS hand-shake with " + peerText() + " failed: " + escapeForLog(why));
        std::error_code ignored;
        // The alert is on its way; closing with the client's first request unread would reset
        // the connection before the client reads why.
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
        drainUntilClosed();
    };
    outcomes.ended = [this] { end(false); };
    return outcomes;
}

// Discards what the peer sends until it closes (or the frame deadline passes).
void Session::drainUntilClosed() {
    socket_.async_wait(
        Socket::wait_read, [self = shared_from_this()](const std::error_code& waited) {
            if (waited || self->mode_ == Mode::closed) {
                self->end(false);
                return;
            }
            char discarded[4096];
            std::error_code error;
            while (!error) {
                self->socket_.read_some(asio::buffer(discarded), error);
            }
            if (error == asio::error::would_block || error == asio::error::try_again) {
                self->drainUntilClosed();
            } else {
                self->end(false);
            }
        });
}

std::size_t Session::receiveSome(char* data, std::size_t size, std::error_code& error) {
    worker_.counters().countReceive();
#ifdef VMQRV_WITH_TLS
    if (Security::TlsLink* tls = handshake_.link()) {
        return tls->readSome(data, size, error);
    }
#endif
    return socket_.read_some(asio::buffer(data, size), error);
}

std::size_t Session::sendSome(const std::vector<asio::const_buffer>& buffers,
                              std::error_code& error) {
    worker_.counters().countSend();
#ifdef VMQRV_WITH_TLS
    if (Security::TlsLink* tls = handshake_.link()) {
        return tls->writeSome(buffers, error);
    }
#endif
    return socket_.write_some(buffers, error);
}

void Session::refuse(int code, const std::string& text) {
    // On a TLS listener the refusal goes through TLS, once the hand-shake is done.
    if (worker_.server().security().tls() && (!handshake_.started() || handshake_.underway())) {
        handshake_.deferRefusal(code, text);
        if (!handshake_.started()) {
            startTls();
        }
        return;
    }
    idleSince_.store(closing);
    worker_.counters().countRefusal(code);
    log_.write("connection ended: " + std::to_string(code) + " " + escapeForLog(text));
    // What the client sent already is taken first, so that closing with it unread does not
    // reset the connection before the client has read the refusal.
    std::error_code error;
    for (int reads = 0; !error && reads < 16; ++reads) {
        grow(InputBuffer::baseCapacity);
        input_.consume(input_.size());
        receiveSome(input_.space(), input_.spaceSize(), error);
    }
    closeAfterWrite_ = true;
    sendFrame(Wire::FrameType::failure, static_cast<std::uint32_t>(code), text, {});
}

bool Session::claimIdle() {
    std::int64_t since = idleSince_.load();
    return since > 0 && idleSince_.compare_exchange_strong(since, closing);
}

bool Session::claimWaiting() {
    Admission waiting = Admission::waiting;
    if (!admission_.compare_exchange_strong(waiting, Admission::evicted)) {
        return false;
    }
    idleSince_.store(closing);
    return true;
}

bool Session::markThrough() {
    Admission waiting = Admission::waiting;
    return admission_.compare_exchange_strong(waiting, Admission::through);
}

bool Session::claimSlow() {
    std::int64_t busy = 0;
    return slowSince_.load() > 0 && idleSince_.compare_exchange_strong(busy, closing);
}

// A connection claimed in the middle of an answer ends without a closing frame, which would land
// inside the answer.
void Session::closeIdle() {
    end(mode_ == Mode::reading);
}

// The first frame was read whole: the connection is through, when the server has a place for it.
bool Session::getThrough() {
    if (through()) {
        return true;
    }
    switch (worker_.server().letThrough(*this)) {
    case Server::Passage::through:
        return true;
    case Server::Passage::full:
        input_.consume(input_.size());
        refuse(FailureCode::serviceUnavailable, worker_.server().fullText());
        break;
    case Server::Passage::claimed:
        break; // its worker closes it
    }
    return false;
}

// A credential without an entry is logged with the peer. Before the connection is through its
// refusal waits, so that a run of guesses costs their sender time; meanwhile the connection reads
// nothing and holds a place of those waiting, which a newer connection may take.
void Session::refuseCredential(Security::Refusal refused) {
    log_.notice("credential refused from " + peerText() + ": " + escapeForLog(refused.text));
    if (through()) {
        refuse(refused.code, refused.text);
        return;
    }
    mode_ = Mode::writing;
    refusalDelay_ = std::make_unique<asio::steady_timer>(
        socket_.get_executor(),
        std::min<Clock::duration>(credentialRefusalDelay, worker_.timeouts().auth / 2));
    refusalDelay_->async_wait(
        [self = shared_from_this(), refused = std::move(refused)](const std::error_code& error) {
            if (error || self->mode_ == Mode::closed) {
                return;
            }
            self->refusalDelay_.reset();
            self->mode_ = Mode::reading;
            self->refuse(refused.code, refused.text);
        });
}

std::string Session::peerAddress(const Socket& socket) {
    std::error_code error;
    const Socket::endpoint_type peer = socket.remote_endpoint(error);
    if (error || (peer.protocol().family() != AF_INET && peer.protocol().family() != AF_INET6)) {
        return {};
    }
    asio::ip::tcp::endpoint address;
    std::memcpy(address.data(), peer.data(), std::min(peer.size(), sizeof(sockaddr_in6)));
    return address.address().to_string();
}

// Who is at the other end, for the log: a TCP peer's address, a Unix peer's user.
std::string Session::peerText() {
    if (!address_.empty()) {
        return address_;
    }
    std::string address = peerAddress(socket_);
    if (!address.empty()) {
        return address;
    }
    const std::optional<std::string> user = Security::peerUser(socket_.native_handle());
    return user ? "user \"" + escapeForLog(*user) + "\" on the Unix socket" : "a peer";
}

void Session::checkDeadlines(Clock::time_point now) {
    if (mode_ == Mode::closed || refusalDelay_) {
        return;
    }
    const Worker::Timeouts& timeouts = worker_.timeouts();
    const bool frameLate = frameStart_ != Clock::time_point{} && now - frameStart_ > timeouts.frame;
    const bool answerLate = mode_ == Mode::writing && now - writeStart_ > timeouts.frame;
    const bool authLate = !through() && now - acceptedAt_ > timeouts.auth;
    if (frameLate || answerLate || authLate) {
        end(false);
        return;
    }
    const bool slow =
        mode_ == Mode::reading && frameStart_ != Clock::time_point{} &&
        now - frameStart_ > slowFrameGrace &&
        static_cast<double>(frameBytes_) <
            minimumFrameRate * std::chrono::duration<double>(now - frameStart_).count();
    slowSince_.store(slow ? ticks(frameStart_) : 0, std::memory_order_relaxed);
    if (mode_ != Mode::reading || now - quietSince_ <= timeouts.idle ||
        frameStart_ != Clock::time_point{}) {
        return;
    }
    if (claimIdle()) {
        end(true);
    } else if (idleSince_.load() != closing) {
        end(false); // an answer was never acknowledged
    }
}

void Session::waitReadable() {
#ifdef VMQRV_WITH_TLS
    if (handshake_.link() != nullptr && handshake_.link()->hasPending()) {
        // Bytes that TLS holds already: no readiness of the socket would tell of them.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onReadable(); });
        return;
    }
    if (handshake_.link() != nullptr && handshake_.link()->wantsWrite()) {
        socket_.async_wait(Socket::wait_write,
                           [self = shared_from_this()](const std::error_code& error) {
                               if (error) {
                                   self->end(false);
                                   return;
                               }
                               self->onReadable();
                           });
        return;
    }
#endif
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](const std::error_code& error) {
                           if (error) {
                               self->end(false);
                               return;
                           }
                           self->onReadable();
                       });
}

// Receives what arrived and takes the frames it completes. A receive that filled the room it had
// most likely left more of the frame being read in the socket: that is received at once, not
// after another wait for readiness (a few times in a row at most, so that one busy peer cannot
// keep the thread from its other connections).
void Session::onReadable() {
    if (mode_ == Mode::closed) {
        return;
    }
    // Bytes on an idle connection: it is busy from now on, unless it was claimed for closing.
    std::int64_t since = idleSince_.load();
    if (since == closing || (since > 0 && !idleSince_.compare_exchange_strong(since, 0))) {
        return;
    }
    constexpr int receivesInARow = 8;
    for (int receives = 1;; ++receives) {
        std::size_t wanted = InputBuffer::baseCapacity;
        if (input_.size() >= Wire::headerSize && discardLeft_ == 0) {
            Wire::FrameHeader header;
            Wire::EncodedHeader bytes;
            std::copy_n(input_.data(), Wire::headerSize, bytes.begin());
            if (Wire::decode(bytes, header).empty()) {
                wanted = static_cast<std::size_t>(Wire::headerSize + header.payloadSize());
            }
        }
        if (!grow(wanted)) {
            refuseArriving();
            process();
            return;
        }
        const std::size_t room = input_.spaceSize();
        std::error_code error;
        const std::size_t got = receiveSome(input_.space(), room, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            waitReadable();
            return;
        }
        if (error) {
            end(false);
            return;
        }
        receivedAt_ = Clock::now();
        if (frameStart_ == Clock::time_point{}) {
            frameStart_ = receivedAt_;
            frameBytes_ = 0;
        }
        frameBytes_ += got;
        input_.received(got);
        takeFrames();
        const bool partFrameLeft = input_.size() != 0 || discardLeft_ != 0;
        if (mode_ != Mode::reading || got < room || !partFrameLeft || receives == receivesInARow) {
            break;
        }
    }
    if (mode_ == Mode::reading) {
        becomeIdleOrWait();
    }
}

// The buffers of the connection but what its input holds beyond its base size, which counts
// against the service's total as arriving bytes.
std::size_t Session::fixedBufferBytes() const {
    return std::min(input_.capacity(), InputBuffer::baseCapacity) + answer_.stagingBytes();
}

// Makes room in the input; bytes beyond the base size count against the service's total.
bool Session::grow(std::size_t wanted) {
    const std::size_t before = input_.capacity();
    const std::size_t after = input_.makeRoom(wanted);
    if (after == before) {
        return true;
    }
    worker_.server().bufferGrew(after - before, fixedBufferBytes());
    return after <= InputBuffer::baseCapacity ||
           arrived_.grow(after - std::max(before, InputBuffer::baseCapacity));
}

void Session::shrink() {
    const std::size_t before = input_.capacity();
    if (before <= InputBuffer::baseCapacity) {
        return; // nothing beyond the base size, so nothing charged: the usual case
    }
    input_.shrink();
    worker_.server().bufferShrank(before - input_.capacity());
    arrived_.reset();
    if (input_.capacity() > InputBuffer::baseCapacity) {
        arrived_.grow(input_.capacity() - InputBuffer::baseCapacity);
    }
}

// The frame being read does not fit under the total bound: what arrived of it is dropped, the
// rest is skipped as it comes, and the request is refused.
void Session::refuseArriving() {
    Wire::EncodedHeader bytes;
    std::copy_n(input_.data(), Wire::headerSize, bytes.begin());
    Wire::FrameHeader frame;
    Wire::decode(bytes, frame);
    discardLeft_ = Wire::headerSize + frame.payloadSize() - input_.size();
    discarded_ = service_.refuseOverTotal(static_cast<std::size_t>(frame.payloadSize()));
    input_.consume(input_.size());
    shrink();
}

// The frame being read ended: what the input holds already is the next one's beginning.
void Session::frameDone() {
    frameStart_ = input_.size() != 0 ? Clock::now() : Clock::time_point{};
    frameBytes_ = input_.size();
    slowSince_.store(0, std::memory_order_relaxed);
}

void Session::process() {
    takeFrames();
    if (mode_ == Mode::reading) {
        becomeIdleOrWait();
    }
}

void Session::takeFrames() {
    while (mode_ == Mode::reading && takeFrame()) {
    }
}

// Takes one frame (or skipped bytes) from the input. False when more bytes must arrive first or
// the frame ended the connection. An answer that the socket took whole leaves the session reading
// again, and the caller goes on with the next frame; one still being written leaves it writing.
bool Session::takeFrame() {
    if (idleSince_.load(std::memory_order_relaxed) == closing) {
        return false; // claimed for closing: no further byte is taken
    }
    if (discardLeft_ != 0) {
        const auto skipped =
            static_cast<std::size_t>(std::min<std::uint64_t>(discardLeft_, input_.size()));
        input_.consume(skipped);
        discardLeft_ -= skipped;
        if (discardLeft_ != 0) {
            return false;
        }
        frameDone();
        if (!getThrough()) {
            return false;
        }
        sendReply(std::move(*discarded_), Clock::now());
        discarded_.reset();
        return true;
    }
    const FrameRead read =
        readFrame(std::string_view(input_.data(), input_.size()), credentialAllowed_);
    if (read.kind == FrameRead::Kind::incomplete) {
        return false;
    }
    if (read.kind == FrameRead::Kind::credential) {
        return takeCredential(read.header.headLength);
    }
    if (read.kind != FrameRead::Kind::malformed) {
        credentialAllowed_ = false;
        // Every frame is taken only while the connection's credential has an entry, which a
        // reload may have taken away.
        if (std::optional<Security::Refusal> refused = gate_.admit()) {
            input_.consume(input_.size());
            refuseCredential(std::move(*refused));
            return false;
        }
    }
    const Wire::FrameHeader& frame = read.header;
    if (read.kind == FrameRead::Kind::acknowledge) {
        input_.consume(Wire::headerSize);
        if (pending_ && frame.value == pendingToken_) {
            service_.acknowledge(*pending_);
            pending_.reset();
        }
        frameDone();
        quietSince_ = Clock::now();
        return getThrough();
    }
    if (read.kind != FrameRead::Kind::request) {
        input_.consume(input_.size());
        refuse(FailureCode::malformedFrame, "malformed frame: " + read.fault);
        return false;
    }
    releasePending(); // a new request abandons the answer before it
    if (std::optional<Service::ServedRequest> refusal =
            service_.refuseOversized(frame.headLength, frame.bodyLength)) {
        input_.consume(Wire::headerSize);
        discardLeft_ = frame.payloadSize();
        discarded_ = std::move(refusal);
        return true;
    }
    const auto payload = static_cast<std::size_t>(frame.payloadSize());
    if (!read.whole || !getThrough()) {
        return false;
    }
    const std::string_view headerBlock(input_.data() + Wire::headerSize, frame.headLength);
    if (Admin::isAdminRequest(headerBlock)) {
        serveAdmin(frame.headLength, payload);
        return false;
    }
    if (std::optional<Service::ServedRequest> refused = gate_.refuseRequest(headerBlock)) {
        input_.consume(Wire::headerSize + payload);
        shrink();
        frameDone();
        sendReply(std::move(*refused), Clock::now());
        return true;
    }
    serveRequest(frame.headLength, payload, frame.value);
    return true;
}

// The token of the connection's credential frame; the connection goes on only if it has an
// entry. The token itself is kept nowhere but as its digest.
bool Session::takeCredential(std::size_t size) {
    credentialAllowed_ = false;
    gate_.presentToken(std::string_view(input_.data() + Wire::headerSize, size));
    Security::cleanse(input_.data() + Wire::headerSize, size);
    input_.consume(Wire::headerSize + size);
    frameDone();
    if (std::optional<Security::Refusal> refused = gate_.admit()) {
        input_.consume(input_.size());
        refuseCredential(std::move(*refused));
        return false;
    }
    return getThrough();
}

// An operator's request, from whom the access gate lets ask for it.
void Session::serveAdmin(std::size_t headerBytes, std::size_t payloadBytes) {
    const Clock::time_point arrived = Clock::now();
    const Admin::Caller caller = gate_.adminCaller(
        !gate_.guarded() && Security::peerIsOwnUserOrRoot(socket_.native_handle()));
    Service::ServedRequest reply = Admin::serve(
        service_,
        Service::parseHeaderBlock(std::string_view(input_.data() + Wire::headerSize, headerBytes)),
        caller);
    input_.consume(Wire::headerSize + payloadBytes);
    shrink();
    frameDone();
    sendReply(std::move(reply), arrived);
}

void Session::serveRequest(std::size_t headerBytes, std::size_t payloadBytes,
                           std::uint32_t requestId) {
    // What the buffer holds beyond its base size was charged as it arrived; a put keeps its
    // events' share of that charge. The request arrived whole with the receive that completed it.
    const Clock::time_point arrived = receivedAt_;
    const std::string_view request(input_.data() + Wire::headerSize, payloadBytes);
    Service::ServedRequest reply = service_.handle(
        request.substr(0, headerBytes), request.substr(headerBytes), cache_, &arrived_, requestId);
    input_.consume(Wire::headerSize + payloadBytes);
    shrink();
    frameDone();
    sendReply(std::move(reply), arrived);
}

void Session::sendReply(Service::ServedRequest&& reply, Clock::time_point arrived) {
    logRequest(reply);
    answering_ = RequestCounters::operationIndex(reply.operation);
    arrivedAt_ = arrived;
    worker_.counters().countRequest(answering_, reply.code);
    if (reply.code != 0) {
        sendFrame(Wire::FrameType::failure, static_cast<std::uint32_t>(reply.code),
                  std::move(reply.text), {});
        return;
    }
    pendingToken_ = 0;
    if (reply.delivery) {
        pending_ = std::move(reply.delivery);
        pendingToken_ = nextToken_;
        nextToken_ = nextToken_ == UINT32_MAX ? 1 : nextToken_ + 1;
    }
    sendFrame(Wire::FrameType::answer, pendingToken_, std::move(reply.text),
              std::move(reply.events));
}

void Session::sendFrame(Wire::FrameType type, std::uint32_t value, std::string text,
                        std::vector<Service::EventRef> events) {
    mode_ = Mode::writing;
    answer_.start(type, value, std::move(text), std::move(events));
    if (writeRounds()) {
        answerWritten();
    }
}

// Writes rounds of the answer for as long as the socket takes them whole; a round that it takes
// at once costs one system call. True when the whole answer went out. False when the rest goes
// out as the socket lets it (continueAnswer follows), or the connection ended.
bool Session::writeRounds() {
    while (!answer_.gatheredAll()) {
        if (answer_.gather()) {
            worker_.server().bufferGrew(answer_.stagingBytes(), fixedBufferBytes());
        }
        std::vector<asio::const_buffer>& round = answer_.round();
        if (round.empty()) {
            continue; // only empty pieces were left
        }
        std::error_code error;
        const std::size_t total = asio::buffer_size(round);
        const std::size_t written = sendSome(round, error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            end(false);
            return false;
        }
        if (written == total) {
            continue;
        }
        // The rest of the round waits for room in the socket.
        answer_.written(written);
        if (writeStart_ == Clock::time_point{}) {
            writeStart_ = Clock::now();
        }
        if (handshake_.link() != nullptr) {
            if (finishRoundTls()) {
                continue;
            }
            return false;
        }
        asio::async_write(socket_, answer_.round(), Wire::WholeTransfer(),
                          [self = shared_from_this()](const std::error_code& failed, std::size_t) {
                              if (failed) {
                                  self->end(false);
                              } else {
                                  self->continueAnswer();
                              }
                          });
        return false;
    }
    return true;
}

// The rest of a round over TLS: written as the socket (and TLS) let it, the same bytes again
// after a write that would have blocked. True when it went out at once; false when it goes on
// once the socket is ready (continueAnswer follows), or the connection ended.
bool Session::finishRoundTls() {
    while (asio::buffer_size(answer_.round()) != 0) {
        std::error_code error;
        answer_.written(sendSome(answer_.round(), error));
        if (error == asio::error::would_block) {
#ifdef VMQRV_WITH_TLS
            const bool writable = handshake_.link()->wantsWrite();
#else
            const bool writable = true;
#endif
            socket_.async_wait(writable ? Socket::wait_write : Socket::wait_read,
                               [self = shared_from_this()](const std::error_code& failed) {
                                   if (failed) {
                                       self->end(false);
                                   } else if (self->finishRoundTls()) {
                                       self->continueAnswer();
                                   }
                               });
            return false;
        }
        if (error) {
            end(false);
            return false;
        }
    }
    return true;
}

// The answer goes on after the socket had room again; once it is written whole, the next frame
// is taken.
void Session::continueAnswer() {
    if (writeRounds()) {
        answerWritten();
        if (mode_ == Mode::reading) {
            process();
        }
    }
}

void Session::answerWritten() {
    const Clock::time_point now = Clock::now();
    if (answering_ != notAnswering) {
        worker_.counters().countLatency(answering_, now - arrivedAt_);
        answering_ = notAnswering;
    }
    answer_.clear();
    if (closeAfterWrite_) {
        end(false);
        return;
    }
    mode_ = Mode::reading;
    writeStart_ = Clock::time_point{};
    quietSince_ = now;
}

void Session::becomeIdleOrWait() {
    if (input_.size() == 0 && !pending_ && discardLeft_ == 0) {
        frameDone();
        std::int64_t busy = 0;
        idleSince_.compare_exchange_strong(busy, ticks(quietSince_));
        if (worker_.draining() && claimIdle()) {
            end(true);
            return;
        }
    }
    waitReadable();
}

void Session::releasePending() {
    if (pending_) {
        service_.release(*pending_);
        pending_.reset();
    }
}

void Session::end(bool sayClosing) {
    if (mode_ == Mode::closed) {
        return;
    }
    mode_ = Mode::closed;
    handshake_.stop();
    if (refusalDelay_) {
        refusalDelay_->cancel();
    }
    idleSince_.store(closing);
    std::error_code ignored;
    if (sayClosing && !pending_ && !handshake_.underway()) {
        const Wire::EncodedHeader frame =
            Wire::encode(Wire::FrameHeader{Wire::FrameType::closing, 0, 0, 0});
        sendSome({asio::buffer(frame)}, ignored);
    }
    releasePending();
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    worker_.remove(*this);
}

void Session::logRequest(const Service::ServedRequest& reply) const {
    if (!log_.enabled()) {
        return;
    }
    std::string line = (reply.operation.empty() ? "request" : escapeForLog(reply.operation)) +
                       " server-id=\"" + escapeForLog(reply.serverId) + "\" client-id=\"" +
                       escapeForLog(reply.clientId) + "\" correlation-id=\"" +
                       escapeForLog(reply.correlationId) + "\" -> ";
    if (reply.code == 0) {
        line += "answer of " + std::to_string(reply.answerSize()) + " bytes";
    } else {
        line += std::to_string(reply.code) + " " + escapeForLog(reply.text);
    }
    log_.write(line);
}

} // namespace Velmora::Net::VmQuorvane::Server
