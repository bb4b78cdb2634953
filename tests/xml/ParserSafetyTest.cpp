// Hostile answers: external resources, entity expansion bombs, amplification, deep nesting and
// text split between the halves of a surrogate pair.

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include <vmqrv/DomException.h>

#include "tests/support/TempDir.h"
#include "tests/xml/ParserTest.h"
#include "xml/SAXToNodeParser.h"

namespace {

// The file URL of a local folder: file:///C:/... on Windows, file:///tmp/... elsewhere.
std::string fileUrlOf(const std::string& folder) {
    const std::string path = std::filesystem::path(folder).generic_string();
    return (path.front() == '/' ? "file://" : "file:///") + path;
}

using Velmora::Net::VmQuorvane::Util::DomException;
using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XMLNode;

std::string repeated(const std::string& piece, std::size_t count) {
    std::string result;
    result.reserve(piece.size() * count);
    for (std::size_t index = 0; index < count; ++index) {
        result += piece;
    }
    return result;
}

using ParserSafetyTest = Velmora::Net::VmQuorvane::Util::ParserTest;

// Files that a hostile answer names: if the reader opened them, their content would show.
class ExternalFiles : public ParserSafetyTest {
protected:
    void SetUp() override {
        folder_.write("ext.dtd", "<!ATTLIST r fromDtd CDATA \"loaded\">\n"
                                 "<!ENTITY dtdEntity \"loaded\">\n");
        folder_.write("secret.txt", "loaded");
    }
    std::string url(const char* name) const { return fileUrlOf(folder_.path()) + "/" + name; }

