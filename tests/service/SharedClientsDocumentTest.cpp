#include "service/SharedClientsDocument.h"

#include <gtest/gtest.h>

namespace Velmora::Net::VmQuorvane::Service {
namespace {

const std::string start = "\n<ns0:SharedClientIDs "
                          "xmlns:ns0=\"http://velmora.example/Schemas/VmQuorvane/_2009_06/base\">";

TEST(SharedClientsDocumentTest, EmptyListIsStartAndEndTag) {
    EXPECT_EQ(writeSharedClientsDocument({}), start + "</ns0:SharedClientIDs>");
}

TEST(SharedClientsDocumentTest, OneChildPerIdInOrderEscaped) {
    EXPECT_EQ(writeSharedClientsDocument({"c1", "a&b", ""}),
              start + "<ns0:sharedClients>c1</ns0:sharedClients>"
                      "<ns0:sharedClients>a&amp;b</ns0:sharedClients>"
                      "<ns0:sharedClients></ns0:sharedClients></ns0:SharedClientIDs>");
}

TEST(SharedClientsDocumentTest, EscapesTheEightBytesOnly) {
    EXPECT_EQ(writeSharedClientsDocument({"\t\n\"%&'<>\r\xC3\xBC"}),
              start + "<ns0:sharedClients>&#9;&#10;&quot;&#x25;&amp;&apos;&lt;&gt;\r\xC3\xBC"
                      "</ns0:sharedClients></ns0:SharedClientIDs>");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Service
