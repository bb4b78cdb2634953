#ifndef VMQRV_TRANSPORT_REQUESTBODY_H
#define VMQRV_TRANSPORT_REQUESTBODY_H

namespace Velmora::Net::VmQuorvane::Client {

// The body of a request as the channel takes it: zero-terminated chunks of at most
// Wire::bodyChunkSize bytes, in order. Each source proves its own bytes free of zero bytes in
// the same pass that lays them out, so the transfer hands the chunks on as they come.
class RequestBody {
public:
    RequestBody() = default;
    virtual ~RequestBody() = default;
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    // The next chunk, zero-terminated and valid until the next call, or null after the last one.
    // Throws VmQRVProtocolException when the chunk would hold a zero byte.
    virtual const char* nextChunk() = 0;
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
