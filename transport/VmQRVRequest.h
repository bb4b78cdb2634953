#ifndef VMQRV_TRANSPORT_VMQRVREQUEST_H
#define VMQRV_TRANSPORT_VMQRVREQUEST_H

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/RequestBody.h"
#include "transport/StreamBody.h"
#include "wire/ChannelCalls.h"

namespace Velmora::Net::VmQuorvane::Client {

// One request/answer exchange with the Quorvane service over the message channel. Filled with
// headers and a body (a stream, or any other RequestBody), executed once, then destroyed; never
// copied or reused. The channel must have been initialised before execute().
class VmQRVRequest {
public:
    // Size of the buffer every VmQrv_Receive call writes into.
    static constexpr int receiveBufferSize = static_cast<int>(Wire::answerPieceSize);
    // Largest body chunk handed to VmQrv_SendNoAck.
    static constexpr int bodyChunkSize = static_cast<int>(Wire::bodyChunkSize);

    VmQRVRequest();
    ~VmQRVRequest();
    VmQRVRequest(const VmQRVRequest&) = delete;
    VmQRVRequest& operator=(const VmQRVRequest&) = delete;

    // Stores a header; a name already present keeps its first value.
    void addHeader(const char* name, const char* value);
    // The body source, not owned; it must stay alive until execute() has returned. Replaces a
    // body set before.
    void setRequestStream(std::istream* stream);
    // The body, not owned; it must stay alive until execute() has returned. Replaces a body set
    // before.
    void setRequestBody(RequestBody* body);
    // Sends the header block (UTF-8) and, as often as the service asks, the body, then returns
    // the whole answer, zero bytes included. Throws the Exception family: channel failure codes
    // through throwChannelError, VmQRVProtocolException for a missing body, a header with a
    // line break, a body with a zero byte or a channel result outside its contract, and
    // VmQRVRuntimeException for a header block that cannot be converted or an answer beyond
    // 2^30 bytes.
    std::string execute();

private:
    std::string buildHeaderBlock();
    void sendHeaderBlock();
    int sendRequestStream();
    std::string readAnswer();

    // Per request, freed with it. Kept per thread it would save a malloc per request, but glibc
    // then kept a freed 32 MiB step of a 64 MiB answer's buffer resident: freeing this buffer
    // after the answer is what lets the heap shrink.
    std::unique_ptr<char[]> receiveBuffer;
    // Room for the headers VmQRVConnection sets, so that they cost one allocation.
    static constexpr std::size_t typicalHeaderCount = 6;
    // Sorted by name, each name once: a handful per request, cheaper than a tree's nodes.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<StreamBody> streamBody_;
    RequestBody* body_ = nullptr;
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
