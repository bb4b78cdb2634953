#ifndef VMQRV_SERVER_FRAMEREADER_H
#define VMQRV_SERVER_FRAMEREADER_H

#include <string>
#include <string_view>

#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Server {

// What the bytes at the start of a connection's input hold, as far as they arrived.
struct FrameRead {
    enum class Kind {
        incomplete,  // not a whole header yet (or a credential frame not yet whole)
        credential,  // a whole credential frame: its token is the headLength bytes after the header
        acknowledge, // the acknowledgement of an answer, header.value its token
        request,     // a request or a repeat; whole: its payload arrived whole too
        unexpected,  // a decoded frame of a type no client sends; fault says which
        malformed,   // a header that is no frame's, or a credential after the first frame
    };
    Kind kind = Kind::incomplete;
    Wire::FrameHeader header;
    bool whole = false;
    std::string fault; // unexpected, malformed: what is wrong, for the failure's text
};

// Reads the frame at the start of @p input. @p credentialAllowed: no frame but a credential one
// came before on the connection, so a credential frame may still come. It takes nothing from the
// input: the caller consumes a frame once it served it, and reads again when more bytes arrive,
// whether they come one at a time or several frames in one receive.
FrameRead readFrame(std::string_view input, bool credentialAllowed);

} // namespace Velmora::Net::VmQuorvane::Server

#endif
