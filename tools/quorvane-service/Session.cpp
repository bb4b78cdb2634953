/*
 * Serves one connection on a non-blocking socket in a cycle: wait for bytes, read them, take a
 * frame, pass the request to the service, write the answer, read again. mode_ tells whether the
 * session is reading, writing or closed, and no frame is taken while an answer is being written.
 * idleSince_ is changed by compare-and-exchange, so that new bytes and a claim for closing cannot
 * both win an idle connection. A delivery stays pending until the client acknowledges it, sends
 * another request or the connection ends. Asynchronous handlers hold a shared pointer to the
 * session.
 */
#include "Session.h"

#include "LogText.h"
#include "Server.h"
#include "Worker.h"
#include "wire/FailureCode.h"
#include "wire/WholeTransfer.h"

#include <algorithm>

namespace Velmora::Net::VmQuorvane::Server {

namespace FailureCode = Wire::FailureCode;

namespace {

// Value of idleSince_ once the connection is claimed or ended. 0 means busy, and a positive value
// is the time since when it is idle.
constexpr std::int64_t closing = -1;
// Events up to this size are copied into the staging buffer of a round; larger ones are handed
// to the socket where they are.
constexpr std::size_t stagedEventBytes = 4 * 1024;
// Room for eight events of the largest staged size, 4 KiB each.
constexpr std::size_t stagingCapacity = 32 * 1024;
constexpr std::size_t piecesPerRound = 64;

} // namespace

Session::Session(Socket socket, Worker& worker)
    : socket_(std::move(socket)), worker_(worker), service_(worker.service()), log_(worker.log()),
      arrived_(service_.budget()) {
    std::error_code ignored;
    // With a blocking socket, the direct reads and writes below would hold up the thread instead
    // of returning would_block.
    socket_.non_blocking(true, ignored);
    worker_.server().enter(*this);
}

Session::~Session() {
    releasePending();
    worker_.server().leave(*this, input_.capacity() + stagingBytes());
}

// At least 1, because 0 marks a busy connection and -1 a closing one.
std::int64_t Session::ticks(Clock::time_point when) {
    return std::max<std::int64_t>(1, when.time_since_epoch().count());
}

void Session::start() {
    quietSince_ = Clock::now();
    becomeIdleOrWait();
}

void Session::refuse(int code, const std::string& text) {
    idleSince_.store(closing);
    worker_.counters().countRefusal(code);
    log_.write("connection ended: " + std::to_string(code) + " " + escapeForLog(text));
    // What the client sent already is taken first, so that closing with it unread does not
    // reset the connection before the client has read the refusal.
    std::error_code error;
    // The bound keeps a client that goes on sending from holding the thread here. An emptied
    // socket ends the loop earlier with would_block.
    for (int reads = 0; !error && reads < 16; ++reads) {
        grow(InputBuffer::baseCapacity);
        input_.consume(input_.size());
        socket_.read_some(asio::buffer(input_.space(), input_.spaceSize()), error);
    }
    // Set before sendFrame(), which may complete the write and reach onWritten() before it
    // returns.
    closeAfterWrite_ = true;
    sendFrame(Wire::FrameType::failure, static_cast<std::uint32_t>(code), text, {});
}

// Succeeds for one caller only per idle spell: the exchange fails if onReadable() or another claim
// changed the value after it was loaded.
bool Session::claimIdle() {
    std::int64_t since = idleSince_.load();
    return since > 0 && idleSince_.compare_exchange_strong(since, closing);
}

void Session::closeIdle() {
    end(true);
}

void Session::checkDeadlines(Clock::time_point now) {
    if (mode_ == Mode::closed) {
        return;
    }
    const Worker::Timeouts& timeouts = worker_.timeouts();
    // A default time point means that no frame is under way, so it must not be measured against
    // the clock.
    const bool frameLate = frameStart_ != Clock::time_point{} && now - frameStart_ > timeouts.frame;
    const bool answerLate = mode_ == Mode::writing && now - writeStart_ > timeouts.frame;
    if (frameLate || answerLate) {
        end(false);
        return;
    }
    // A frame that has begun to arrive is left to the frame timeout above, not to the idle one.
    if (mode_ != Mode::reading || now - quietSince_ <= timeouts.idle ||
        frameStart_ != Clock::time_point{}) {
        return;
    }
    // A connection that is already claimed is left to whoever claimed it.
    if (claimIdle()) {
        end(true);
    } else if (idleSince_.load() != closing) {
        end(false); // an answer was never acknowledged
    }
}

void Session::waitReadable() {
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](const std::error_code& error) {
                           // Closing the socket also ends this wait with an error; end() then
                           // finds the session closed and returns.
                           if (error) {
                               self->end(false);
                               return;
                           }
                           self->onReadable();
                       });
}

