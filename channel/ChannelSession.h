#ifndef VMQRV_CHANNEL_CHANNELSESSION_H
#define VMQRV_CHANNEL_CHANNELSESSION_H

#include <cstdint>
#include <memory>
#include <string>

#include "channel/ServiceLink.h"
#include "channel/Settings.h"

namespace Velmora::Net::VmQuorvane::Channel {

// The channel as one thread sees it: the exchange in progress, its link to the service and the
// last error text. Each thread has its own, so connections on distinct threads never meet here.
//
// One exchange (the codes and sizes are in wire/ChannelCalls.h): header block (sendText,
// sendEnd), receive -> sendBody; body chunks (sendText, sendEnd), receive -> answered once the
// service has answered; receive -> answer pieces, then answerEnd; complete. The hand-shake
// sendBody is given without asking the service, which gets header block and body together in one
// request when the body ends.
class ChannelSession {
public:
    // The session of the calling thread.
    static ChannelSession& current();

    int sendText(const char* text);
    int sendEnd();
    int receive(char* buffer);
    int complete();
    // Ends the exchange in progress without acknowledging it and closes the connection.
    int close();

    // Records a failure as the last error, ends the exchange in progress, returns the code.
    int fail(int code, std::string text);
    const std::string& lastError() const { return lastError_; }

private:
    enum class Phase {
        idle,       // no exchange
        header,     // header block being sent
        headerSent, // header block ended; hand-shake due
        body,       // body being sent
        bodySent,   // body ended; the request goes out with the next receive
        answer,     // answer being handed out
        answerEnd,  // -1 handed out; completion due
    };

    static const char* awaited(Phase phase);
    int begin();
    int outOfOrder(const char* call);
    void reset();

    Phase phase_ = Phase::idle;
    std::string header_;
    std::string body_;
    std::string answer_;
    std::size_t answerOffset_ = 0;
    std::uint64_t settingsGeneration_ = 0;
    PublishedSettings settings_;
    // The settings the link was made for.
    Settings linkSettings_;
    std::unique_ptr<ServiceLink> link_;
    std::string lastError_ = "no failure has been reported on this thread";
};

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
