#ifndef VMQRV_WIRE_FAILURECODE_H
#define VMQRV_WIRE_FAILURECODE_H

// Failure codes of the channel and the service. Every code is one the client library maps to an
// exception class; docs/wire-format.md has the table with the class each one becomes.
namespace Velmora::Net::VmQuorvane::Wire::FailureCode {

// Results of VmQrv_Init (positive, any non-zero result of VmQrv_Init is a failure).
constexpr int badConfiguration = 1001; // VMQRV_ENDPOINT or VMQRV_TIMEOUT_MS cannot be used
constexpr int badInitArguments = 1002; // VmQrv_Init given a null allocation or release function
// VmQrv_Init could not start for another reason. This channel never returns it; the client maps
// it all the same, for any channel library put in front of this one.
constexpr int initFailure = 1003;

// Failures of an exchange (negative).
constexpr int malformedFrame = -751;      // a frame on the wire that cannot be read
constexpr int cannotConnect = -2996;      // the service cannot be reached
constexpr int connectionLost = -2997;     // the connection broke during the exchange
constexpr int timedOut = -2998;           // no progress within VMQRV_TIMEOUT_MS
constexpr int badSettings = -2999;        // VMQRV_ENDPOINT or VMQRV_TIMEOUT_MS unusable
constexpr int serviceUnavailable = -3001; // the service turned the connection away
constexpr int serviceFailure = -3009;     // the service failed while serving the request
constexpr int overLimit = -3010;          // the request exceeds a limit of the channel or service
constexpr int localFailure = -3016;       // the channel could not obtain a local resource
constexpr int nullText = -3002;           // VmQrv_SendNoAck given a null text
constexpr int requestRefused = -3017;     // the service refuses the request as it stands
constexpr int outOfOrder = -3099;         // a channel call out of the exchange's order

} // namespace Velmora::Net::VmQuorvane::Wire::FailureCode

#endif
