/*
 * Parses the answer into a node tree, fills a schema object from its root and hands that object's
 * client IDs to the caller's list.
 */
#include "client/SharedClientsAnswer.h"

#include <vmqrv/SharedClientIDs.h>

#include "xml/SAXToNodeParser.h"

namespace Velmora::Net::VmQuorvane::Client {

void readSharedClients(const std::string& answer, std::vector<std::string>& sharedClients) {
    Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs ids;
    Util::SAXToNodeParser parser;
    const Util::XMLNode* root = parser.parseString(answer);
    ids.parse(*root);
    ids.getSharedClients(sharedClients);
}

} // namespace Velmora::Net::VmQuorvane::Client
