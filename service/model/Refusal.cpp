/*
 * Builds the refusal sentences by plain concatenation. client() names a client within its server
 * ID, and the texts that concern one client embed that phrase, so they name it alike. Sizes and
 * limits are printed as the caller passes them; nothing is checked here.
 */
#include "service/model/Refusal.h"

namespace Velmora::Net::VmQuorvane::Service::Refusal {

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string client(const std::string& serverId, const std::string& clientId) {
    return "client " + quoted(clientId) + " of server ID " + quoted(serverId);
}

std::string notRegistered(const std::string& serverId, const std::string& clientId) {
    return client(serverId, clientId) + " is not registered";
}

std::string clientLimit(const std::string& serverId, const std::string& clientId,
                        std::size_t limit) {
    return "cannot register " + client(serverId, clientId) +
           ": the service already holds its limit of " + std::to_string(limit) + " clients";
}

// size is the refused addition, not a part of queued: 900, 200 and 1000 read "holds 900 bytes; 200
// more would exceed its limit of 1000 bytes".
std::string fullQueue(const std::string& serverId, const std::string& clientId, std::size_t queued,
                      std::size_t size, std::size_t limit) {
    return "the queue of " + client(serverId, clientId) + " holds " + std::to_string(queued) +
           " bytes; " + std::to_string(size) + " more would exceed its limit of " +
           std::to_string(limit) + " bytes";
}

std::string totalBound(std::size_t size, std::size_t limit) {
    return "cannot queue " + std::to_string(size) +
           " bytes of events: the service holds its limit of " + std::to_string(limit) +
           " queued bytes in total";
}

} // namespace Velmora::Net::VmQuorvane::Service::Refusal
