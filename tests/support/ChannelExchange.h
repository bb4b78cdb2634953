#ifndef VMQRV_TESTS_SUPPORT_CHANNELEXCHANGE_H
#define VMQRV_TESTS_SUPPORT_CHANNELEXCHANGE_H

#include <map>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// One exchange driven through the seven channel functions, the way the client library drives
// them: header block, hand-shake, body in chunks of at most 4098 bytes, answer pieces, complete.
struct ExchangeResult {
    int code = 0;       // 0, or the failure code that ended the exchange
    std::string error;  // the last-error text after a failure
    std::string answer; // the answer read so far
    std::vector<int> handshakes;
    std::vector<int> pieces; // sizes handed out by VmQrv_Receive while reading the answer
};

enum class Finish {
    complete,  // read the answer to its end and call VmQrv_Complete
    abandon,   // read the answer to its end, but never complete the exchange
    firstPiece // read only the first piece of the answer
};

// A header block with the names in byte order, as the client library writes it.
std::string headerBlock(const std::map<std::string, std::string>& headers);

// The header block of one of the six operations.
std::string operationBlock(const std::string& operation, const std::string& serverId = "",
                           const std::string& clientId = "");

// Calls VmQrv_Init once for the calling code; returns its result.
int initChannel();

ExchangeResult runExchange(const std::string& headerBlock, const std::string& body,
                           Finish finish = Finish::complete);

// A client of the service through the channel functions, with its identity.
struct ChannelClient {
    std::string serverId;
    std::string clientId;

    ExchangeResult call(const std::string& operation, const std::string& body = "body",
                        Finish finish = Finish::complete) const {
        return runExchange(operationBlock(operation, serverId, clientId), body, finish);
    }
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
