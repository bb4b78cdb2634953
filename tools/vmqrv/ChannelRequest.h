#ifndef VMQRV_TOOLS_VMQRV_CHANNELREQUEST_H
#define VMQRV_TOOLS_VMQRV_CHANNELREQUEST_H

#include <string>

namespace Velmora::Net::VmQuorvane::Cli {

// The answer of a request the tool writes itself: code 0 and the answer's text, or the failure
// code of the channel or the service and its text.
struct Answer {
    int code = 0;
    std::string text;
};

// One exchange without a body through the channel's seven functions, on the calling thread's
// connection (which stays open for the exchanges after it). @p headerBlock is whole: its lines
// in name order, as the client library writes them, and the empty line that ends it.
Answer exchange(const std::string& headerBlock);

// The channel's description of the calling thread's last failure; empty when it has none.
std::string lastChannelError();

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
