#ifndef VMQRV_SERVICE_WIREFORMAT_H
#define VMQRV_SERVICE_WIREFORMAT_H

#include <array>
#include <cstdint>
#include <string>

namespace Velmora::Net::VmQuorvane::Service::Wire {

// Frames between the channel library and quorvane-service (docs/wire-format.md). Every frame is
// a 16-byte header, then its payload:
//   bytes 0-1  magic "VQ"        byte 2  version (1)        byte 3  frame type
//   bytes 4-7  first length      bytes 8-11  second length  bytes 12-15  value
// All numbers are unsigned 32-bit big-endian; the payload is first length + second length bytes.
constexpr std::size_t headerSize = 16;
constexpr std::uint8_t version = 1;

enum class FrameType : std::uint8_t {
    request = 1,     // channel -> service: header block (first), body (second)
    answer = 2,      // service -> channel: answer (first); value: delivery token, 0 for none
    failure = 3,     // service -> channel: failure text (first); value: failure code (int32)
    acknowledge = 4, // channel -> service: the answer with token `value` was read whole
};

struct FrameHeader {
    FrameType type = FrameType::request;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t value = 0;

    std::uint64_t payloadSize() const { return std::uint64_t{first} + second; }
};

using EncodedHeader = std::array<unsigned char, headerSize>;

EncodedHeader encode(const FrameHeader& header);

// Reads a frame header. Returns an empty string when it is one, else what is wrong with it.
std::string decode(const EncodedHeader& bytes, FrameHeader& header);

} // namespace Velmora::Net::VmQuorvane::Service::Wire

#endif