void Session::onReadable() {
    if (mode_ == Mode::closed) {
        return;
    }
    // Bytes on an idle connection: it is busy from now on, unless it was claimed for closing.
    std::int64_t since = idleSince_.load();
    if (since == closing || (since > 0 && !idleSince_.compare_exchange_strong(since, 0))) {
        return;
    }
    // The base size does until a whole header is here; then room is made for the whole frame that
    // it announces. Bytes still to be skipped are no header and are not decoded as one.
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
        // The input is empty now, so this goes on to wait for the rest of the frame, which
        // takeFrame() skips.
        process();
        return;
    }
    std::error_code error;
    const std::size_t got =
        socket_.read_some(asio::buffer(input_.space(), input_.spaceSize()), error);
    // A socket reported as readable may still have nothing to read, so this is no failure.
    if (error == asio::error::would_block || error == asio::error::try_again) {
        waitReadable();
        return;
    }
    if (error) {
        end(false);
        return;
    }
    // Only the first bytes of a frame start its clock. Later reads leave it alone, so a sender
    // that trickles bytes cannot push the deadline back.
    if (frameStart_ == Clock::time_point{}) {
        frameStart_ = Clock::now();
    }
    input_.received(got);
    process();
}

// The buffers of the connection but what its input holds beyond its base size, which counts
// against the service's total as arriving bytes.
std::size_t Session::fixedBufferBytes() const {
    return std::min(input_.capacity(), InputBuffer::baseCapacity) + stagingBytes();
}

// The staging buffer's allocation: none until it is first reserved (what an empty string holds
// in itself is no buffer of its own).
std::size_t Session::stagingBytes() const {
    return staging_.capacity() >= stagingCapacity ? staging_.capacity() : 0;
}

// Makes room in the input; bytes beyond the base size count against the service's total.
bool Session::grow(std::size_t wanted) {
    const std::size_t before = input_.capacity();
    const std::size_t after = input_.makeRoom(wanted);
    if (after == before) {
        return true;
    }
    worker_.server().bufferGrew(after - before, fixedBufferBytes());
    // Only growth beyond the base is charged: were the base 16 KiB, growing from 8 to 48 KiB would
    // charge 32, not 40. On false the buffer has already grown, and refuseArriving() shrinks it
    // again.
    return after <= InputBuffer::baseCapacity ||
           arrived_.grow(after - std::max(before, InputBuffer::baseCapacity));
}

void Session::shrink() {
    const std::size_t before = input_.capacity();
    input_.shrink();
    worker_.server().bufferShrank(before - input_.capacity());
    // The charge is dropped and taken anew for the capacity still held beyond the base, so that it
    // matches the buffer after shrinking.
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
    // The buffered bytes include the header, so the header is counted in: were it 16 bytes, a
    // payload of 1000 with 216 bytes buffered would leave 800 to skip.
    discardLeft_ = Wire::headerSize + frame.payloadSize() - input_.size();
    discarded_ = service_.refuseOverTotal(static_cast<std::size_t>(frame.payloadSize()));
    input_.consume(input_.size());
    shrink();
}

void Session::process() {
    while (mode_ == Mode::reading && takeFrame()) {
    }
    if (mode_ == Mode::reading) {
        becomeIdleOrWait();
    }
}

