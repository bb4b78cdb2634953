// IDs written by SharedClientIDs::outputXML and read back through the real SAX reader.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/SharedClientIDs.h>
#include <vmqrv/XmlStream.h>

#include "xml/SAXToNodeParser.h"
#include "xml/XMLNode.h"

namespace {

using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XMLNode;
using Velmora::Net::VmQuorvane::Util::XmlStream;
using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;
using Ids = std::vector<std::string>;

// A carriage return is left out: it is written unescaped, and every XML reader turns it into a
// line feed.
const Ids awkwardIds = {
    "plain",
    "tab\there",
    "line\nfeed\n",
    "100% sure",
    "it's",
    "R&D",
    "&amp; already",
    "\"quoted\" <tag> a > b",
    "  blanks kept  ",
    "",
    "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x80",
    "%&'\t\n<>\"",
};

// Writes @p written as the document element @p elementName and parses the text.
XMLNode* writeAndParse(const SharedClientIDs& written, const std::string& elementName,
                       SAXToNodeParser& parser) {
    XmlStream stream;
    written.outputXML(stream, elementName);
    return parser.parseString(stream.str());
}

Ids idsIn(const XMLNode& root) {
    SharedClientIDs read;
    read.parse(root);
    Ids ids;
    read.getSharedClients(ids);
    return ids;
}

TEST(SharedClientIDsRoundTrip, AwkwardIdsComeBackUnchanged) {
    SharedClientIDs written;
    written.setSharedClients(awkwardIds);
    SAXToNodeParser parser;
    const XMLNode* root = writeAndParse(written, "SharedClientIDs", parser);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(idsIn(*root), awkwardIds);
    EXPECT_EQ(root->getLocalName(), "SharedClientIDs");
    EXPECT_EQ(root->getNamespaceUri(), SharedClientIDs::NAMESPACE_URI);
    ASSERT_EQ(root->getChildren().size(), awkwardIds.size());
    for (const XMLNode* child : root->getChildren()) {
        EXPECT_EQ(child->getNamespaceUri(), SharedClientIDs::NAMESPACE_URI);
    }
}

TEST(SharedClientIDsRoundTrip, EveryIdAloneAndAnEmptyList) {
    SAXToNodeParser parser;
    for (const std::string& id : awkwardIds) {
        SharedClientIDs written;
        written.addSharedClientID(id);
        EXPECT_EQ(idsIn(*writeAndParse(written, "Doc", parser)), Ids{id});
    }
    EXPECT_EQ(idsIn(*writeAndParse(SharedClientIDs(), "Doc", parser)), Ids{});
}

} // namespace
