#ifndef VMQRV_TESTS_SUPPORT_PEERSOCKET_H
#define VMQRV_TESTS_SUPPORT_PEERSOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// The few socket calls of the tests' own peers (fake service, raw connection, proxy), the same on
// both systems: a file descriptor on POSIX, a Winsock SOCKET on Windows. The code of each system
// is a file of its own (PeerSocketPosix.cpp, PeerSocketWindows.cpp).
#if defined(_WIN32)
using PeerSocket = std::uintptr_t;
#else
using PeerSocket = int;
#endif
inline constexpr PeerSocket noSocket = static_cast<PeerSocket>(-1);

// A place of a peer is an endpoint, "unix:PATH" or "tcp:HOST:PORT", or the path of a Unix socket;
// this is its endpoint.
inline std::string peerEndpoint(const std::string& place) {
    return place.rfind("unix:", 0) == 0 || place.rfind("tcp:", 0) == 0 ? place : "unix:" + place;
}

// Listens on @p place, where a TCP port 0 lets the system pick one. Sets @p listening to the
// endpoint as the channel reaches it (with the port picked). Throws std::runtime_error when it
// cannot.
PeerSocket listenOn(const std::string& place, std::string& listening);
// A connection to @p place; throws std::runtime_error when there is none.
PeerSocket connectTo(const std::string& place);
// The next connection of @p listener, or noSocket.
PeerSocket acceptOn(PeerSocket listener);
void closeSocket(PeerSocket socket);

// Waits until @p socket is readable, or has an end or error to report; false when the time runs
// out first.
bool waitReadable(PeerSocket socket, int timeoutMs);
// One send (never raising SIGPIPE) and one receive: the bytes moved, 0 at the end of the
// connection, negative on an error.
long sendSome(PeerSocket socket, const char* bytes, std::size_t count);
long receiveSome(PeerSocket socket, char* bytes, std::size_t count);
// Whether the last failed call on a socket of this thread met a connection reset by the peer.
bool lastCallMetReset();

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
