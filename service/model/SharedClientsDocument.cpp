#include "service/model/SharedClientsDocument.h"

#include <algorithm>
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

// An ID holds none of the bytes the escaping replaces: it goes in as it is.
bool plain(std::string_view id) {
    return std::none_of(id.begin(), id.end(), [](char c) {
        return c == '\t' || c == '\n' || c == '"' || c == '%' || c == '&' || c == '\'' ||
               c == '<' || c == '>';
    });
}

} // namespace

// Written into one buffer of the size the plain IDs need: an answer of a few IDs costs one
// allocation.
std::string writeSharedClientsDocument(const std::vector<std::string>& clientIds,
                                       const std::string* except) {
    std::size_t size = documentStart.size() + std::string_view(Markup::baseVocabularyUri).size() +
                       documentStartEnd.size() + documentEnd.size();
    for (const std::string& id : clientIds) {
        size += idStart.size() + id.size() + idEnd.size();
    }
    std::string out;
    out.reserve(size);
    out += documentStart;
    out += Markup::baseVocabularyUri;
    out += documentStartEnd;
    for (const std::string& id : clientIds) {
        if (except != nullptr && id == *except) {
            continue;
        }
        out += idStart;
        if (plain(id)) {
            out += id;
        } else {
            out += Markup::escapeXml(id);
        }
        out += idEnd;
    }
    out += documentEnd;
    return out;
}

} // namespace Velmora::Net::VmQuorvane::Service
