// The service's shared-clients document against the client library: it equals what
// SharedClientIDs::outputXML writes for the same IDs, byte for byte, and every such document that
// the service can send parses within the reader's limits.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/SharedClientIDs.h>
#include <vmqrv/XmlStream.h>

#include "service/model/Limits.h"
#include "service/model/SharedClientsDocument.h"
#include "wire/BufferLimits.h"
#include "xml/SAXToNodeParser.h"

namespace {

using Velmora::Net::VmQuorvane::Service::Limits;
using Velmora::Net::VmQuorvane::Service::writeSharedClientsDocument;
using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XmlStream;
using Velmora::Net::VmQuorvane::Wire::maxAnswerBytes;
using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;
using Ids = std::vector<std::string>;

// The document as the client library writes it.
std::string writtenByTheClient(const Ids& ids) {
    SharedClientIDs object;
    object.setSharedClients(ids);
    std::set<std::string> namespaces;
    object.getNamespaces(namespaces);
    XmlStream stream;
    stream.addNamespaces(namespaces);
    object.outputXML(stream, "SharedClientIDs");
    return stream.str();
}

TEST(ServiceDocument, EqualsTheClientsOwnWriting) {
    std::string everyByte;
    for (int byte = 1; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
    }
    const std::vector<Ids> lists{
        {},
        {""},
        {"c1"},
        {"c1", "c2", "c1"},
        {"a&b", "<x y='z'>", "\"quoted\"", "50%", "tab\there", "line\nfeed", "cr\rpasses"},
        {"\xC3\xA9t\xC3\xA9", "\xF0\x9D\x84\x9E", everyByte},
        {std::string(1000, '&'), std::string(1000, 'x') + "<"},
    };
    for (const Ids& ids : lists) {
        EXPECT_EQ(writeSharedClientsDocument(ids), writtenByTheClient(ids)) << ids.size() << " IDs";
    }
}

// @p text with the vocabulary declared as the default namespace instead of under "ns0".
std::string withDefaultNamespace(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, 4, "ns0:") == 0) {
            at += 4;
        } else if (text.compare(at, 10, "xmlns:ns0=") == 0) {
            result += "xmlns=";
            at += 10;
        } else {
            result += text[at++];
        }
    }
    return result;
}

// One form of a document the service can send.
struct BoundaryCase {
    const char* name;
    bool defaultNamespace; // the vocabulary as default namespace rather than under "ns0"
    std::size_t count;
    std::string id;
};

class ServiceDocumentParses : public testing::TestWithParam<BoundaryCase> {};

// The longest ID the service can hold: one that fills a whole header block.
const std::size_t longestId = Limits{}.maxHeaderBytes;

TEST_P(ServiceDocumentParses, WithinTheReadersLimits) {
    const BoundaryCase& c = GetParam();
    std::string text = writeSharedClientsDocument(Ids(c.count, c.id));
    ASSERT_LE(text.size(), maxAnswerBytes);
    if (c.defaultNamespace) {
        text = withDefaultNamespace(text);
    }
    SAXToNodeParser parser;
    const auto* root = parser.parseString(text);
    ASSERT_NE(root, nullptr);
    SharedClientIDs read;
    read.parse(*root);
    Ids ids;
    read.getSharedClients(ids);
    ASSERT_EQ(ids.size(), c.count);
    EXPECT_EQ(ids.front(), c.id);
    EXPECT_EQ(ids.back(), c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServiceDocumentParses,
    testing::Values(BoundaryCase{"ManyEmptyIdsPrefixed", false, 100000, ""},
                    BoundaryCase{"ManyEmptyIdsDefault", true, 100000, ""},
                    BoundaryCase{"ManyEscapedIdsDefault", true, 100000, "<"},
                    BoundaryCase{"LongestIdsPrefixed", false, 3, std::string(longestId, 'i')},
                    BoundaryCase{"LongestIdsDefault", true, 3, std::string(longestId, 'i')},
                    BoundaryCase{"LongestEscapedIdsDefault", true, 3, std::string(longestId, '&')}),
    [](const testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

} // namespace
