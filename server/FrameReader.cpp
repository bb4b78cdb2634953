/*
 * Classifies the frame at the start of a connection's input from its decoded header and the number
 * of bytes that follow. It keeps no state between calls, so a frame that is still arriving is
 * decoded afresh from its first byte each time.
 */
#include "server/FrameReader.h"

#include <algorithm>

namespace Velmora::Net::VmQuorvane::Server {

FrameRead readFrame(std::string_view input, bool credentialAllowed) {
    FrameRead read;
    if (input.size() < Wire::headerSize) {
        return read;
    }
    Wire::EncodedHeader bytes;
    std::copy_n(input.data(), Wire::headerSize, bytes.begin());
    read.fault = Wire::decode(bytes, read.header);
    // May count bytes of later frames too, which is why the tests below use >= and not equality.
    const std::size_t arrived = input.size() - Wire::headerSize;
    if (!read.fault.empty()) {
        read.kind = FrameRead::Kind::malformed;
    } else if (read.header.type == Wire::FrameType::credential) {
        if (!credentialAllowed) {
            read.kind = FrameRead::Kind::malformed;
            read.fault = "a credential frame after the first frame of the connection";
        } else if (arrived >= read.header.headLength) {
            // While the token is still short, kind stays incomplete and the caller has to wait for
            // more bytes.
            read.kind = FrameRead::Kind::credential;
            read.whole = true;
        }
    } else if (read.header.type == Wire::FrameType::acknowledge) {
        read.kind = FrameRead::Kind::acknowledge;
        read.whole = true;
    } else if (read.header.type == Wire::FrameType::request ||
               read.header.type == Wire::FrameType::repeat) {
        // A repeat is served as a request: its ID makes it one that is applied once.
        read.kind = FrameRead::Kind::request;
        // Unlike a credential, a request is reported before its payload is whole, so the caller
        // learns from the header how much is still to come.
        read.whole = arrived >= read.header.payloadSize();
    } else {
        read.kind = FrameRead::Kind::unexpected;
        read.fault = "a frame of type " + std::to_string(static_cast<int>(read.header.type)) +
                     " where a request belongs";
    }
    return read;
}

} // namespace Velmora::Net::VmQuorvane::Server
