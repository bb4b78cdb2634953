/*
 * Both ends of a minimal request/reply exchange over a Unix stream socket. The server's accept
 * loop hands each new connection to one of several epoll threads, which gathers bytes until a
 * request is whole, drops its payload unread and sends back filler of the size the header asks
 * for. The client sends one frame and blocks until the full reply is in. Both sides copy the
 * header as raw integers in host byte order, so they must run on the same kind of machine.
 */
#include "RawFloor.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora::Net::VmQuorvane::Bench {

namespace {

// Two 32-bit sizes, request then reply; the request size does not count these 8 bytes.
constexpr std::size_t headerBytes = 8;

sockaddr_un addressOf(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is never written, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would end the
        // process.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        // Zero means the peer closed, so a stream that ends midway counts as a failure too.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What one connection of the server has received of its current request.
struct Connection {
    int fd;
    std::string input;
};

// One epoll loop: reads whatever has arrived, answers every whole request. A client waits for
// its reply before its next request, so a reply always fits in the socket's buffer: the write
// is blocking.
void serveLoop(int epoll) {
    std::vector<epoll_event> events(64);
    std::string reply;
    char buffer[64 * 1024];
    for (;;) {
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < ready; ++i) {
            auto* connection =
                static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
            const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(connection->fd);
                // The connection belongs to this loop alone, and one wait reports a descriptor at
                // most once, so no later event in the batch points to it.
                delete connection;
                continue;
            }
            connection->input.append(buffer, static_cast<std::size_t>(n));
            while (connection->input.size() >= headerBytes) {
                std::uint32_t sizes[2];
                std::memcpy(sizes, connection->input.data(), sizeof sizes);
                // A request size of 116 is whole at 124 buffered bytes; until then the partial
                // input is kept for the next receive.
                if (connection->input.size() < headerBytes + sizes[0]) {
                    break;
                }
                connection->input.erase(0, headerBytes + sizes[0]);
                reply.assign(sizes[1], 'r');
                writeAll(connection->fd, reply.data(), reply.size());
            }
        }
    }
}

} // namespace

int runRawFloorServer(const std::string& socketPath, int threads) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(socketPath);
    ::unlink(socketPath.c_str());
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1024) != 0) {
        return 1;
    }
    std::vector<int> loops;
    for (int i = 0; i < threads; ++i) {
        loops.push_back(::epoll_create1(EPOLL_CLOEXEC));
        std::thread(serveLoop, loops.back()).detach();
    }
    for (std::size_t next = 0;; ++next) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        // Ownership passes to the chosen loop, which frees it when the peer closes or a receive
        // fails.
        event.data.ptr = new Connection{fd, {}};
        ::epoll_ctl(loops[next % loops.size()], EPOLL_CTL_ADD, fd, &event);
    }
}

RawFloorClient::RawFloorClient(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(socketPath);
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to the raw floor server");
    }
}

RawFloorClient::~RawFloorClient() {
    ::close(fd_);
}

bool RawFloorClient::exchange(std::uint32_t requestBytes, std::uint32_t replyBytes) {
    const std::uint32_t sizes[2] = {requestBytes, replyBytes};
    // Filler goes in first, then the header overwrites its first 8 bytes; both buffers are kept
    // between calls to reuse their memory.
    out_.resize(headerBytes + requestBytes, 'q');
    std::memcpy(out_.data(), sizes, sizeof sizes);
    in_.resize(replyBytes);
    return writeAll(fd_, out_.data(), out_.size()) && readAll(fd_, in_.data(), replyBytes);
}

} // namespace Velmora::Net::VmQuorvane::Bench
