/*
 * Checks the node tree that the parser builds from text and files, and the DomException messages
 * it gives for input it cannot read. The fixture supplies a new parser to each test that uses it,
 * and calls within one test share it, so some tests also show that it works again after a failure.
 * The checks start at the root that parseString or parseFile returns and go down through
 * getChildren; failureOf hands back the message of a failed parseString. Two tests call the
 * handler operations directly.
 */
#include "xml/SAXToNodeParser.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include <vmqrv/DomException.h>

#include "tests/support/TempDir.h"
#include "tests/xml/ParserTest.h"

namespace {

using Velmora::Net::VmQuorvane::Util::DomException;
using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XMLNode;

constexpr char baseUri[] = "http://velmora.example/Schemas/VmQuorvane/_2009_06/base";

using SAXToNodeParserTest = Velmora::Net::VmQuorvane::Util::ParserTest;

using Velmora::Net::VmQuorvane::Testing::TempDir;

TEST_F(SAXToNodeParserTest, DefaultNamespaceDocumentWithTwoChildren) {
    XMLNode* root = parser_.parseString(std::string("<?xml version=\"1.0\"?>\n<SharedClientIDs "
                                                    "xmlns=\"") +
                                        baseUri +
                                        "\">\n"
                                        "  <sharedClients>client-1</sharedClients>\n"
                                        "  <sharedClients>client-2</sharedClients>\n"
                                        "</SharedClientIDs>\n");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getLocalName(), "SharedClientIDs");
    EXPECT_EQ(root->getNamespaceUri(), baseUri);
    EXPECT_EQ(root->getParent(), nullptr);
    // Line breaks and indentation around the children count as text of the root: a break with two
    // blanks before the first child, the same between the two, and a bare break after the second.
    EXPECT_EQ(root->getText(), "\n  \n  \n");
    EXPECT_FALSE(root->hasAttribute("xmlns"));
    ASSERT_EQ(root->getChildren().size(), 2u);
    const std::vector<std::string> ids{"client-1", "client-2"};
    for (std::size_t index = 0; index < ids.size(); ++index) {
        const XMLNode* child = root->getChildren()[index];
        EXPECT_EQ(child->getLocalName(), "sharedClients");
        EXPECT_EQ(child->getNamespaceUri(), baseUri);
        EXPECT_EQ(child->getText(), ids[index]);
        EXPECT_EQ(child->getParent(), root);
    }
}

