#ifndef VMQRV_SERVICE_MODEL_REFUSAL_H
#define VMQRV_SERVICE_MODEL_REFUSAL_H

#include <cstddef>
#include <string>

namespace Velmora::Net::VmQuorvane::Service::Refusal {

// The texts of the refusals every store gives, so that a client reads the same words whatever
// the store.
std::string quoted(const std::string& text);
std::string client(const std::string& serverId, const std::string& clientId);
std::string notRegistered(const std::string& serverId, const std::string& clientId);
std::string clientLimit(const std::string& serverId, const std::string& clientId,
                        std::size_t limit);
std::string fullQueue(const std::string& serverId, const std::string& clientId, std::size_t queued,
                      std::size_t size, std::size_t limit);
std::string totalBound(std::size_t size, std::size_t limit);

} // namespace Velmora::Net::VmQuorvane::Service::Refusal

#endif
