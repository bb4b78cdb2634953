#ifndef VMQRV_STORES_STOREOPTIONS_H
#define VMQRV_STORES_STOREOPTIONS_H

#include <cstddef>
#include <string>

#include "service/ServiceCore.h"

namespace Velmora::Net::VmQuorvane::Stores {

// How a durable store commits and what it may do to an older schema.
struct StoreOptions {
    enum class Sync { full, normal };
    Sync sync = Sync::full;      // full: a commit survives power loss; normal: it survives a crash
    bool upgrade = false;        // upgrade a store written by an older version
    std::size_t connections = 8; // postgresql: the pool of database connections of an instance
    // postgresql: the connection string may hold a password, since it is not on the command
    // line (it came from a configuration file or the environment).
    bool passwordAllowed = false;
};

// The store that --store names: "memory", "sqlite:PATH", "postgresql:CONNINFO". Throws
// std::invalid_argument for a text it cannot use, std::runtime_error (from the factory) when the
// store cannot be opened.
Service::StoreFactory chooseStore(const std::string& choice, const StoreOptions& options);

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