// Takes one frame (or skipped bytes) from the input. False when more bytes must arrive first, or
// when the frame started a write or ended the connection.
bool Session::takeFrame() {
    // Comes before any decoding, since these bytes belong to a refused payload. With 800 to skip
    // and 300 buffered, all 300 go and 500 remain.
    if (discardLeft_ != 0) {
        const auto skipped =
            static_cast<std::size_t>(std::min<std::uint64_t>(discardLeft_, input_.size()));
        input_.consume(skipped);
        discardLeft_ -= skipped;
        // The refusal waits until the payload is skipped whole, so that the next byte in the input
        // starts a header.
        if (discardLeft_ != 0) {
            return false;
        }
        // Bytes left over already belong to the next frame, whose clock starts now. With none
        // left, no frame is under way.
        frameStart_ = input_.size() != 0 ? Clock::now() : Clock::time_point{};
        sendReply(std::move(*discarded_), Clock::now());
        discarded_.reset();
        return false;
    }
    if (input_.size() < Wire::headerSize) {
        return false;
    }
    Wire::EncodedHeader bytes;
    std::copy_n(input_.data(), Wire::headerSize, bytes.begin());
    Wire::FrameHeader frame;
    std::string fault = Wire::decode(bytes, frame);
    if (fault.empty() && frame.type == Wire::FrameType::acknowledge) {
        input_.consume(Wire::headerSize);
        // The token must be that of the pending answer. An acknowledgement of an answer already
        // abandoned is consumed but settles nothing.
        if (pending_ && frame.value == pendingToken_) {
            service_.acknowledge(*pending_);
            pending_.reset();
        }
        frameStart_ = input_.size() != 0 ? Clock::now() : Clock::time_point{};
        quietSince_ = Clock::now();
        return true;
    }
    if (fault.empty() && frame.type != Wire::FrameType::request) {
        fault = "a frame of type " + std::to_string(static_cast<int>(frame.type)) +
                " where a request belongs";
    }
    if (!fault.empty()) {
        // After a bad header nobody can tell where the next frame starts, so the input is dropped
        // and the connection ends with the refusal.
        input_.consume(input_.size());
        refuse(FailureCode::malformedFrame, "malformed frame: " + fault);
        return false;
    }
    releasePending(); // a new request abandons the answer before it
    // Judged by the lengths in the header alone, so an oversized payload is skipped as it comes
    // rather than gathered first. Returning true lets the next call skip what is already buffered.
    if (std::optional<Service::ServedRequest> refusal =
            service_.refuseOversized(frame.headLength, frame.bodyLength)) {
        input_.consume(Wire::headerSize);
        discardLeft_ = frame.payloadSize();
        discarded_ = std::move(refusal);
        return true;
    }
    const auto payload = static_cast<std::size_t>(frame.payloadSize());
    // The input holds at least a header at this point, so the subtraction cannot wrap.
    if (input_.size() - Wire::headerSize < payload) {
        return false;
    }
    serveRequest(frame.headLength, payload);
    return false;
}

void Session::serveRequest(std::size_t headerBytes, std::size_t payloadBytes) {
    // What the buffer holds beyond its base size was charged as it arrived; a put keeps its
    // events' share of that charge.
    const Clock::time_point arrived = Clock::now();
    // A view into the input's own memory, so consume() and shrink() must wait until handle() has
    // returned.
    const std::string_view request(input_.data() + Wire::headerSize, payloadBytes);
    Service::ServedRequest reply = service_.handle(request.substr(0, headerBytes),
                                                   request.substr(headerBytes), cache_, &arrived_);
    input_.consume(Wire::headerSize + payloadBytes);
    shrink();
    frameStart_ = input_.size() != 0 ? Clock::now() : Clock::time_point{};
    sendReply(std::move(reply), arrived);
}

void Session::sendReply(Service::ServedRequest reply, Clock::time_point arrived) {
    logRequest(reply);
    answering_ = RequestCounters::operationIndex(reply.operation);
    arrivedAt_ = arrived;
    worker_.counters().countRequest(answering_, reply.code);
    if (reply.code != 0) {
        // The frame's value field carries the failure code here, and the token in an answer.
        sendFrame(Wire::FrameType::failure, static_cast<std::uint32_t>(reply.code),
                  std::move(reply.text), {});
        return;
    }
    // Token 0 goes with an answer that has no delivery to acknowledge. The counter therefore wraps
    // from UINT32_MAX to 1 and passes over 0.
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
    // Set first, since writeRound() may finish the answer and put the mode back to reading before
    // it returns.
    mode_ = Mode::writing;
    writeStart_ = Clock::now();
    // Moved into members because the buffers of an asynchronous write point at this memory until
    // the write ends.
    outText_ = std::move(text);
    outEvents_ = std::move(events);
    std::size_t size = outText_.size();
    for (const Service::EventRef& event : outEvents_) {
        size += event->bytes().size();
    }
    outHeader_ = Wire::encode(Wire::FrameHeader{type, static_cast<std::uint32_t>(size), 0, value});
    outNext_ = 0;
    writeRound();
}

