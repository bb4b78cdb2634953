#ifndef VMQRV_SERVER_SESSION_H
#define VMQRV_SERVER_SESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "security/AccessControl.h"
#include "server/AccessGate.h"
#include "server/AnswerRounds.h"
#include "server/InputBuffer.h"
#include "server/RequestLog.h"
#include "server/TlsHandshake.h"
#include "service/ServiceCore.h"
#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Server {

class Worker;

// One client connection of the server, served on the thread of its worker: reads request
// frames, has the service core serve them and writes the answer frames back, one request at a
// time. A frame that cannot be read is answered with a failure and ends the connection; an
// oversized request is skipped without being stored and refused, and the connection goes on.
//
// The connection waits for readiness and then receives what is there, so that a request that
// arrives whole costs one receive; a frame is taken from the bytes that arrived, and its buffer
// grows only as they arrive. Once the session decides to close (idle, evicted, stopping) it
// processes no further byte of the connection; it says so with a closing frame when no request
// is in progress and no answer is unacknowledged.
//
// On a TLS listener the connection first goes through the hand-shake (within the frame timeout);
// a peer that sends a plain frame instead is refused in plain words. With an access file, the
// connection's credential (its token, client certificate or Unix user) must have an entry before
// any frame is served, and every request is checked against that entry (AccessGate.h); a refused
// credential is told so only after a delay. The operator's requests (AdminOperations.h) need a
// right of their own. The hand-shake is TlsHandshake's (TlsHandshake.h), frames are read from the
// input by readFrame (FrameReader.h), answers go out in the rounds of AnswerRounds.h.
//
// A connection is through once its hand-shake is done and its first frame read whole (and its
// credential admitted); until then it holds one of the server's places for connections waiting,
// and --auth-timeout bounds how long. A frame that arrives too slowly lets the connection be
// taken for idle when a place is needed (Server.h).
class Session : public std::enable_shared_from_this<Session> {
public:
    using Socket = asio::generic::stream_protocol::socket;
    using Clock = std::chrono::steady_clock;

    // A TCP peer's address, counted by the server until the session ends; empty: not counted.
    Session(Socket socket, Worker& worker, std::string address);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Worker& worker() { return worker_; }
    void start();
    // Sends a failure frame and ends the connection, without serving anything.
    void refuse(int code, const std::string& text);

    // Claims the connection for closing when it is idle (no request in progress, no
    // unacknowledged answer); safe from any thread. The claimant then calls closeIdle() on the
    // session's own thread.
    bool claimIdle();
    // Since when it is idle (its last frame ended), for choosing the longest-idle connection; 0
    // when it is not idle.
    std::int64_t idleSince() const { return idleSince_.load(std::memory_order_relaxed); }
    void closeIdle();

    // Started and not yet through its hand-shake and first frame (any thread).
    bool waiting() const { return admission_.load() == Admission::waiting; }
    // Through them (any thread).
    bool through() const { return admission_.load() == Admission::through; }
    // Claims a connection not yet through for closing, to make room for a newer one (any thread,
    // under the server's lock of its sessions). The claimant then calls closeIdle() on the
    // session's own thread.
    bool claimWaiting();
    // Marks the session through (from its thread, under the server's lock of its sessions);
    // false when it was claimed for closing meanwhile.
    bool markThrough();
    // Since when its frame has been arriving too slowly (> 0), for choosing the longest-idle
    // connection; 0 when it is not.
    std::int64_t slowSince() const { return slowSince_.load(std::memory_order_relaxed); }
    // Claims a connection whose frame arrives too slowly for closing, as claimIdle() does.
    bool claimSlow();
    Clock::time_point acceptedAt() const { return acceptedAt_; }
    const std::string& address() const { return address_; }
    // The address of a TCP peer; empty for any other.
    static std::string peerAddress(const Socket& socket);

    // Closes the connection when a deadline passed (on the session's own thread).
    void checkDeadlines(Clock::time_point now);

    // Where the worker keeps the session.
    std::list<std::shared_ptr<Session>>::iterator place;

private:
    enum class Mode { reading, writing, closed };
    // starting until start(): a claimant that reads waiting sees the session made whole (its
    // weak pointer to itself included).
    enum class Admission { starting, waiting, through, evicted };

    std::size_t fixedBufferBytes() const;
    bool grow(std::size_t wanted);
    void shrink();
    void refuseArriving();
    void startTls();
    TlsHandshake::Outcomes handshakeOutcomes();
    void drainUntilClosed();
    void admitPeer(Security::PeerIdentity identity);
    bool getThrough();
    void refuseCredential(Security::Refusal refused);
    std::string peerText();
    void frameDone();
    bool takeCredential(std::size_t size);
    std::size_t receiveSome(char* data, std::size_t size, std::error_code& error);
    std::size_t sendSome(const std::vector<asio::const_buffer>& buffers, std::error_code& error);
    bool finishRoundTls();
    void waitReadable();
    void onReadable();
    void process();
    void takeFrames();
    bool takeFrame(); // false: wait for more bytes
    void serveRequest(std::size_t headerBytes, std::size_t payloadBytes, std::uint32_t requestId);
    void serveAdmin(std::size_t headerBytes, std::size_t payloadBytes);
    void sendReply(Service::ServedRequest&& reply, Clock::time_point arrived);
    void sendFrame(Wire::FrameType type, std::uint32_t value, std::string text,
                   std::vector<Service::EventRef> events);
    bool writeRounds();
    void continueAnswer();
    void answerWritten();
    void becomeIdleOrWait();
    void end(bool sayClosing);
    void releasePending();
    void logRequest(const Service::ServedRequest& reply) const;
    static std::int64_t ticks(Clock::time_point when);

    Socket socket_;
    const std::string address_;
    const Clock::time_point acceptedAt_;
    std::atomic<Admission> admission_{Admission::starting};
    std::unique_ptr<asio::steady_timer> refusalDelay_;     // while a refused credential waits
    TlsHandshake handshake_{socket_, handshakeOutcomes()}; // on a tls: listener
    AccessGate gate_;
    bool credentialAllowed_ = true; // no frame but a credential one yet
    Worker& worker_;
    Service::ServiceCore& service_;
    const RequestLog& log_;
    Service::GroupCache cache_;
    InputBuffer input_;
    Service::ByteCharge arrived_; // the input beyond its base size, charged as it grew
    Mode mode_ = Mode::reading;
    bool closeAfterWrite_ = false;
    // A request refused for its size: the bytes of its payload still to be skipped.
    std::uint64_t discardLeft_ = 0;
    std::optional<Service::ServedRequest> discarded_;
    Clock::time_point frameStart_{}; // first byte of the frame being read; epoch: none
    std::size_t frameBytes_ = 0;     // bytes of that frame received so far
    std::atomic<std::int64_t> slowSince_{0};
    Clock::time_point quietSince_{}; // when the last frame ended
    Clock::time_point receivedAt_{}; // when the last receive took bytes
    // When the answer being written was first left for later: only such an answer can be late.
    Clock::time_point writeStart_{};
    std::atomic<std::int64_t> idleSince_{0};   // > 0: idle since then; -1: closing
    std::optional<Service::Delivery> pending_; // events of the last answer, until acknowledged
    std::uint32_t pendingToken_ = 0;
    std::uint32_t nextToken_ = 1;
    // The answer being written, for the latency counts: its operation and when its request
    // arrived whole.
    static constexpr std::size_t notAnswering = SIZE_MAX;
    std::size_t answering_ = notAnswering;
    Clock::time_point arrivedAt_{};
    AnswerRounds answer_; // the answer being written
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
