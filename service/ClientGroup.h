#ifndef VMQRV_SERVICE_CLIENTGROUP_H
#define VMQRV_SERVICE_CLIENTGROUP_H

#include <mutex>
#include <string>
#include <utility>

#include "service/model/Partition.h"

namespace Velmora::Net::VmQuorvane::Service {

// The memory store's partition of one server ID under a lock of its own: requests of different
// server IDs never wait for each other. Every member function but lock() expects the caller to
// hold the lock.
class ClientGroup {
public:
    ClientGroup(std::string serverId, StoreBounds& bounds)
        : partition_(std::move(serverId), bounds) {}

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    const std::string& serverId() const { return partition_.serverId(); }
    Partition& partition() { return partition_; }
    // Set once the partition held nothing more and the group left the register; a new group
    // takes its place for a client that registers again.
    bool retired() const { return retired_; }
    // Retires the group when its partition is idle at this moment.
    bool retireIfIdle(Moment now) { return retired_ = partition_.idle(now); }

private:
    std::mutex mutex_;
    Partition partition_;
    bool retired_ = false;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
