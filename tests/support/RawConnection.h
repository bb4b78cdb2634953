#ifndef VMQRV_TESTS_SUPPORT_RAWCONNECTION_H
#define VMQRV_TESTS_SUPPORT_RAWCONNECTION_H

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/support/PeerSocket.h"

namespace Velmora::Net::VmQuorvane::Testing {

// A frame as it came from the other end.
struct Frame {
    int type = 0;
    std::int32_t value = 0;
    std::uint32_t headLength = 0; // the payload is the head, then the body
    std::string payload;
};

// A plain socket connection that carries frames written by the test: to the service, for what the
// channel never sends, or a fake service's end of a connection of the channel.
class RawConnection {
public:
    // Connects to @p place (tests/support/PeerSocket.h).
    explicit RawConnection(const std::string& place) : socket_(connectTo(place)) {}
    // Takes over a connected socket (the peer's end of an accepted connection). Every wait ends
    // early, as if the time ran out, once @p stop (when given) is set.
    explicit RawConnection(PeerSocket connected, const std::atomic<bool>* stop = nullptr)
        : socket_(connected), stop_(stop) {}
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends all of @p bytes; false when the connection ends first.
    bool send(const std::string& bytes);
    // Reads one whole well-formed frame; false when the connection ends, the bytes are not such
    // a frame or the time runs out first.
    bool readFrame(Frame& frame, int timeoutMs = 10000);
    // Reads exactly this many bytes; false when they do not come.
    bool readBytes(std::string& bytes, std::size_t count, int timeoutMs = 10000);
    // Waits for the other end to close the connection.
    bool closedByService(int timeoutMs = 10000);
#if !defined(_WIN32)
    // Waits until the service has received every byte sent (none left in the socket's queue).
    // Windows cannot tell how many bytes a socket has yet to hand over.
    bool receivedByService(int timeoutMs = 10000);
#endif

private:
    // Waits until the socket is readable; false when the time runs out or stop is set.
    bool readable(int timeoutMs) const;

    PeerSocket socket_ = noSocket;
    const std::atomic<bool>* stop_ = nullptr;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