    Velmora::Net::VmQuorvane::Testing::TempDir folder_;
};

TEST_F(ExternalFiles, ExternalDtdIsIgnored) {
    XMLNode* root =
        parser_.parseString("<!DOCTYPE r SYSTEM \"" + url("ext.dtd") + "\"><r>plain</r>");
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(root->hasAttribute("fromDtd"));
    EXPECT_EQ(root->getText(), "plain");
}

TEST_F(ExternalFiles, ExternalEntitiesAreNotOpened) {
    const std::string general =
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url("secret.txt") + "\">]><r>[&e;]</r>";
    const std::string parameter = "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url("ext.dtd") +
                                  "\"> %p;]><r fromDtd=\"own\">[&dtdEntity;]</r>";
    for (const std::string& text : {general, parameter}) {
        const std::string message = failureOf(text);
        EXPECT_NE(message.find("unable to open external entity"), std::string::npos) << message;
        EXPECT_EQ(message.find("loaded"), std::string::npos) << message;
    }
}

TEST_F(ParserSafetyTest, EntityExpansionBombEndsEarly) {
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE bomb [\n<!ENTITY e0 \"lol\">\n";
    for (int level = 1; level <= 9; ++level) {
        text += "<!ENTITY e" + std::to_string(level) + " \"" +
                repeated("&e" + std::to_string(level - 1) + ";", 10) + "\">\n";
    }
    text += "]>\n";
    for (const std::string& body :
         {std::string("<bomb>&e9;</bomb>"), std::string("<bomb value=\"&e9;\"/>")}) {
        const std::string message = failureOf(text + body);
        EXPECT_EQ(message.rfind("Fatal Error: parsing: From-String: line ", 0), 0u) << message;
        EXPECT_NE(message.find("'" + std::to_string(SAXToNodeParser::maxEntityExpansions) + "'"),
                  std::string::npos)
            << message;
    }
}

TEST_F(ParserSafetyTest, ExpansionsUpToTheLimitAreAccepted) {
    const std::size_t count = SAXToNodeParser::maxEntityExpansions;
    XMLNode* root = parser_.parseString("<!DOCTYPE r [<!ENTITY e \"x\">]><r>" +
                                        repeated("&e;", count) + "</r>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getText(), std::string(count, 'x'));
}

TEST_F(ParserSafetyTest, ContentAmplificationIsBounded) {
    // Few expansions, each delivering a large entity: text, attribute values, and a default
    // attribute that the DTD puts on every element.
    const std::string big(20000, 'x');
    const std::string refs = repeated("&big;", 90);
    const std::vector<std::string> texts{
        "<!DOCTYPE r [<!ENTITY big \"" + big + "\">]><r>" + refs + "</r>",
        "<!DOCTYPE r [<!ENTITY big \"" + big + "\">]><r a=\"" + refs + "\"/>",
        "<!DOCTYPE r [<!ATTLIST e d CDATA \"" + big + "\">]><r>" + repeated("<e/>", 2000) + "</r>",
        "<!DOCTYPE r [<!ENTITY many \"" + repeated("<e/>", 2000) + "\">]><r>" +
            repeated("&many;", 90) + "</r>",
        // A namespace that the DTD declares on every child, none inheriting it from its parent.
        "<!DOCTYPE r [<!ATTLIST e xmlns CDATA \"urn:" + big + "\">]><r>" + repeated("<e/>", 2000) +
            "</r>",
    };
    for (const std::string& text : texts) {
        const std::string message = failureOf(text);
        EXPECT_EQ(message, "XML Document 'From String' expands to more content than its length "
                           "allows (16 units per byte plus 65536).\n");
    }
}

// A long default namespace inherited by many empty children is held once, shared by every element,
// and charged once.
TEST_F(ParserSafetyTest, InheritedNamespaceIsChargedAndHeldOnce) {
    const std::string uri(1000, 'u');
    const std::string text = "<doc xmlns=\"" + uri + "\">" + repeated("<c/>", 2000) + "</doc>";
    ASSERT_EQ(text.size(), 9020u);
    XMLNode* root = parser_.parseString(text);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->getChildren().size(), 2000u);
    EXPECT_EQ(root->getNamespaceUri(), uri);
    for (const XMLNode* child : root->getChildren()) {
        ASSERT_EQ(&child->getNamespaceUri(), &root->getNamespaceUri());
    }
}

// The budget of a file comes from the bytes read, whether it is named by path or by URL: a plain
// document larger than the allowance parses both ways, an amplifying one is refused both ways.
TEST_F(ParserSafetyTest, FilesHaveTheSameBudgetByPathAndByUrl) {
    Velmora::Net::VmQuorvane::Testing::TempDir folder;
    const std::string plain = "<r>" + std::string(100000, 'x') + "</r>";
    folder.write("plain.xml", plain);
    folder.write("amplifying.xml", "<!DOCTYPE r [<!ENTITY big \"" + std::string(20000, 'x') +
                                       "\">]><r>" + repeated("&big;", 90) + "</r>");
    for (const std::string& base : {folder.path(), fileUrlOf(folder.path())}) {
        const std::string plainName = base + "/plain.xml";
        XMLNode* root = parser_.parseFile(plainName);
        ASSERT_NE(root, nullptr) << plainName;
        EXPECT_EQ(root->getText().size(), 100000u) << plainName;

        const std::string amplifying = base + "/amplifying.xml";
        try {
            parser_.parseFile(amplifying);
            ADD_FAILURE() << "no DomException for " << amplifying;
        } catch (const DomException& failure) {
            EXPECT_EQ(failure.getMessage(),
                      "XML Document '" + amplifying +
                          "' expands to more content than its length allows (16 units per byte "
                          "plus 65536).\n");
        }
    }
}

TEST_F(ParserSafetyTest, LargePlainDocumentsAreNotAmplification) {
    // Without entities or default attributes the content never outgrows the text.
    const std::string text = "<r>" + repeated("<e a=\"v\">id</e>", 200000) + "</r>";
    XMLNode* root = parser_.parseString(text);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getChildren().size(), 200000u);
}

TEST_F(ParserSafetyTest, NestingIsCappedAtTheDocumentedDepth) {
    const std::size_t limit = SAXToNodeParser::maxNestingDepth;
    XMLNode* root = parser_.parseString(repeated("<a>", limit) + repeated("</a>", limit));
    ASSERT_NE(root, nullptr);
    std::size_t depth = 1;
    for (const XMLNode* node = root; !node->getChildren().empty(); node = node->getChildren()[0]) {
        ++depth;
    }
    EXPECT_EQ(depth, limit);

    // A million levels: refused quickly, and the partial tree is released without recursion.
    for (std::size_t levels : {limit + 1, std::size_t(1000000)}) {
        EXPECT_EQ(failureOf(repeated("<a>", levels) + repeated("</a>", levels)),
                  "XML Document 'From String' nests elements deeper than 1000 levels.\n");
    }
}

TEST_F(ParserSafetyTest, CharactersOutsideTheBasicPlaneSurviveChunkBoundaries) {
    // The reader hands long text over in chunks of 2^20 UTF-16 units; after one leading unit, a
    // run of supplementary characters puts that boundary between the two halves of a pair.
    constexpr std::size_t pairs = 600000;
    const std::string text = "x" + repeated("\xF0\x9F\x98\x80", pairs);
    XMLNode* root = parser_.parseString("<r>" + text + "</r>");
    ASSERT_NE(root, nullptr);

    std::u16string whole = u"x";
    for (std::size_t index = 0; index < pairs; ++index) {
        whole += u"\U0001F600";
    }
    char* local = xercesc::XMLString::transcode(whole.c_str());
    const std::string wholeAtOnce(local);
    xercesc::XMLString::release(&local);
    EXPECT_TRUE(root->getText() == wholeAtOnce)
        << "text of " << root->getText().size() << " bytes instead of " << wholeAtOnce.size();
}

} // namespace
