#ifndef VMQRV_TOOLS_SERVER_H
#define VMQRV_TOOLS_SERVER_H

#include "RequestLog.h"
#include "service/ServiceCore.h"
#include "wire/Endpoint.h"

#include <asio.hpp>

#include <cstddef>
#include <string>

namespace Velmora::Net::VmQuorvane::Server {

// The listening side of quorvane-service: accepts connections on a Unix socket (owner-only) or
// a TCP address and runs one Session per connection, all on one thread. Connections beyond the
// limit are refused with a failure frame.
class Server {
public:
    Server(const Service::Limits& limits, std::size_t maxConnections, const RequestLog& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening. Throws std::runtime_error with the reason when it cannot. Returns the
    // endpoint listened on (with the port chosen when the given one was 0).
    Wire::Endpoint listen(const Wire::Endpoint& endpoint);

    // Serves until SIGINT or SIGTERM.
    void run();

private:
    void accept();
    void prepareSocketPath(const std::string& path);

    std::size_t connections_ = 0; // outlives the io_context, whose destruction ends sessions
    const std::size_t maxConnections_;
    const RequestLog& log_;
    Service::ServiceCore service_;
    asio::io_context io_;
    asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor_;
    asio::steady_timer retry_;
    asio::signal_set signals_;
    std::string socketPath_; // removed again when the server ends
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
