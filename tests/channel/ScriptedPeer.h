#ifndef VMQRV_TESTS_CHANNEL_SCRIPTEDPEER_H
#define VMQRV_TESTS_CHANNEL_SCRIPTEDPEER_H

#include "RawConnection.h"

#include <memory>
#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// A fake service on a real Unix socket: a test accepts the channel's connections and answers
// them frame by frame, as a script of its own decides (a closing frame at the worst moment, an
// answer larger than what it sends, ...).
class ScriptedPeer {
public:
    // Listens on @p socketPath.
    explicit ScriptedPeer(const std::string& socketPath);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // The next connection of the channel; null when none comes within the time.
    std::unique_ptr<RawConnection> accept(int timeoutMs = 10000);

private:
    int fd_ = -1;
};

// The frames of the service, as bytes.
std::string answerFrame(const std::string& answer, std::uint32_t token = 0);
std::string closingFrame();

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
