#ifndef VMQRV_TESTS_CHANNEL_RAWPEER_H
#define VMQRV_TESTS_CHANNEL_RAWPEER_H

#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// A fake service on a real Unix socket that answers one request with bytes written by the test,
// byte for byte, for what a quorvane-service never sends; the counterpart of RawConnection.
class RawPeer {
public:
    explicit RawPeer(const std::string& socketPath);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // What one connection of the channel saw.
    struct Served {
        bool requestRead = false;     // a whole request frame arrived
        bool closedByChannel = false; // after the reply, the channel closed the connection
    };

    enum class Then { closeAtOnce, awaitClose };

    // Accepts one connection, reads one request frame and sends @p reply. Then closes the
    // connection at once, or first waits for the channel to close it. Every wait ends after
    // @p timeoutMs.
    Served serveOne(const std::string& reply, Then then, int timeoutMs = 5000);

private:
    int listener_ = -1;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