TEST_F(SAXToNodeParserTest, PrefixedNamesAndAttributes) {
    XMLNode* root = parser_.parseString(
        "<ns0:Doc xmlns:ns0=\"urn:a\" xmlns:p=\"urn:p\" xmlns=\"urn:default\" plain=\"1\">"
        "<ns0:child p:x=\"first\" x=\"second\" p:y=\"z\" xml:lang=\"en\"/>"
        "<free xmlns=\"\"/>"
        "</ns0:Doc>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getLocalName(), "Doc");
    EXPECT_EQ(root->getNamespaceUri(), "urn:a");
    EXPECT_EQ(root->getAttribute("plain"), "1");
    for (const char* declaration : {"xmlns", "ns0", "p", "xmlns:ns0", "xmlns:p"}) {
        EXPECT_FALSE(root->hasAttribute(declaration)) << declaration;
    }
    ASSERT_EQ(root->getChildren().size(), 2u);
    const XMLNode* child = root->getChildren()[0];
    EXPECT_EQ(child->getLocalName(), "child");
    EXPECT_EQ(child->getNamespaceUri(), "urn:a");
    // Attributes are kept by local name; of two with the same local name the later one wins.
    EXPECT_EQ(child->getAttribute("x"), "second");
    EXPECT_EQ(child->getAttribute("y"), "z");
    EXPECT_EQ(child->getAttribute("lang"), "en");
    EXPECT_FALSE(child->hasAttribute("p:y"));
    const XMLNode* free = root->getChildren()[1];
    EXPECT_EQ(free->getLocalName(), "free");
    EXPECT_EQ(free->getNamespaceUri(), "");
}

TEST_F(SAXToNodeParserTest, ReferencesAreResolvedInValuesAndText) {
    // The reference &#38; in the entity literal is resolved when the entity is declared, which
    // leaves W&#38;X as its replacement text; using &who; resolves that once more to W&X. A bare
    // ampersand left by the first step would start a new reference and make the text malformed.
    XMLNode* root =
        parser_.parseString("<!DOCTYPE a [<!ENTITY who \"W&#38;#38;X\">]>"
                            "<a amp=\"x&amp;y\" num=\"x&#38;y\" hex=\"&#x41;\" ent=\"&who;\">"
                            "&lt;&#x10400;&who;&gt;</a>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getAttribute("amp"), "x&y");
    EXPECT_EQ(root->getAttribute("num"), "x&y");
    EXPECT_EQ(root->getAttribute("hex"), "A");
    EXPECT_EQ(root->getAttribute("ent"), "W&X");
    // &#x10400; lies beyond the 16-bit range, so in UTF-16 it is the pair D801 DC00; both units
    // have to be converted together to give the four UTF-8 bytes F0 90 90 80.
    EXPECT_EQ(root->getText(), "<\xF0\x90\x90\x80W&X>");
}

// The local code page form of UTF-8 text, as XMLString::transcode gives it.
std::string localForm(const std::string& utf8) {
    // The text goes from UTF-8 to the library's UTF-16 units and from there to the local code
    // page. units owns its buffer, so it has to live until transcode has read it.
    const xercesc::TranscodeFromStr units(reinterpret_cast<const XMLByte*>(utf8.data()),
                                          utf8.size(), "UTF-8");
    char* local = xercesc::XMLString::transcode(units.str());
    // transcode returns a buffer that the caller owns, so the text is copied before release frees
    // it.
    std::string result = local;
    xercesc::XMLString::release(&local);
    return result;
}

// ASCII strings take a shortcut past the transcoder; every string, with or without characters
// beyond ASCII, must come out exactly as the transcoder writes it.
TEST_F(SAXToNodeParserTest, NamesValuesAndTextComeOutAsTheTranscoderWritesThem) {
    struct Case {
        std::string name;  // element and attribute local name
        std::string value; // namespace URI tail, attribute value and text, as written
        std::string read;  // the value once its references are resolved
    };
    // value and read differ only in the controls row: a literal tab or carriage return in an
    // attribute would be normalised to a blank, so both are written as references. In the last row
    // only the final character is beyond ASCII, so a scan that stopped early would miss it.
    const std::vector<Case> cases = {
        {"plain", "ascii only 0123 ~!", "ascii only 0123 ~!"},
        {"caf\xC3\xA9", "caf\xC3\xA9 au lait", "caf\xC3\xA9 au lait"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"astral", "smile \xF0\x9F\x98\x80 end", "smile \xF0\x9F\x98\x80 end"},
        {"controls", "tab&#9;cr&#13;del\x7F", "tab\tcr\rdel\x7F"},
        {"last", "ascii then \xC3\xBF", "ascii then \xC3\xBF"},
    };
    for (const Case& c : cases) {
        XMLNode* root =
            parser_.parseString("<n:" + c.name + " xmlns:n=\"urn:" + c.value + "\" " + c.name +
                                "=\"" + c.value + "\">" + c.value + "</n:" + c.name + ">");
        ASSERT_NE(root, nullptr) << c.name;
        EXPECT_EQ(root->getLocalName(), localForm(c.name));
        EXPECT_EQ(root->getNamespaceUri(), localForm("urn:" + c.read));
        EXPECT_EQ(root->getAttribute(localForm(c.name)), localForm(c.read));
        EXPECT_EQ(root->getText(), localForm(c.read));
    }
}

// A child holds its parent's namespace string only when the two URIs are the same text; URIs
// that differ in one character, in length or beyond ASCII get their own string.
TEST_F(SAXToNodeParserTest, ChildSharesTheNamespaceOnlyOfTheSameUri) {
    struct Case {
        std::string parent; // as written in the document
        std::string child;
        std::string childRead; // the child's URI once read
        bool shared;
    };
    // The rows that pair cafe with its accented form have equally many characters and differ only
    // in the last, so comparing lengths is not enough. The last row is shared because the
    // comparison is made after references are resolved: &#x41; and A are then the same.
    const std::vector<Case> cases = {
        {"urn:same", "urn:same", "urn:same", true},
        {"urn:caf\xC3\xA9", "urn:caf\xC3\xA9", "urn:caf\xC3\xA9", true},
        {"urn:abc", "urn:abd", "urn:abd", false},
        {"urn:abc", "urn:ab", "urn:ab", false},
        {"urn:ab", "urn:abc", "urn:abc", false},
        {"urn:caf\xC3\xA9", "urn:cafe", "urn:cafe", false},
        {"urn:cafe", "urn:caf\xC3\xA9", "urn:caf\xC3\xA9", false},
        {"urn:x", "", "", false},
        {"urn:&#x41;", "urn:A", "urn:A", true},
    };
    for (const Case& c : cases) {
        XMLNode* root =
            parser_.parseString("<p xmlns=\"" + c.parent + "\"><c xmlns=\"" + c.child + "\"/></p>");
        ASSERT_NE(root, nullptr) << c.child;
        ASSERT_EQ(root->getChildren().size(), 1u);
        const XMLNode* child = root->getChildren()[0];
        EXPECT_EQ(child->getNamespaceUri(), localForm(c.childRead)) << c.child;
        // Equal text is not enough here: the addresses of the returned references tell whether
        // both nodes use one string object.
        EXPECT_EQ(&child->getNamespaceUri() == &root->getNamespaceUri(), c.shared) << c.child;
    }
}

TEST_F(SAXToNodeParserTest, TextAroundCdataEntitiesAndChildrenIsJoinedPerElement) {
    XMLNode* root = parser_.parseString("<!DOCTYPE a [<!ENTITY e \"mid\">]>"
                                        "<a>one<![CDATA[<two>]]>three&e;four"
                                        "<b>inner<!-- comment -->text<c/>tail</b>"
                                        "after<?pi data?>end</a>");
    ASSERT_NE(root, nullptr);
    // The root collects one, the CDATA content, three, the entity's mid, four, after and end in
    // document order; the text inside b stays with b, and comments and processing instructions add
    // nothing.
    EXPECT_EQ(root->getText(), "one<two>threemidfourafterend");
    ASSERT_EQ(root->getChildren().size(), 1u);
    const XMLNode* b = root->getChildren()[0];
    EXPECT_EQ(b->getText(), "innertexttail");
    ASSERT_EQ(b->getChildren().size(), 1u);
    EXPECT_EQ(b->getChildren()[0]->getText(), "");
}

TEST_F(SAXToNodeParserTest, FatalErrorReportNamesBufferLineAndColumn) {
    const std::string message = failureOf("<a>\n  <b>\n    <c></a>");
    // The line is fixed at 3, where the end tag of a meets the still open c, while the column is
    // left open. regex_match covers the whole message, so nothing may follow the final line break.
    const std::regex layout("Fatal Error: parsing: From-String: line 3, char ([0-9]+)\n"
                            "Message: [^\n]+\n");
    EXPECT_TRUE(std::regex_match(message, layout)) << message;
}

TEST_F(SAXToNodeParserTest, MalformedTextsThrowDomException) {
    // Each text ends in a fatal error of the reader.
    const std::vector<std::string> texts{
        "",
        "no markup",
        "<a>",
        "<a></b>",
        "<a/><b/>",
        "<a x=\"1\" x=\"2\"/>",
        "<p:a/>",
        "<a>&undeclared;</a>",
        "<a>\xC3</a>",
        "<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><a/>",
    };
    // One parser takes the texts in turn, so each failure must also leave it fit for the next.
    for (const std::string& text : texts) {
        const std::string message = failureOf(text);
        // rfind with position 0 looks at the start only, which makes this a test of the prefix;
        // the line number and what follows it may vary.
        EXPECT_EQ(message.rfind("Fatal Error: parsing: From-String: line ", 0), 0u)
            << text << " -> " << message;
    }
}

TEST_F(SAXToNodeParserTest, TextEndsAtTheFirstZeroByte) {
    // The length is given because a string built from the bare literal would end at the zero byte:
    // 11 bytes of the first element, the zero and 12 bytes of the second make 24. Were the rest
    // read, a second root element would make the parse fail.
    XMLNode* root = parser_.parseString(std::string("<a>kept</a>\0<b>never</b>", 24));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getLocalName(), "a");
    EXPECT_EQ(root->getText(), "kept");

    // Here the zero comes before the end tag, so the reader sees an element a that is never
    // closed: 6 bytes, the zero and 4 more make 11.
    const std::string message = failureOf(std::string("<a>cut\0</a>", 11));
    EXPECT_EQ(message.rfind("Fatal Error: parsing: From-String: ", 0), 0u) << message;
}

TEST_F(SAXToNodeParserTest, SecondParseReplacesTheTree) {
    XMLNode* first = parser_.parseString("<first><x/></first>");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getLocalName(), "first");

    // This parse breaks off with two elements open. Were they still open afterwards, second would
    // be attached below them instead of becoming the root.
    failureOf("<broken><x>");
    XMLNode* second = parser_.parseString("<second>text</second>");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getLocalName(), "second");
    EXPECT_EQ(second->getText(), "text");
    EXPECT_TRUE(second->getChildren().empty());
}

