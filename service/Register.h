#ifndef VMQRV_SERVICE_REGISTER_H
#define VMQRV_SERVICE_REGISTER_H

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/ClientGroup.h"
#include "service/model/Partition.h"

namespace Velmora::Net::VmQuorvane::Service {

// The groups of clients by server ID, split into shards of their own lock. A shard lock is taken
// only to find or create a group; a connection keeps the group it found (GroupCache), so that
// its requests take no lock but that of their server ID.
class Register {
public:
    explicit Register(StoreBounds& bounds) : bounds_(bounds) {}

    std::shared_ptr<ClientGroup> find(const std::string& serverId) const;
    std::shared_ptr<ClientGroup> findOrAdd(const std::string& serverId);
    // Takes a retired group out, unless another has taken its place already.
    void remove(const std::shared_ptr<ClientGroup>& group);
    // Every group, each shard locked in turn (never two at once).
    std::vector<std::shared_ptr<ClientGroup>> groups() const;

private:
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<ClientGroup>> groups;
    };
    static constexpr std::size_t shardCount = 64;

    Shard& shardOf(const std::string& serverId) const;

    StoreBounds& bounds_;
    mutable std::array<Shard, shardCount> shards_;
};

// The group a connection used last, so that the next request of the same server ID finds it
// without the register.
struct GroupCache {
    std::shared_ptr<ClientGroup> group;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
