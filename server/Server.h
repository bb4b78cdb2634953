#ifndef VMQRV_SERVER_SERVER_H
#define VMQRV_SERVER_SERVER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio.hpp>

#include "server/ClientExpiry.h"
#include "server/MetricsText.h"
#include "server/Platform.h"
#include "server/RequestCounters.h"
#include "server/RequestLog.h"
#include "server/ServerSecurity.h"
#include "server/Worker.h"
#include "service/ServiceCore.h"
#include "wire/Endpoint.h"

namespace Velmora::Net::VmQuorvane::Server {

struct ServerSettings {
    Service::Limits limits;
    std::size_t maxConnections = 1024;
    // The most connections waiting for their hand-shake and first frame, besides those through.
    std::size_t maxUnauthenticated = 256;
    // The most connections from one TCP peer address; 0: any number.
    std::size_t maxConnectionsPerAddress = 0;
    std::size_t threads = 1;
    Worker::Timeouts timeouts{std::chrono::seconds(30), std::chrono::seconds(300),
                              std::chrono::seconds(5)};
    std::string socketGroup;     // empty: the socket is the owner's alone
    Service::StoreFactory store; // empty: the memory store
    // How long a stop waits for the requests in progress to be answered and acknowledged.
    std::chrono::steady_clock::duration shutdownTimeout = std::chrono::seconds(10);
    std::shared_ptr<ServerSecurity> security;
    // --client-expiry: remove the clients unused for this long; nullopt: keep them.
    std::optional<std::chrono::milliseconds> clientExpiry;
};

// The listening side of quorvane-service: accepts connections on a Unix socket or a TCP address
// and hands each to one of its workers (one thread each). A new connection waits for its
// hand-shake and first frame in one of --max-unauthenticated places; when they are all taken,
// the connection that has waited longest gives its place up. It never makes a connection that
// is through give way: once through, and at --max-connections connections through, it takes the
// place of the longest-idle of them (a frame arriving too slowly counts as idle since it began),
// and when none is idle it is refused with a failure frame. When descriptors run out a waiting
// connection, else an idle one, makes room, or the new one is refused (one descriptor is kept in
// reserve for that). With --max-connections-per-address, a TCP peer address with that many
// connections open is refused another.
//
// SIGINT and SIGTERM stop it: it accepts no more connections, closes the idle ones with a
// closing frame, and closes each other one as soon as its request is answered and the answer
// acknowledged, waiting --shutdown-timeout at most (a second stop signal ends the wait). The
// service core outlives the connections: whatever it acknowledged is in it when it goes.
// SIGHUP opens the log file again and reads the access file and the TLS files again; SIGUSR1
// writes a line of byte accounting to standard error.
class Server {
public:
    Server(const ServerSettings& settings, const RequestLog& log);
    // Stops the workers. A thread that cannot be joined ends the process (std::terminate).
    ~Server(); // NOLINT(bugprone-exception-escape)
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening. Throws std::runtime_error with the reason when it cannot. Returns the
    // endpoint listened on (with the port chosen when the given one was 0).
    Wire::Endpoint listen(const Wire::Endpoint& endpoint);

    // Serves until SIGINT or SIGTERM, then until the connections are done or the shutdown
    // timeout passed. Calls onReady once the serving threads run and connections are accepted.
    void run(const std::function<void()>& onReady);

    // For the metrics endpoint, from any thread.
    ServerFigures figures();
    // Every serving thread went round its loop lately.
    bool live() const;
    // Accepting connections.
    bool ready() const { return accepting_.load(); }

    Service::ServiceCore& service() { return service_; }
    const RequestLog& log() const { return log_; }
    ServerSecurity& security() const { return *settings_.security; }

    // A session's first frame was read whole (from its thread): through, its place claimed by
    // a newer connection meanwhile, or no place for it (refused with fullText()).
    enum class Passage { through, claimed, full };
    Passage letThrough(Session& session);
    std::string fullText() const;

    // Bookkeeping of the sessions, from their own threads.
    void enter(Session& session);
    void leave(Session& session, std::size_t bufferBytes);
    void bufferGrew(std::size_t bytes, std::size_t sessionBytes);
    void bufferShrank(std::size_t bytes);
    // A worker that was asked to drain has no connection left (from its thread).
    void workerDrained();

private:
    void accept();
    void onAccepted(Worker& worker, Session::Socket socket);
    void onDescriptorShortage();
    std::shared_ptr<Session> claimLongestIdle(const Session* except);
    std::shared_ptr<Session> claimLongestWaiting(const Session* except);
    bool evict(std::shared_ptr<Session> (Server::*claim)(const Session*));
    void waitForSignals();
    void beginShutdown();
    void reportStats() const;
#if !defined(_WIN32)
    void prepareSocketPath(const std::string& path);
    void bindUnixSocket(const Wire::Endpoint& endpoint);
#endif
    void removeSocketFile();

    const ServerSettings settings_;
    const RequestLog& log_;
    Service::ServiceCore service_;
    mutable std::mutex sessionsMutex_; // taken when a connection starts or ends, never per request
    std::unordered_set<Session*> sessions_;
    std::unordered_map<std::string, std::size_t> perAddress_; // open connections of TCP peers
    std::atomic<std::size_t> bufferBytes_{0};
    std::atomic<std::size_t> peakSessionBuffer_{0};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t nextWorker_ = 0;
    asio::io_context io_;
    asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor_;
    asio::steady_timer retry_;
    asio::signal_set signals_;
    asio::steady_timer shutdownDeadline_;
    std::atomic<bool> accepting_{false};
    bool stopping_ = false;
    std::size_t drainedWorkers_ = 0;
    RequestCounters acceptCounters_; // of the accepting thread
    Platform::ReserveDescriptor reserve_;
    std::string socketPath_; // removed again when the server ends, if still ours
    std::optional<Platform::FileIdentity> socketIdentity_;
    std::unique_ptr<ClientExpiry> expiry_; // while serving, with --client-expiry
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
