#include "service/Register.h"

#include <functional>

namespace Velmora::Net::VmQuorvane::Service {

Register::Shard& Register::shardOf(const std::string& serverId) const {
    return shards_[std::hash<std::string>{}(serverId) % shardCount];
}

std::shared_ptr<ClientGroup> Register::find(const std::string& serverId) const {
    Shard& shard = shardOf(serverId);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.groups.find(serverId);
    return found == shard.groups.end() ? nullptr : found->second;
}

std::shared_ptr<ClientGroup> Register::findOrAdd(const std::string& serverId) {
    Shard& shard = shardOf(serverId);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    std::shared_ptr<ClientGroup>& group = shard.groups[serverId];
    if (!group) {
        group = std::make_shared<ClientGroup>(serverId, bounds_);
    }
    return group;
}

void Register::remove(const std::shared_ptr<ClientGroup>& group) {
    Shard& shard = shardOf(group->serverId());
    const std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.groups.find(group->serverId());
    if (found != shard.groups.end() && found->second == group) {
        shard.groups.erase(found);
    }
}

// Not a picture of one moment: a group added to a shard already visited is missing from the list.
std::vector<std::shared_ptr<ClientGroup>> Register::groups() const {
    std::vector<std::shared_ptr<ClientGroup>> all;
    for (Shard& shard : shards_) {
        const std::lock_guard<std::mutex> lock(shard.mutex);
        for (const auto& entry : shard.groups) {
            all.push_back(entry.second);
        }
    }
    return all;
}

} // namespace Velmora::Net::VmQuorvane::Service
