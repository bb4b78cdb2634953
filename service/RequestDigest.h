#ifndef VMQRV_SERVICE_REQUESTDIGEST_H
#define VMQRV_SERVICE_REQUESTDIGEST_H

#include <cstdint>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Service {

// A digest of a request's bytes, the same in every instance and version (stores keep it with the
// answers they recorded): an ID that another request of the client happens to reuse does not
// take that request's answer. Reads a large body at several words a cycle.
std::uint64_t requestDigest(std::string_view headerBlock, std::string_view body);

} // namespace Velmora::Net::VmQuorvane::Service

#endif
