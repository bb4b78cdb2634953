#ifndef VMQRV_TRANSPORT_ANSWERBUFFER_H
#define VMQRV_TRANSPORT_ANSWERBUFFER_H

#include <cstddef>
#include <string>

#include "wire/BufferLimits.h"
#include "wire/ChannelCalls.h"

namespace Velmora::Net::VmQuorvane::Client {

// Gathers the pieces of one answer. The string itself is the buffer: it starts with room for
// one answer piece and grows only by doubling, so a long answer costs a logarithmic number of
// moves, and take() hands it out without a copy.
class AnswerBuffer {
public:
    static constexpr std::size_t initialCapacity = Wire::answerPieceSize;
    // The largest capacity that doubling from the piece size reaches in a signed 32-bit length.
    static constexpr std::size_t defaultLimit = Wire::maxAnswerBytes;

    // @p limit bounds the answer's length; a power of two times the piece size keeps the
    // doubling exact.
    explicit AnswerBuffer(std::size_t limit = defaultLimit);

    // Appends @p count bytes. Throws VmQRVRuntimeException, leaving the buffer as it was, when
    // the answer would grow beyond the limit.
    void append(const char* bytes, std::size_t count);
    // The capacity reached so far by doubling.
    std::size_t capacity() const { return reserved_; }
    // Moves the gathered bytes out; the buffer is then empty.
    std::string take();

private:
    std::string bytes_;
    std::size_t limit_;
    std::size_t reserved_;
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
