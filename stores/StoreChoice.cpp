#include <stdexcept>

#include "service/MemoryStore.h"
#include "stores/ConninfoMask.h"
#include "stores/StoreOptions.h"

#if VMQRV_DURABLE_STORES
#include "stores/PostgresConnection.h"
#include "stores/PostgresStore.h"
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
    const std::string postgresql = "postgresql:";
    if (choice.rfind(postgresql, 0) == 0) {
        // The connection string is never repeated: a refusal names the store by host and
        // database only.
        const std::string conninfo = choice.substr(postgresql.size());
#if VMQRV_DURABLE_STORES
        describePostgresStore(conninfo, options.passwordAllowed);
        return [conninfo, options](const Service::Limits& limits, Service::ByteBudget& budget) {
            return std::make_unique<PostgresStore>(conninfo, options, limits, budget);
        };
#else
        throw std::invalid_argument("postgresql stores are not available in this build (on "
                                    "this system the service keeps its store in memory)");
#endif
    }
    // A misspelt kind may still be followed by a connection string: its password is masked.
    throw std::invalid_argument("\"" + maskConninfoPasswords(choice, choice) +
                                "\": expected memory, sqlite:PATH or postgresql:CONNINFO");
}

} // namespace Velmora::Net::VmQuorvane::Stores
