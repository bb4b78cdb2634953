#include "stores/StoreOptions.h"

#include "service/MemoryStore.h"

#include <stdexcept>

#if VMQRV_DURABLE_STORES
#include "stores/SqliteStore.h"
#endif

namespace Velmora::Net::VmQuorvane::Stores {

Service::StoreFactory chooseStore(const std::string& choice, const StoreOptions& options) {
    if (choice == "memory") {
        return [](const Service::Limits& limits, Service::ByteBudget& budget) {
            return std::make_unique<Service::MemoryStore>(limits, budget);
        };
    }
    const std::string sqlite = "sqlite:";
    if (choice.rfind(sqlite, 0) == 0) {
        const std::string path = choice.substr(sqlite.size());
        if (path.empty()) {
            throw std::invalid_argument("\"" + choice + "\": sqlite: needs the path of a file");
        }
#if VMQRV_DURABLE_STORES
        return [path, options](const Service::Limits& limits, Service::ByteBudget& budget) {
            return std::make_unique<SqliteStore>(path, options, limits, budget);
        };
#else
        (void)options;
        throw std::invalid_argument("sqlite stores are not available in this build (on this "
                                    "system the service keeps its store in memory)");
#endif
    }
    throw std::invalid_argument("\"" + choice + "\": expected memory or sqlite:PATH");
}

} // namespace Velmora::Net::VmQuorvane::Stores
