#ifndef VMQRV_TESTS_TOOLS_SCRIPTEDPEER_H
#define VMQRV_TESTS_TOOLS_SCRIPTEDPEER_H

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// One scripted reply of the peer: an answer frame (with a delivery token) or a failure frame.
struct PeerReply {
    static PeerReply answer(std::string text, std::uint32_t token = 0) {
        return {2, std::move(text), token};
    }
    static PeerReply failure(std::int32_t code, std::string text) {
        return {3, std::move(text), static_cast<std::uint32_t>(code)};
    }
    std::uint8_t type;
    std::string text;
    std::uint32_t value;
};

// A stand-in for quorvane-service on a real Unix socket, written from the frame layout of the
// wire format document: it answers the n-th request frame with the n-th reply of its script,
// reads acknowledgements without replying, and keeps the header blocks it was sent.
class ScriptedPeer {
public:
    ScriptedPeer(const std::string& socketPath, std::vector<PeerReply> script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string endpoint() const { return "unix:" + path_; }
    // The header blocks of the requests received so far, in order.
    std::vector<std::string> headerBlocks() const;
    // How many acknowledgement frames arrived.
    int acknowledgements() const;

private:
    void serve();
    void serveConnection(int connection);

    std::string path_;
    std::vector<PeerReply> script_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> headerBlocks_;
    int acknowledgements_ = 0;
    std::thread thread_;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
