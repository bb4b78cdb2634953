#include "transport/StreamBody.h"

#include <cstring>

#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {

StreamBody::StreamBody(std::istream& stream) : stream_(stream) {}

const char* StreamBody::nextChunk() {
    if (ended_) {
        return nullptr;
    }
    stream_.read(chunk_, static_cast<std::streamsize>(Wire::bodyChunkSize));
    const auto count = static_cast<std::size_t>(stream_.gcount());
    // A short read has met the end: no further read, so no empty chunk follows a full one.
    ended_ = stream_.eof() || count == 0;
    if (count == 0) {
        return nullptr;
    }
    // The channel takes zero-terminated chunks: a zero byte would cut the body short.
    if (std::memchr(chunk_, '\0', count) != nullptr) {
        throw VmQRVProtocolException(
            "The request body holds a zero byte, which the channel cannot carry.");
    }
    chunk_[count] = '\0';
    return chunk_;
}

} // namespace Velmora::Net::VmQuorvane::Client
