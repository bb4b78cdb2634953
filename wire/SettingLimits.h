#ifndef VMQRV_WIRE_SETTINGLIMITS_H
#define VMQRV_WIRE_SETTINGLIMITS_H

// The bounds of the channel's settings: the channel checks them when it reads its variables,
// vmqrv when it reads the options that set them.
namespace Velmora::Net::VmQuorvane::Wire {

// VMQRV_TIMEOUT_MS and VMQRV_CONNECT_TIMEOUT_MS: whole milliseconds, from 1 to a day.
constexpr long long minTimeoutMs = 1;
constexpr long long maxTimeoutMs = 24LL * 60 * 60 * 1000;

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
