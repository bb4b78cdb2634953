#ifndef VMQRV_SERVER_WORKER_H
#define VMQRV_SERVER_WORKER_H

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <asio.hpp>

#include "server/RequestCounters.h"
#include "server/RequestLog.h"
#include "server/Session.h"
#include "service/ServiceCore.h"

namespace Velmora::Net::VmQuorvane::Server {

class Server;

// One serving thread with its own event loop and its own connections: nothing of a connection is
// shared with another thread but the service core. A coarse sweep closes connections whose
// frame or idle deadline passed, so that no request pays for a timer.
class Worker {
public:
    struct Timeouts {
        std::chrono::steady_clock::duration frame;
        std::chrono::steady_clock::duration idle;
        // From the connection's start to its hand-shake and first frame done.
        std::chrono::steady_clock::duration auth;
    };

    Worker(Server& server, const Timeouts& timeouts);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    asio::io_context& io() { return io_; }
    Server& server() { return server_; }
    Service::ServiceCore& service();
    const RequestLog& log() const;
    const Timeouts& timeouts() const { return timeouts_; }
    // The counts of this worker's connections, written by its thread alone.
    RequestCounters& counters() { return counters_; }
    // The sweep came round lately: the thread is serving (from any thread).
    bool recentlyAround(std::chrono::steady_clock::time_point now) const;
    // Stopping: a connection closes as soon as it is idle (on the worker's thread).
    bool draining() const { return draining_; }

    // Starts serving a connection accepted for this worker (from any thread); a TCP peer's
    // address is counted for --max-connections-per-address until the connection ends.
    void adopt(Session::Socket socket, std::string address);
    // Turns a connection away with a failure frame (from any thread).
    void refuse(Session::Socket socket, int code, const std::string& text);
    // Closes a connection claimed with Session::claimIdle (from any thread).
    void closeClaimed(const std::shared_ptr<Session>& session);
    // Called by a session that ended.
    void remove(Session& session);

    void start();
    // Closes the idle connections with a closing frame, and every other one once it is idle;
    // tells the server when none is left (from any thread).
    void drain();
    // Closes every connection (idle ones with a closing frame) and ends the thread.
    void stop();

private:
    void sweep();
    void reportIfDrained();

    Server& server_;
    const Timeouts timeouts_;
    asio::io_context io_;
    asio::steady_timer sweeper_;
    std::list<std::shared_ptr<Session>> sessions_;
    RequestCounters counters_;
    std::atomic<std::chrono::steady_clock::rep> lastRound_{0};
    bool draining_ = false;
    bool drainReported_ = false;
    std::thread thread_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
