#ifndef VMQRV_WIRE_CHANNELCALLS_H
#define VMQRV_WIRE_CHANNELCALLS_H

#include <cstddef>

// The results and sizes of the seven channel functions that both sides of the channel rely on:
// the client library calls them, the channel library answers them.
namespace Velmora::Net::VmQuorvane::Wire {

// Hand-shake codes of VmQrv_Receive.
constexpr int sendBody = 19; // after the header block: the service wants the body
constexpr int answered = 20; // after the body: the answer is ready to be read
// VmQrv_Receive after the last answer piece.
constexpr int answerEnd = -1;

// Size of the buffer VmQrv_Receive writes into, and so the largest answer piece.
constexpr std::size_t answerPieceSize = 16384;
// Largest body chunk the client hands to one VmQrv_SendNoAck. Kept: 4098, not 4096, callers
// rely on the chunk boundaries it gives.
constexpr std::size_t bodyChunkSize = 4098;

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
