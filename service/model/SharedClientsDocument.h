#ifndef VMQRV_SERVICE_MODEL_SHAREDCLIENTSDOCUMENT_H
#define VMQRV_SERVICE_MODEL_SHAREDCLIENTSDOCUMENT_H

#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Service {

// The answer of registerClient, unregisterClient, getSharedClients and putEvents: a line feed,
// then a SharedClientIDs element of the 2009-06 base vocabulary with one sharedClients child per
// ID, byte for byte as the client library's own writer produces it for that element name.
// With `except`, that one ID is left out (the answer to that client about its group).
std::string writeSharedClientsDocument(const std::vector<std::string>& clientIds,
                                       const std::string* except = nullptr);

} // namespace Velmora::Net::VmQuorvane::Service

#endif
