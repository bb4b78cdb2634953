/*
 * Gathers answer pieces in one string, testing each against the limit before changing anything,
 * and moves the string out once the answer is complete.
 */
#include "transport/AnswerBuffer.h"

#include <utility>

#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {

AnswerBuffer::AnswerBuffer(std::size_t limit) : limit_(limit), reserved_(initialCapacity) {
    bytes_.reserve(reserved_);
}

void AnswerBuffer::append(const char* piece, std::size_t count) {
    // The size never exceeds the limit, so this subtraction cannot wrap, whereas adding count to
    // the size first could overflow.
    if (count > limit_ - bytes_.size()) {
        throw VmQRVRuntimeException("The answer is longer than " + std::to_string(limit_) +
                                    " bytes, the most the library accepts.");
    }
    const std::size_t length = bytes_.size() + count;
    if (length > reserved_) {
        while (reserved_ < length) {
            reserved_ *= 2;
        }
        bytes_.reserve(reserved_);
    }
    bytes_.append(piece, count);
}

std::string AnswerBuffer::take() {
    std::string answer = std::move(bytes_);
    bytes_.clear();
    return answer;
}

} // namespace Velmora::Net::VmQuorvane::Client
