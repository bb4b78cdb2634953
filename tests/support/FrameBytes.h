#ifndef VMQRV_TESTS_SUPPORT_FRAMEBYTES_H
#define VMQRV_TESTS_SUPPORT_FRAMEBYTES_H

#include <cstdint>
#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// Frame bytes laid out by hand: magic, version, type, three big-endian 32-bit numbers, for the
// frames no side of the wire format would write (another version, an unknown type, lengths that
// do not match what follows).
std::string frameBytes(int version, int type, std::uint32_t headLength, std::uint32_t bodyLength,
                       std::uint32_t value);

// Whole well-formed frames, header and payload.
std::string requestFrame(const std::string& headerBlock, const std::string& body);
std::string answerFrame(const std::string& answer, std::uint32_t token = 0);
std::string failureFrame(std::int32_t code, const std::string& text);
std::string closingFrame();

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
