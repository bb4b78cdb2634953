// Fuzz target of the frame decoder: any bytes as a frame header, as either side of a connection
// reads them. A header it accepts must carry what its type allows and encode back to the same
// bytes; one it refuses must say why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/WireFormat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace Wire = Velmora::Net::VmQuorvane::Wire;
    Wire::EncodedHeader bytes{};
    std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
    Wire::FrameHeader header;
    const std::string fault = Wire::decode(bytes, header);
    if (!fault.empty()) {
        return 0;
    }
    if (Wire::encode(header) != bytes) {
        std::abort();
    }
    const bool bodyAllowed =
        header.type == Wire::FrameType::request || header.type == Wire::FrameType::repeat;
    const bool empty =
        header.type == Wire::FrameType::acknowledge || header.type == Wire::FrameType::closing;
    if ((!bodyAllowed && header.bodyLength != 0) || (empty && header.payloadSize() != 0) ||
        (header.type == Wire::FrameType::credential &&
         (header.headLength == 0 || header.headLength > Wire::maxCredentialBytes))) {
        std::abort();
    }
    return 0;
}
