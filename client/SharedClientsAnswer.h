#ifndef VMQRV_CLIENT_SHAREDCLIENTSANSWER_H
#define VMQRV_CLIENT_SHAREDCLIENTSANSWER_H

#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Client {

// Reads the shared-client-IDs document @p answer and appends its IDs to @p sharedClients, which
// is left unchanged when the answer is not such a document (DomException). The XML library must
// be initialised.
void readSharedClients(const std::string& answer, std::vector<std::string>& sharedClients);

} // namespace Velmora::Net::VmQuorvane::Client

#endif
