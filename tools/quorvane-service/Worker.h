#ifndef VMQRV_TOOLS_WORKER_H
#define VMQRV_TOOLS_WORKER_H

#include "RequestLog.h"
#include "Session.h"
#include "service/ServiceCore.h"

#include <asio.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <thread>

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

    // Starts serving a connection accepted for this worker (from any thread).
    void adopt(Session::Socket socket);
    // Turns a connection away with a failure frame (from any thread).
    void refuse(Session::Socket socket, int code, const std::string& text);
    // Closes a connection claimed with Session::claimIdle (from any thread).
    void closeClaimed(const std::shared_ptr<Session>& session);
    // Called by a session that ended.
    void remove(Session& session);

    void start();
    // Closes every connection (idle ones with a closing frame) and ends the thread.
    void stop();

private:
    void sweep();

    Server& server_;
    const Timeouts timeouts_;
    asio::io_context io_;
    asio::steady_timer sweeper_;
    std::list<std::shared_ptr<Session>> sessions_;
    std::thread thread_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
