/*
 * Hands out a borrowed text chunk by chunk, moving one offset forward; a zero byte found at
 * construction makes each call throw before any chunk leaves.
 */
#include "transport/TextBody.h"

#include <algorithm>
#include <cstring>

#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {

TextBody::TextBody(const std::string& text) : text_(text), zeroOffset_(text.find('\0')) {}

const char* TextBody::nextChunk() {
    if (zeroOffset_ != std::string::npos) {
        throw VmQRVProtocolException(
            "The request body holds a zero byte, which the channel cannot carry.");
    }
    const std::size_t offset = next_;
    if (offset >= text_.size()) {
        return nullptr;
    }
    next_ = std::min(offset + Wire::bodyChunkSize, text_.size());
    // A text of exactly one chunk length takes this path at once, uncopied, and the next call
    // returns null.
    if (next_ == text_.size()) {
        return text_.c_str() + offset;
    }
    const std::size_t length = next_ - offset;
    std::memcpy(chunk_, text_.data() + offset, length);
    chunk_[length] = '\0';
    return chunk_;
}

} // namespace Velmora::Net::VmQuorvane::Client
