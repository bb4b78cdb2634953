#ifndef VMQRV_TESTS_CHANNEL_RAWCONNECTION_H
#define VMQRV_TESTS_CHANNEL_RAWCONNECTION_H

#include <cstdint>
#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// A frame as it comes from the service.
struct Frame {
    int type = 0;
    std::int32_t value = 0;
    std::string payload;
};

// Frame bytes laid out by hand: magic, version, type, three big-endian 32-bit numbers.
std::string frameBytes(int version, int type, std::uint32_t headLength, std::uint32_t bodyLength,
                       std::uint32_t value);
std::string requestFrame(const std::string& headerBlock, const std::string& body);

// A plain Unix-socket connection to the service, for what the channel never sends.
class RawConnection {
public:
    explicit RawConnection(const std::string& socketPath);
    // Takes over a connected socket (the peer's end of an accepted connection).
    explicit RawConnection(int connectedFd) : fd_(connectedFd) {}
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);
    // Reads one whole frame; false when the connection ends or the time runs out first.
    bool readFrame(Frame& frame, int timeoutMs = 10000);
    // Reads exactly this many bytes; false when they do not come.
    bool readBytes(std::string& bytes, std::size_t count, int timeoutMs = 10000);
    // Waits for the service to close the connection.
    bool closedByService(int timeoutMs = 10000);
    // Waits until the service has received every byte sent (none left in the socket's queue).
    bool receivedByService(int timeoutMs = 10000);

private:
    int fd_ = -1;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