// Writes the next round of the answer: up to piecesPerRound buffers, small events gathered into
// the staging buffer. A round that the socket takes at once costs one system call.
void Session::writeRound() {
    // Events of 1, 2, 10 and 1 KiB take two rounds: first the header, the text and a staged run of
    // 3 KiB, then the 10 KiB event from its own memory and the last one staged behind it.
    round_.clear();
    staging_.clear();
    // Piece 0 is the header, piece 1 the text and piece 2 the first event, hence the index
    // outNext_ - 2 below.
    const std::size_t pieces = 2 + outEvents_.size();
    std::size_t stagingStart = std::string::npos;
    while (outNext_ < pieces && round_.size() < piecesPerRound) {
        const std::string_view piece =
            outNext_ == 0   ? std::string_view(reinterpret_cast<const char*>(outHeader_.data()),
                                               outHeader_.size())
            : outNext_ == 1 ? std::string_view(outText_)
                            : outEvents_[outNext_ - 2]->bytes();
        if (piece.size() <= stagedEventBytes && outNext_ >= 2) {
            // The event stays for the next round. That round starts with an empty staging buffer,
            // where any staged size fits, so the answer always moves on.
            if (staging_.size() + piece.size() > stagingCapacity) {
                break;
            }
            if (staging_.capacity() < stagingCapacity) {
                staging_.reserve(stagingCapacity);
                worker_.server().bufferGrew(stagingBytes(), fixedBufferBytes());
            }
            // The whole staged run takes one slot, reserved at its place in the order and filled
            // after the loop, when its length is final.
            if (stagingStart == std::string::npos) {
                stagingStart = round_.size();
                round_.emplace_back();
            }
            staging_ += piece;
        } else if (!piece.empty()) {
            if (stagingStart != std::string::npos) {
                break; // the staged events go first, in their order
            }
            round_.emplace_back(piece.data(), piece.size());
        }
        ++outNext_;
    }
    if (stagingStart != std::string::npos) {
        round_[stagingStart] = asio::buffer(staging_);
    }
    if (round_.empty()) {
        onWritten();
        return;
    }
    std::error_code error;
    const std::size_t total = asio::buffer_size(round_);
    const std::size_t written = socket_.write_some(round_, error);
    // would_block is no failure: nothing was written, and the whole round goes to the asynchronous
    // write below.
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
        end(false);
        return;
    }
    if (written == total) {
        if (outNext_ < pieces) {
            writeRound();
        } else {
            onWritten();
        }
        return;
    }
    // The rest of the round waits for room in the socket.
    std::vector<asio::const_buffer> rest;
    std::size_t skip = written;
    // Drops what the socket took: of buffers of 32, 100 and 500 bytes with 90 written, the last 42
    // of the second and all of the third remain.
    for (const asio::const_buffer& buffer : round_) {
        if (skip >= buffer.size()) {
            skip -= buffer.size();
            continue;
        }
        rest.push_back(buffer + skip);
        skip = 0;
    }
    round_ = std::move(rest);
    // The captured pointer keeps the session alive, and with it the text, events and staging
    // buffer that the round points at.
    asio::async_write(
        socket_, round_, Wire::WholeTransfer(),
        [self = shared_from_this(), pieces](const std::error_code& failed, std::size_t) {
            if (failed) {
                self->end(false);
            } else if (self->outNext_ < pieces) {
                self->writeRound();
            } else {
                self->onWritten();
            }
        });
}

void Session::onWritten() {
    // A frame sent by refuse() answers no counted request, so it adds no latency.
    if (answering_ != notAnswering) {
        worker_.counters().countLatency(answering_, Clock::now() - arrivedAt_);
        answering_ = notAnswering;
    }
    outText_.clear();
    outEvents_.clear();
    round_.clear();
    if (closeAfterWrite_) {
        end(false);
        return;
    }
    mode_ = Mode::reading;
    quietSince_ = Clock::now();
    // The input may already hold the next request, sent before this answer was out, so it is
    // looked at before waiting for more.
    process();
}

void Session::becomeIdleOrWait() {
    // While an answer awaits its acknowledgement or bytes remain to be skipped, the connection is
    // not marked idle and is not open to a claim.
    if (input_.size() == 0 && !pending_ && discardLeft_ == 0) {
        frameStart_ = Clock::time_point{};
        std::int64_t busy = 0;
        // Replaces only 0: a connection already idle keeps its earlier time, and one claimed for
        // closing stays claimed.
        idleSince_.compare_exchange_strong(busy, ticks(Clock::now()));
        if (worker_.draining() && claimIdle()) {
            end(true);
            return;
        }
    }
    waitReadable();
}

// Does nothing without a pending answer. takeFrame() relies on that, as it calls this again
// whenever more of the same request arrives.
void Session::releasePending() {
    if (pending_) {
        service_.release(*pending_);
        pending_.reset();
    }
}

void Session::end(bool sayClosing) {
    // Makes a second call harmless: closing the socket completes a pending wait or write with an
    // error, and its handler calls end() again.
    if (mode_ == Mode::closed) {
        return;
    }
    mode_ = Mode::closed;
    idleSince_.store(closing);
    std::error_code ignored;
    // The closing frame is tried once, with its error ignored, and is left out while an answer is
    // still unacknowledged.
    if (sayClosing && !pending_) {
        const Wire::EncodedHeader frame =
            Wire::encode(Wire::FrameHeader{Wire::FrameType::closing, 0, 0, 0});
        socket_.write_some(asio::buffer(frame), ignored);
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
    // The texts of the reply are escaped one by one, so none can break the line. An empty
    // operation is written as the word request.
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