TEST_F(SAXToNodeParserTest, ParseFileReadsTheFileAndNamesItInReports) {
    TempDir folder;
    const std::string good = folder.write("good.xml", "<doc><item>1</item></doc>");
    XMLNode* root = parser_.parseFile(good);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getLocalName(), "doc");
    ASSERT_EQ(root->getChildren().size(), 1u);
    EXPECT_EQ(root->getChildren()[0]->getText(), "1");

    const std::string bad = folder.write("bad.xml", "<doc>\n<item>");
    try {
        parser_.parseFile(bad);
        ADD_FAILURE() << "no DomException";
    } catch (const DomException& failure) {
        EXPECT_EQ(failure.getMessage().rfind("Fatal Error: parsing: " + bad + ": line 2, char ", 0),
                  0u)
            << failure.getMessage();
    }
}

TEST_F(SAXToNodeParserTest, MissingDocumentIsReportedByName) {
    const std::string missing = "/nonexistent-folder/answer.xml";
    try {
        parser_.parseFile(missing);
        ADD_FAILURE() << "no DomException";
    } catch (const DomException& failure) {
        EXPECT_EQ(failure.getMessage(), "XML Document '" + missing + "' does not exist.\n");
    }
}

// Names that are no URL the reader can open (a Windows path after "file://", a foreign host, bad
// escapes or brackets, no path): each ends in the DomException of a missing document, never in an
// exception of the XML library, on every system.
TEST_F(SAXToNodeParserTest, MalformedUrlsAreMissingDocuments) {
    // The file is really there, so on Windows the report for the backslashed name comes from the
    // form of the URL and not from an absent file.
    const TempDir folder;
    folder.write("x.xml", "<r/>");
    // On Windows the name of that file after "file://", the drive letter where a host belongs.
    const std::string backslashed = folder.path() + "\\x.xml";
    for (const std::string& url : std::vector<std::string>{
             "file://C:\\vmqrv\\answer.xml", "file://C:\\", "file://C:", "file://" + backslashed,
             "file://\\\\server\\share\\x.xml", "file://elsewhere.example/answer.xml",
             "file://user@host/x.xml", "file://host:99999/x.xml", "file://[::1/answer.xml",
             "file:///%zz/answer.xml", "file://%", "file:", "file://", "urn:x",
             "file://C:\\" + std::string(5000, 'a')}) {
        try {
            parser_.parseFile(url);
            ADD_FAILURE() << "no DomException for " << url;
        } catch (const DomException& failure) {
            EXPECT_EQ(failure.getMessage(), "XML Document '" + url + "' does not exist.\n");
        } catch (...) {
            // Recording the failure here lets the loop go on to the remaining URLs; an exception
            // that left the test body would end it at the first.
            ADD_FAILURE() << "an exception other than DomException for " << url;
        }
    }
}

