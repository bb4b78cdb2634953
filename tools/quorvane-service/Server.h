#ifndef VMQRV_TOOLS_SERVER_H
#define VMQRV_TOOLS_SERVER_H

#include "Platform.h"
#include "RequestLog.h"
#include "Worker.h"
#include "service/ServiceCore.h"
#include "wire/Endpoint.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace Velmora::Net::VmQuorvane::Server {

struct ServerSettings {
    Service::Limits limits;
    std::size_t maxConnections = 1024;
    std::size_t threads = 1;
    Worker::Timeouts timeouts{std::chrono::seconds(30), std::chrono::seconds(300)};
    std::string socketGroup;     // empty: the socket is the owner's alone
    Service::StoreFactory store; // empty: the memory store
};

// The listening side of quorvane-service: accepts connections on a Unix socket or a TCP address
// and hands each to one of its workers (one thread each). At the connection limit the
// longest-idle connection makes room; when none is idle, or descriptors run out, the new one is
// refused with a failure frame (one descriptor is kept in reserve for that).
class Server {
public:
    Server(const ServerSettings& settings, const RequestLog& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening. Throws std::runtime_error with the reason when it cannot. Returns the
    // endpoint listened on (with the port chosen when the given one was 0).
    Wire::Endpoint listen(const Wire::Endpoint& endpoint);

    // Serves until SIGINT or SIGTERM.
    void run();

    Service::ServiceCore& service() { return service_; }
    const RequestLog& log() const { return log_; }

    // Bookkeeping of the sessions, from their own threads.
    void enter(Session& session);
    void leave(Session& session, std::size_t bufferBytes);
    void bufferGrew(std::size_t bytes, std::size_t sessionBytes);
    void bufferShrank(std::size_t bytes);

private:
    void accept();
    void onAccepted(Worker& worker, Session::Socket socket);
    void onDescriptorShortage();
    bool evictLongestIdle();
    void waitForSignals();
    void reportStats() const;
#if !defined(_WIN32)
    void prepareSocketPath(const std::string& path);
#endif

    const ServerSettings settings_;
    const RequestLog& log_;
    Service::ServiceCore service_;
    mutable std::mutex sessionsMutex_; // taken when a connection starts or ends, never per request
    std::unordered_set<Session*> sessions_;
    std::atomic<std::size_t> bufferBytes_{0};
    std::atomic<std::size_t> peakSessionBuffer_{0};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t nextWorker_ = 0;
    asio::io_context io_;
    asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor_;
    asio::steady_timer retry_;
    asio::signal_set signals_;
    Platform::ReserveDescriptor reserve_;
    std::string socketPath_; // removed again when the server ends, if still ours
    std::optional<Platform::FileIdentity> socketIdentity_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
