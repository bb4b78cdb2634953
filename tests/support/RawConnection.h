#ifndef VMQRV_TESTS_SUPPORT_RAWCONNECTION_H
#define VMQRV_TESTS_SUPPORT_RAWCONNECTION_H

#include <cstdint>
#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// A frame as it came from the other end.
struct Frame {
    int type = 0;
    std::int32_t value = 0;
    std::uint32_t headLength = 0; // the payload is the head, then the body
    std::string payload;
};

// A plain Unix-socket connection that carries frames written by the test: to the service, for
// what the channel never sends, or a fake service's end of a connection of the channel.
class RawConnection {
public:
    explicit RawConnection(const std::string& socketPath);
    // Takes over a connected socket (the peer's end of an accepted connection). Every wait ends
    // early, as if the time ran out, once @p stopFd (when given) becomes readable.
    explicit RawConnection(int connectedFd, int stopFd = -1) : fd_(connectedFd), stopFd_(stopFd) {}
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
    // Waits until the service has received every byte sent (none left in the socket's queue).
    bool receivedByService(int timeoutMs = 10000);

private:
    // Waits until the socket is readable; false when the time runs out or the stop fd fires.
    bool readable(int timeoutMs) const;

    int fd_ = -1;
    int stopFd_ = -1;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