TEST_F(SAXToNodeParserTest, SubstituteCharacterInReportsIsShownAsQuestionMark) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows file names cannot hold control characters such as U+001A";
#endif
    TempDir folder;
    // The escape \x1A ends at the n, which is no hexadecimal digit; a name going on with a letter
    // from a to f would be drawn into the escape.
    const std::string file = folder.write("odd\x1Aname.xml", "<doc>");
    std::string shown = file;
    shown[shown.find('\x1A')] = '?';
    try {
        parser_.parseFile(file);
        ADD_FAILURE() << "no DomException";
    } catch (const DomException& failure) {
        EXPECT_EQ(
            failure.getMessage().rfind("Fatal Error: parsing: " + shown + ": line 1, char ", 0), 0u)
            << failure.getMessage();
        EXPECT_EQ(failure.getMessage().find('\x1A'), std::string::npos);
    }
}

// The reader reports no plain errors while validation and schemas are off, so the error handler
// operations are driven directly.
TEST_F(SAXToNodeParserTest, ErrorThrowsItsReportAndWarningIsIgnored) {
    const xercesc::SAXParseException exception(u"bad \x1A thing", u"", u"From-String", 7, 42);
    EXPECT_NO_THROW(parser_.warning(exception));
    try {
        parser_.error(exception);
        ADD_FAILURE() << "no DomException";
    } catch (const DomException& failure) {
        EXPECT_EQ(failure.getMessage(),
                  "Error: parsing: From-String: line 7, char 42\nMessage: bad ? thing\n");
    }

    // A parse from text comes first, and the report then names From String with a blank, where the
    // reader's own reports have From-String. The exception ends in the wording of a missing
    // document, and neither its message nor its position is kept.
    parser_.parseString("<a/>");
    const xercesc::SAXParseException noSource(u"lost", u"", u"", 1, 1);
    try {
        parser_.error(noSource);
        ADD_FAILURE() << "no DomException";
    } catch (const DomException& failure) {
        EXPECT_EQ(failure.getMessage(), "XML Document 'From String' does not exist.\n");
    }
}

