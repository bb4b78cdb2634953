#ifndef VMQRV_TRANSPORT_STREAMBODY_H
#define VMQRV_TRANSPORT_STREAMBODY_H

#include <istream>

#include "transport/RequestBody.h"
#include "wire/ChannelCalls.h"

namespace Velmora::Net::VmQuorvane::Client {

// A body read from an input stream, one chunk at a time into a buffer of its own, each chunk
// checked for a zero byte while it is still in the cache. The stream is not owned.
class StreamBody : public RequestBody {
public:
    explicit StreamBody(std::istream& stream);

    const char* nextChunk() override;

private:
    std::istream& stream_;
    char chunk_[Wire::bodyChunkSize + 1];
    bool ended_ = false;
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
