/*
 * Gives the tests TCP sockets through Winsock. listenOn and connectTo resolve the endpoint with
 * addressOf, which also starts Winsock, then open the socket, free the address list on success and
 * failure alike, and throw std::runtime_error when a step failed. The calls that accept, wait and
 * transfer report failure by their return value instead. Winsock keeps the last error per thread,
 * so lastCallMetReset belongs straight after the failed call, on the same thread.
 */
#include "tests/support/PeerSocket.h"

#include <winsock2.h>
#include <algorithm>
#include <stdexcept>
#include <ws2tcpip.h>

#include "wire/Endpoint.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

// Winsock, started once for the test program.
void startWinsock() {
    // The static initialiser runs once, even when several threads arrive together. A failed start
    // is remembered too, so later calls throw without trying again.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        throw std::runtime_error("cannot start Winsock");
    }
}

// The TCP address of an endpoint (Windows has no Unix sockets); throws for one that names none.
addrinfo* addressOf(const std::string& endpoint) {
    // Winsock has to be running before getaddrinfo or a socket call; listenOn and connectTo both
    // come through here first.
    startWinsock();
    Wire::Endpoint parsed;
    std::string fault;
    if (!Wire::parseEndpoint(peerEndpoint(endpoint), parsed, fault)) {
        throw std::runtime_error(fault);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (parsed.kind != Wire::Endpoint::Kind::tcp ||
        ::getaddrinfo(parsed.host.c_str(), std::to_string(parsed.port).c_str(), &hints, &found) !=
            0) {
        throw std::runtime_error(endpoint + " is no socket address of a test peer");
    }
    // The caller owns this list and has to release it with freeaddrinfo.
    return found;
}

std::string failure(const std::string& what) {
    return what + ": Winsock error " + std::to_string(::WSAGetLastError());
}

} // namespace

PeerSocket listenOn(const std::string& endpoint, std::string& listening) {
    addrinfo* address = addressOf(endpoint);
    sockaddr_storage bound{};
    int length = sizeof bound;
    const SOCKET socket = ::socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
    const bool ok = socket != INVALID_SOCKET &&
                    ::bind(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0 &&
                    ::listen(socket, 8) == 0 &&
                    ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    ::freeaddrinfo(address);
    if (!ok) {
        // The error number is read before the socket is closed, since closing may replace it.
        const std::string reason = failure("cannot listen on " + endpoint);
        closeSocket(socket);
        throw std::runtime_error(reason);
    }
    // sockaddr_in and sockaddr_in6 hold the port at the same offset, so this works for IPv6 as
    // well. With port 50111 bound, an endpoint ending in ":0" is reported as ending in ":50111".
    const auto& inet = reinterpret_cast<const sockaddr_in&>(bound);
    listening = endpoint.substr(0, endpoint.rfind(':') + 1) + std::to_string(ntohs(inet.sin_port));
    return socket;
}

PeerSocket connectTo(const std::string& endpoint) {
    addrinfo* address = addressOf(endpoint);
    const SOCKET socket = ::socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
    const bool ok = socket != INVALID_SOCKET &&
                    ::connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0;
    ::freeaddrinfo(address);
    if (!ok) {
        const std::string reason = failure("cannot connect to " + endpoint);
        closeSocket(socket);
        throw std::runtime_error(reason);
    }
    return socket;
}

PeerSocket acceptOn(PeerSocket listener) {
    const SOCKET socket = ::accept(listener, nullptr, nullptr);
    return socket == INVALID_SOCKET ? noSocket : socket;
}

void closeSocket(PeerSocket socket) {
    if (socket != noSocket) {
        ::closesocket(socket);
    }
}

bool waitReadable(PeerSocket socket, int timeoutMs) {
    WSAPOLLFD waiting{};
    waiting.fd = socket;
    waiting.events = POLLIN;
    return ::WSAPoll(&waiting, 1, timeoutMs) > 0;
}

long sendSome(PeerSocket socket, const char* bytes, std::size_t count) {
    // Winsock takes the length as an int, so one call handles at most 1073741824 bytes: a count of
    // 3221225472 is cut to that, and the caller sends the rest by calling again, as the returned
    // number tells it.
    return ::send(socket, bytes, static_cast<int>(std::min<std::size_t>(count, 1 << 30)), 0);
}

long receiveSome(PeerSocket socket, char* bytes, std::size_t count) {
    return ::recv(socket, bytes, static_cast<int>(std::min<std::size_t>(count, 1 << 30)), 0);
}

bool lastCallMetReset() {
    const int error = ::WSAGetLastError();
    // Winsock can report a connection torn down under the caller as aborted rather than reset, so
    // both count.
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

} // namespace Velmora::Net::VmQuorvane::Testing