TEST_F(SAXToNodeParserTest, EndTagOutsideAnyElementIsReportedOnStandardError) {
    testing::internal::CaptureStderr();
    // Nothing has been parsed yet, so there is no element to close; the call has to return with a
    // line on standard error instead of throwing.
    parser_.endElement(u"", u"stray", u"stray");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "End element called when not inside one!\n");

    XMLNode* root = parser_.parseString("<a>text</a>");
    ASSERT_NE(root, nullptr);
    // gtest allows one capture of standard error at a time, so the second starts after the first
    // has been fetched. It also starts after the parse, which leaves only the output of endElement
    // in it.
    testing::internal::CaptureStderr();
    parser_.endElement(u"", u"a", u"a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "End element called when not inside one!\n");
    EXPECT_EQ(root->getText(), "text");
}

TEST(DomExceptionTest, CarriesAndReplacesItsMessage) {
    EXPECT_EQ(DomException().getMessage(), "");
    DomException original("first");
    DomException copy(original);
    original.setMessage("second");
    EXPECT_EQ(original.getMessage(), "second");
    // The copy holds its own message: it was made while original still said first, and setMessage
    // on original must not reach it.
    EXPECT_EQ(copy.getMessage(), "first");
    copy = original;
    EXPECT_EQ(copy.getMessage(), "second");
}

} // namespace
