#ifndef VMQRV_WIRE_WIREFORMAT_H
#define VMQRV_WIRE_WIREFORMAT_H

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace Velmora::Net::VmQuorvane::Wire {

// Frames between the channel library and quorvane-service (docs/wire-format.md). Every frame is
// a 16-byte header, then its payload:
//   bytes 0-1  magic "VQ"        byte 2  version (1)        byte 3  frame type
//   bytes 4-7  head length       bytes 8-11  body length    bytes 12-15  value
// All numbers are unsigned 32-bit big-endian; the payload is the head, then the body.
constexpr std::size_t headerSize = 16;
constexpr std::uint8_t version = 1;

enum class FrameType : std::uint8_t {
    request = 1,     // channel -> service: the header block (head), then the body; value:
                     // the request's ID, 0 for none
    answer = 2,      // service -> channel: answer (head); value: delivery token, 0 for none
    failure = 3,     // service -> channel: failure text (head); value: failure code (int32)
    acknowledge = 4, // channel -> service: the answer with token `value` was read whole
    closing = 5,     // service -> channel: the connection is closed; the request that follows
                     // (if any) is not read. Both lengths 0, value 0
    credential = 6,  // channel -> service, first frame of a connection: a token (head, at most
                     // maxCredentialBytes); value: credentialToken
    repeat = 7,      // channel -> service: a request sent once more after its exchange was cut
                     // off (it may have been served); laid out as a request, value its ID
};

// A repeated request gets the recorded answer of the request with its ID (from the same client,
// same bytes) where the service still holds it: the service holds the answers of the last
// recordedRequests requests of each client that changed something, for recordedRequestAge. The
// channel sends a repeat only within that age of having sent the request.
constexpr std::size_t recordedRequests = 32;
constexpr std::chrono::milliseconds recordedRequestAge{300000};

// The kinds of credential a credential frame carries, and the largest one.
constexpr std::uint32_t credentialToken = 1;
constexpr std::uint32_t maxCredentialBytes = 4096;

struct FrameHeader {
    FrameType type = FrameType::request;
    std::uint32_t headLength = 0; // header block, answer or failure text
    std::uint32_t bodyLength = 0; // request body; 0 in every other frame
    std::uint32_t value = 0;

    std::uint64_t payloadSize() const { return std::uint64_t{headLength} + bodyLength; }
};

using EncodedHeader = std::array<unsigned char, headerSize>;

EncodedHeader encode(const FrameHeader& header);

// Reads a frame header. Returns an empty string when it is one, else what is wrong with it.
std::string decode(const EncodedHeader& bytes, FrameHeader& header);

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
