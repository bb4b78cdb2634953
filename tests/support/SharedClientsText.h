#ifndef VMQRV_TESTS_SUPPORT_SHAREDCLIENTSTEXT_H
#define VMQRV_TESTS_SUPPORT_SHAREDCLIENTSTEXT_H

#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// The shared-clients answer as the service writes it, spelled out independently of the writers
// under test: a line feed, the document element with the vocabulary under the prefix "ns0", one
// sharedClients child per ID. The IDs are written as given (escape them beforehand).
inline std::string sharedClientsDocument(const std::vector<std::string>& escapedIds) {
    std::string document = "\n<ns0:SharedClientIDs "
                           "xmlns:ns0=\"http://velmora.example/Schemas/VmQuorvane/_2009_06/base\">";
    for (const std::string& id : escapedIds) {
        document += "<ns0:sharedClients>" + id + "</ns0:sharedClients>";
    }
    return document + "</ns0:SharedClientIDs>";
}

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
