/*
 * Converts frame headers to and from their 16 bytes. encode writes the fields as given, without
 * checks, while decode refuses a wrong magic, version or type before it reads the numbers, then
 * combinations the type does not allow. Those later refusals come after header has been filled, so
 * its contents count only when the returned text is empty.
 */
#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Wire {

namespace {

constexpr unsigned char magic0 = 'V';
constexpr unsigned char magic1 = 'Q';

void put32(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

std::uint32_t get32(const unsigned char* in) {
    // Each byte is widened before the shift: as a promoted signed int, a first byte of 0x80 or
    // more would not fit when moved up 24 bits.
    return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
           std::uint32_t{in[3]};
}

} // namespace

EncodedHeader encode(const FrameHeader& header) {
    EncodedHeader bytes{};
    bytes[0] = magic0;
    bytes[1] = magic1;
    bytes[2] = version;
    bytes[3] = static_cast<unsigned char>(header.type);
    put32(&bytes[4], header.headLength);
    put32(&bytes[8], header.bodyLength);
    put32(&bytes[12], header.value);
    return bytes;
}

std::string decode(const EncodedHeader& bytes, FrameHeader& header) {
    if (bytes[0] != magic0 || bytes[1] != magic1) {
        return "not a frame of this wire format (bad magic)";
    }
    if (bytes[2] != version) {
        return "unsupported wire format version " + std::to_string(bytes[2]) +
               " (this side speaks version " + std::to_string(version) + ")";
    }
    const unsigned type = bytes[3];
    // The range test relies on the type values having no gaps; a type added after repeat must move
    // the upper bound.
    if (type < static_cast<unsigned>(FrameType::request) ||
        type > static_cast<unsigned>(FrameType::repeat)) {
        return "unknown frame type " + std::to_string(type);
    }
    header.type = static_cast<FrameType>(type);
    header.headLength = get32(&bytes[4]);
    header.bodyLength = get32(&bytes[8]);
    header.value = get32(&bytes[12]);
    const bool onePart = header.type == FrameType::answer || header.type == FrameType::failure ||
                         header.type == FrameType::credential;
    // payloadSize adds in 64 bits, so two large lengths cannot wrap around to zero and pass as an
    // empty payload.
    if ((onePart && header.bodyLength != 0) ||
        ((header.type == FrameType::acknowledge || header.type == FrameType::closing) &&
         header.payloadSize() != 0)) {
        return "frame type " + std::to_string(type) + " with a payload it cannot carry";
    }
    if (header.type == FrameType::credential &&
        (header.value != credentialToken || header.headLength == 0 ||
         header.headLength > maxCredentialBytes)) {
        return "a credential frame that carries no token of 1 to " +
               std::to_string(maxCredentialBytes) + " bytes";
    }
    return {};
}

} // namespace Velmora::Net::VmQuorvane::Wire
