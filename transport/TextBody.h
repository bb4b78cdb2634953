#ifndef VMQRV_TRANSPORT_TEXTBODY_H
#define VMQRV_TRANSPORT_TEXTBODY_H

#include <cstddef>
#include <string>

#include "transport/RequestBody.h"
#include "wire/ChannelCalls.h"

namespace Velmora::Net::VmQuorvane::Client {

// A body over a text that is checked for a zero byte once, when the body is made, so that a
// caller can refuse a text the channel would cut short before it makes any channel call. The
// chunks then need no check: each is copied into a buffer of its own behind which the
// terminator goes, and the last one is sent from the text itself, which its string terminates.
// The text is borrowed: it must stay alive and unchanged while the body is sent.
class TextBody : public RequestBody {
public:
    explicit TextBody(const std::string& text);

    // Offset of the text's first zero byte, or std::string::npos; a text with one is not sent.
    std::size_t zeroOffset() const { return zeroOffset_; }

    const char* nextChunk() override;

private:
    const std::string& text_;
    std::size_t zeroOffset_;
    std::size_t next_ = 0; // offset of the next chunk in the text
    char chunk_[Wire::bodyChunkSize + 1];
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
