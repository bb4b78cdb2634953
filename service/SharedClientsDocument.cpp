#include "service/SharedClientsDocument.h"

#include <string_view>

namespace Velmora::Net::VmQuorvane::Service {

namespace {

constexpr std::string_view documentStart =
    "\n<ns0:SharedClientIDs "
    "xmlns:ns0=\"http://velmora.example/Schemas/VmQuorvane/_2009_06/base\">";
constexpr std::string_view documentEnd = "</ns0:SharedClientIDs>";
constexpr std::string_view idStart = "<ns0:sharedClients>";
constexpr std::string_view idEnd = "</ns0:sharedClients>";

// The same eight replacements as the client library's XML escaping.
void appendEscaped(std::string& out, const std::string& text) {
    for (const char c : text) {
        switch (c) {
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '%':
            out += "&#x25;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::string writeSharedClientsDocument(const std::vector<std::string>& clientIds,
                                       const std::string* except) {
    std::string out(documentStart);
    for (const std::string& id : clientIds) {
        if (except != nullptr && id == *except) {
            continue;
        }
        out += idStart;
        appendEscaped(out, id);
        out += idEnd;
    }
    out += documentEnd;
    return out;
}

} // namespace Velmora::Net::VmQuorvane::Service
