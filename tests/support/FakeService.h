#ifndef VMQRV_TESTS_SUPPORT_FAKESERVICE_H
#define VMQRV_TESTS_SUPPORT_FAKESERVICE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PeerSocket.h"
#include "tests/support/RawConnection.h"

namespace Velmora::Net::VmQuorvane::Testing {

// A stand-in for quorvane-service on a real socket, for what the real one never does. It
// answers with bytes written by the test (tests/support/FrameBytes.h), in one of two ways:
// - driven by the test, which accepts the channel's connections and answers them frame by frame
//   (accept), or has one request answered (serveOne);
// - from a script, on a thread of its own: the n-th request frame gets the n-th reply,
//   acknowledgements get none and are counted. A request past the end of the script, or any other
//   frame, closes the connection. The test does not accept connections of a scripted one.
class FakeService {
public:
    // Listens on @p place (tests/support/PeerSocket.h: a Unix socket, or a TCP port of the
    // loopback as on Windows), driven by the test.
    explicit FakeService(const std::string& place);
    // Listens on @p place and answers from @p script until it is destroyed.
    FakeService(const std::string& place, std::vector<std::string> script);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Where the channel reaches it.
    const std::string& endpoint() const { return endpoint_; }

    // The next connection of the channel; null when none comes within the time.
    std::unique_ptr<RawConnection> accept(int timeoutMs = 10000);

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

    // Of a scripted fake service: the header blocks of the requests answered so far, in order,
    // and how many acknowledgement frames arrived.
    std::vector<std::string> headerBlocks() const;
    int acknowledgements() const;

private:
    void playScript();
    void answerFromScript(RawConnection& connection);

    std::string endpoint_;
    PeerSocket listener_ = noSocket;
    std::atomic<bool> stopping_{false};
    std::vector<std::string> script_;
    mutable std::mutex mutex_;
    std::vector<std::string> headerBlocks_;
    int acknowledgements_ = 0;
    std::thread thread_;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
