#ifndef VMQRV_TESTS_SUPPORT_STALLEDLISTENER_H
#define VMQRV_TESTS_SUPPORT_STALLEDLISTENER_H

#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// A TCP listener on 127.0.0.1 that never accepts.
class StalledListener {
public:
    enum class Stall {
        // Its queue of connections waiting to be accepted is filled: the system drops the
        // handshake of any further connection, whose attempt then neither succeeds nor fails
        // until its side gives up.
        connect,
        // Connections complete (the system queues them), and nothing is ever read or answered.
        answer,
    };

    // Throws std::runtime_error when, for Stall::connect, a connection attempt still completes
    // once the queue is meant to be full.
    explicit StalledListener(Stall stall = Stall::connect);
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    // "tcp:127.0.0.1:PORT".
    const std::string& endpoint() const { return endpoint_; }

private:
    void closeAll();

    int listener_ = -1;
    std::vector<int> queued_; // the connections that fill the queue
    std::string endpoint_;
};

// "tcp:127.0.0.1:PORT" of a port that nothing listens on (one the system has just handed out
// and taken back): a connection attempt to it is refused.
std::string refusingEndpoint();

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
