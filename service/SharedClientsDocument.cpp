#include "service/SharedClientsDocument.h"

#include <string_view>

#include "markup/Escape.h"
#include "markup/Vocabulary.h"

namespace Velmora::Net::VmQuorvane::Service {

namespace {

// The client's writer gives the vocabulary's only namespace the prefix "ns0" and declares it on
// the document element.
constexpr std::string_view documentStart = "\n<ns0:SharedClientIDs xmlns:ns0=\"";
constexpr std::string_view documentStartEnd = "\">";
constexpr std::string_view documentEnd = "</ns0:SharedClientIDs>";
constexpr std::string_view idStart = "<ns0:sharedClients>";
constexpr std::string_view idEnd = "</ns0:sharedClients>";

} // namespace

std::string writeSharedClientsDocument(const std::vector<std::string>& clientIds,
                                       const std::string* except) {
    std::string out(documentStart);
    out += Markup::baseVocabularyUri;
    out += documentStartEnd;
    for (const std::string& id : clientIds) {
        if (except != nullptr && id == *except) {
            continue;
        }
        out += idStart;
        out += Markup::escapeXml(id);
        out += idEnd;
    }
    out += documentEnd;
    return out;
}

} // namespace Velmora::Net::VmQuorvane::Service
