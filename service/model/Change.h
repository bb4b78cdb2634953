#ifndef VMQRV_SERVICE_MODEL_CHANGE_H
#define VMQRV_SERVICE_MODEL_CHANGE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/model/EventText.h"

namespace Velmora::Net::VmQuorvane::Service {

// One change the register model made to a partition, as a durable store writes it down. The
// views and the text refer to the model's own state and hold only while the sink is called.
struct Change {
    enum class Kind {
        registered,   // a client joined (generation)
        unregistered, // a client left with its queue (entries, bytes)
        used,         // a client's last use moved (lastUsed)
        queued,       // an event text was appended to a client's queue (text)
        acknowledged, // the entries of a lease left the queue (lease, entries, bytes)
        released,     // the entries of a lease are free again (lease)
        expired,      // a lease passed its deadline: its entries are free again (lease)
        purged,       // every entry of a client's queue left, leased ones too (entries, bytes)
        recorded      // the answer of a request with an ID was recorded (requestId, digest, answer)
    };

    Change(Kind kind, std::string_view clientId, std::uint64_t generation = 0)
        : kind(kind), clientId(clientId), generation(generation) {}

    Kind kind;
    std::string_view clientId;
    std::uint64_t generation = 0;
    std::uint32_t lease = 0;
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::int64_t lastUsed = 0;
    const EventText* text = nullptr;
    std::uint32_t requestId = 0;
    std::uint64_t digest = 0;
    std::string_view answer;
};

// Where a store takes the changes of each operation. The memory store gives none: the model
// then builds no change at all.
class ChangeSink {
public:
    virtual ~ChangeSink() = default;
    virtual void changed(const Change& change) = 0;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
