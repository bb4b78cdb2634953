#include "service/model/SharedClientsDocument.h"

#include <gtest/gtest.h>

#include "tests/support/SharedClientsText.h"

namespace Velmora::Net::VmQuorvane::Service {
namespace {

using Testing::sharedClientsDocument;

TEST(SharedClientsDocumentTest, EmptyListIsStartAndEndTag) {
    EXPECT_EQ(writeSharedClientsDocument({}), sharedClientsDocument({}));
}

TEST(SharedClientsDocumentTest, OneChildPerIdInOrderEscaped) {
    EXPECT_EQ(writeSharedClientsDocument({"c1", "a&b", ""}),
              sharedClientsDocument({"c1", "a&amp;b", ""}));
}

TEST(SharedClientsDocumentTest, EscapesTheEightBytesOnly) {
    EXPECT_EQ(writeSharedClientsDocument({"\t\n\"%&'<>\r\xC3\xBC"}),
              sharedClientsDocument({"&#9;&#10;&quot;&#x25;&amp;&apos;&lt;&gt;\r\xC3\xBC"}));
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Service
