/*
 * Listens on a Unix socket or a TCP address and gives each accepted connection a session on one
 * io_context. listen() must succeed before run(), which arms the signal wait and the first accept
 * and then blocks. Each accept handler arms the next, until a signal closes the acceptor and stops
 * the context. The sessions share the service and the log, and each gets a callback that lowers
 * the connection count.
 */
#include "Server.h"

#include "Session.h"
#include "wire/FailureCode.h"

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Server {

namespace {

using Generic = asio::generic::stream_protocol;

std::runtime_error failure(const std::string& what, const std::error_code& error) {
    return std::runtime_error(what + ": " + error.message());
}

} // namespace

// The signals are registered here, so one that arrives before run() is queued and delivered once
// run() waits for it.
Server::Server(const Service::Limits& limits, std::size_t maxConnections, const RequestLog& log)
    : maxConnections_(maxConnections), log_(log), service_(limits), acceptor_(io_), retry_(io_),
      signals_(io_, SIGINT, SIGTERM) {}

Server::~Server() {
    // The path is recorded only after a successful bind, so a server whose bind failed removes
    // nothing here.
    if (!socketPath_.empty()) {
        ::unlink(socketPath_.c_str());
    }
}

// Clears the way for a Unix socket: a stale socket file is removed, a live one is an error.
void Server::prepareSocketPath(const std::string& path) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at this path is refused below as not being
    // a socket.
    if (::lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (!S_ISSOCK(status.st_mode)) {
        throw std::runtime_error(path + " exists and is not a socket");
    }
    Generic::socket probe(io_);
    std::error_code error;
    probe.connect(asio::local::stream_protocol::endpoint(path), error);
    if (!error) {
        throw std::runtime_error("another service is listening on unix:" + path);
    }
    if (::unlink(path.c_str()) != 0) {
        throw std::runtime_error("cannot remove the stale socket " + path + ": " +
                                 std::strerror(errno));
    }
}

Wire::Endpoint Server::listen(const Wire::Endpoint& endpoint) {
    Wire::Endpoint bound = endpoint;
    std::error_code error;
    if (endpoint.kind == Wire::Endpoint::Kind::unixSocket) {
        prepareSocketPath(endpoint.path);
        const Generic::endpoint target{asio::local::stream_protocol::endpoint(endpoint.path)};
        acceptor_.open(target.protocol(), error);
        if (!error) {
            // Only the owner may connect: the socket is created without group or other rights.
            const mode_t previous = ::umask(0177);
            // Rights of 0777 less the mask 0177 leave 0600. The mask belongs to the whole process,
            // so it is put back right after the bind.
            acceptor_.bind(target, error);
            ::umask(previous);
        }
        if (error) {
            throw failure("cannot listen on " + endpoint.text(), error);
        }
        socketPath_ = endpoint.path;
        if (::chmod(endpoint.path.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot restrict " + endpoint.path + ": " +
                                     std::strerror(errno));
        }
    } else {
        asio::ip::tcp::resolver resolver(io_);
        const auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port),
                                            asio::ip::resolver_base::numeric_service, error);
        if (error || found.empty()) {
            throw failure("cannot resolve " + endpoint.host, error);
        }
        // Only the first address that the resolver returns is used.
        const asio::ip::tcp::endpoint address = found.begin()->endpoint();
        const Generic::endpoint target{address};
        acceptor_.open(target.protocol(), error);
        if (!error) {
            // Lets a restarted server bind while connections of its earlier run linger in
            // TIME_WAIT. It has an effect only before the bind.
            acceptor_.set_option(asio::socket_base::reuse_address(true), error);
            acceptor_.bind(target, error);
        }
        if (error) {
            throw failure("cannot listen on " + endpoint.text(), error);
        }
        // For port 0 the system chooses the port, so it is read back from the bound socket. The
        // generic endpoint holds a raw socket address, whose bytes are copied into a TCP endpoint
        // to get at host and port.
        const Generic::endpoint local = acceptor_.local_endpoint();
        asio::ip::tcp::endpoint actual;
        std::memcpy(actual.data(), local.data(), local.size());
        bound.host = actual.address().to_string();
        bound.port = actual.port();
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        throw failure("cannot listen on " + endpoint.text(), error);
    }
    return bound;
}

void Server::accept() {
    acceptor_.async_accept([this](const std::error_code& error, Generic::socket socket) {
        // Closing the acceptor cancels the pending accept, and returning without a new one ends
        // the loop.
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            // Out of descriptors or memory for a moment: try again shortly, do not spin.
            log_.write("accept failed: " + error.message());
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([this](const std::error_code& waited) {
                // An error here means that the timer was cancelled for shutdown, so accepting does
                // not resume.
                if (!waited) {
                    accept();
                }
            });
            return;
        }
        ++connections_;
        auto session = std::make_shared<Session>(std::move(socket), service_, log_,
                                                 [this] { --connections_; });
        // The count already includes the new connection: with a limit of 2, the third raises it to
        // 3 and is refused.
        if (connections_ > maxConnections_) {
            session->refuse(Wire::FailureCode::serviceUnavailable,
                            "the service is serving its limit of " +
                                std::to_string(maxConnections_) + " connections");
        } else {
            session->start();
        }
        accept();
    });
}

void Server::run() {
    signals_.async_wait([this](const std::error_code& error, int) {
        if (!error) {
            std::error_code ignored;
            acceptor_.close(ignored);
            retry_.cancel();
            // Makes run() return without waiting for the sessions still open.
            io_.stop();
        }
    });
    accept();
    io_.run();
}

} // namespace Velmora::Net::VmQuorvane::Server
