#include "transport/AnswerBuffer.h"

#include <utility>

#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {

AnswerBuffer::AnswerBuffer(std::size_t limit) : limit(limit), reserved(initialCapacity) {
    bytes.reserve(reserved);
}

void AnswerBuffer::append(const char* piece, std::size_t count) {
    if (count > limit - bytes.size()) {
        throw VmQRVRuntimeException("The answer is longer than " + std::to_string(limit) +
                                    " bytes, the most the library accepts.");
    }
    const std::size_t length = bytes.size() + count;
    if (length > reserved) {
        while (reserved < length) {
            reserved *= 2;
        }
        bytes.reserve(reserved);
    }
    bytes.append(piece, count);
}

std::string AnswerBuffer::take() {
    std::string answer = std::move(bytes);
    bytes.clear();
    return answer;
}

} // namespace Velmora::Net::VmQuorvane::Client
