#ifndef VMQRV_STORES_POSTGRESREFUSAL_H
#define VMQRV_STORES_POSTGRESREFUSAL_H

#include <cstdint>

// The codes in the status row of the postgresql store's functions: the request was accepted, or
// the refusal that the store then writes. The build writes them into the functions' SQL, where
// stores/sql/ names them between at signs (@fullQueue@), so that the SQL and the C++ read one
// list; keep each on a line of its own as below, which the build reads. A database keeps the
// functions of the build that wrote its schema: changing a code needs a schema version that
// replaces them.
namespace Velmora::Net::VmQuorvane::Stores::PostgresRefusal {

constexpr std::int64_t accepted = 0;
constexpr std::int64_t notRegistered = 1; // the requesting client
constexpr std::int64_t clientLimit = 2;   // the store holds --max-clients already
constexpr std::int64_t fullQueue = 3;     // a recipient's queue, named with its queued bytes
constexpr std::int64_t totalBound = 4;    // the store's queued bytes in total

} // namespace Velmora::Net::VmQuorvane::Stores::PostgresRefusal

#endif
