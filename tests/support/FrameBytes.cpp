/*
 * Builds frames as byte strings in two ways: frameBytes writes the 16 header bytes by hand from
 * the numbers it is given, true or not, while the whole frames go through wellFormed, where
 * Wire::encode makes the header from the real sizes of head and body.
 */
#include "tests/support/FrameBytes.h"

#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

void put32(std::string& out, std::uint32_t value) {
    // The highest byte goes first: 258 becomes 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFFu);
    }
}

std::string wellFormed(Wire::FrameType type, const std::string& head, const std::string& body,
                       std::uint32_t value) {
    const Wire::EncodedHeader header =
        Wire::encode({type, static_cast<std::uint32_t>(head.size()),
                      static_cast<std::uint32_t>(body.size()), value});
    return std::string(header.begin(), header.end()) + head + body;
}

} // namespace

std::string frameBytes(int version, int type, std::uint32_t headLength, std::uint32_t bodyLength,
                       std::uint32_t value) {
    std::string bytes = "VQ";
    // Version and type take one byte each, so just their low 8 bits are kept.
    bytes += static_cast<char>(version);
    bytes += static_cast<char>(type);
    put32(bytes, headLength);
    put32(bytes, bodyLength);
    put32(bytes, value);
    return bytes;
}

std::string requestFrame(const std::string& headerBlock, const std::string& body) {
    return wellFormed(Wire::FrameType::request, headerBlock, body, 0);
}

std::string answerFrame(const std::string& answer, std::uint32_t token) {
    return wellFormed(Wire::FrameType::answer, answer, {}, token);
}

std::string failureFrame(std::int32_t code, const std::string& text) {
    // A negative code keeps its bits as an unsigned number: -1 is sent as 0xFFFFFFFF.
    return wellFormed(Wire::FrameType::failure, text, {}, static_cast<std::uint32_t>(code));
}

std::string closingFrame() {
    return wellFormed(Wire::FrameType::closing, {}, {}, 0);
}

} // namespace Velmora::Net::VmQuorvane::Testing
