/*
 * Pins down the exact text that XmlStream gives for tags, namespace prefixes and escaped
 * characters. Each tag or prefix test makes its own stream, because prefix numbers and the
 * first-element flag are state that earlier calls change. The usual path is addNamespaces, then a
 * start tag that carries the declarations, then tags that only use the prefixes. The tag methods
 * return strings, which reach the stream's text only when inserted.
 */
#include <string>

#include <gtest/gtest.h>

#include <vmqrv/XmlStream.h>

#include "markup/Escape.h"

namespace {

namespace Markup = Velmora::Net::VmQuorvane::Markup;
using Velmora::Net::VmQuorvane::Util::XmlStream;

const std::string uriA = "urn:a";
const std::string uriB = "urn:b";
const std::string uriC = "urn:c";

TEST(XmlStreamTags, FirstTagWithoutNamespacesHasNoDeclarationsAndEndsTheFirstElement) {
    XmlStream stream;
    EXPECT_TRUE(stream.isFirstElement());
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<Doc");
    EXPECT_FALSE(stream.isFirstElement());

    // A URI registered after the first start tag still gives its prefix, but no later tag declares
    // it: declarations go out with the first start tag alone.
    stream.addNamespaces({uriA});
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<ns0:Doc");
}

TEST(XmlStreamTags, FirstTagDeclaresEveryRegisteredNamespaceInUriOrder) {
    XmlStream stream;
    // Within one call the numbers follow the sorted URIs, not the order given: urn:a comes second
    // here and still gets ns0.
    stream.addNamespaces({uriB, uriA});
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<ns0:Doc xmlns:ns0=\"urn:a\" xmlns:ns1=\"urn:b\"");
    EXPECT_EQ(stream.startTag(uriB, "Item"), "\n<ns1:Item");
    EXPECT_EQ(stream.endTag(uriA, "Doc"), "</ns0:Doc>");
    // urn:c was never registered, so the name comes out bare instead of failing.
    EXPECT_EQ(stream.endTag(uriC, "Doc"), "</Doc>");
}

TEST(XmlStreamTags, UrisSortByUnsignedBytesAndShorterPrefixFirst) {
    XmlStream stream;
    // As a signed char the byte 0xC3 would be negative and sort before 'a' (0x61); compared
    // unsigned it is 195 and sorts last, so it gets ns2.
    stream.addNamespaces({"\xC3\xA9", "a", "ab"});
    EXPECT_EQ(stream.getPrefix("a"), "ns0");
    EXPECT_EQ(stream.getPrefix("ab"), "ns1");
    EXPECT_EQ(stream.getPrefix("\xC3\xA9"), "ns2");
    EXPECT_EQ(stream.startTag("a", "D"),
              "\n<ns0:D xmlns:ns0=\"a\" xmlns:ns1=\"ab\" xmlns:ns2=\"\xC3\xA9\"");
}

TEST(XmlStreamTags, QualifiedNamesAreKeptAndUnregisteredUrisGiveBareNames) {
    XmlStream stream;
    stream.addNamespaces({uriA});
    // A colon anywhere in the name marks it as already qualified, even when the colon is the whole
    // name; an empty name has none and still gets the prefix.
    EXPECT_EQ(stream.endTag(uriA, "x:Doc"), "</x:Doc>");
    EXPECT_EQ(stream.endTag(uriA, ":"), "</:>");
    EXPECT_EQ(stream.endTag(uriA, ""), "</ns0:>");
    EXPECT_EQ(stream.endTag("", "Doc"), "</Doc>");
    // endTag neither reads nor ends the first element.
    EXPECT_TRUE(stream.isFirstElement());
    // The declarations depend on the first element and not on the prefix used, so a name with a
    // foreign prefix still carries them.
    EXPECT_EQ(stream.startTag(uriA, "x:Doc"), "\n<x:Doc xmlns:ns0=\"urn:a\"");
    EXPECT_EQ(stream.startTag(uriC, "Doc"), "\n<Doc");
}

TEST(XmlStreamTags, NothingInATagIsEscaped) {
    XmlStream stream;
    // The quote, ampersand and angle brackets must come through unchanged in both the declaration
    // and the names; callers have to pass text that is fit for a tag.
    const std::string uri = "urn:\"&<>";
    stream.addNamespaces({uri});
    EXPECT_EQ(stream.startTag(uri, "a&b"), "\n<ns0:a&b xmlns:ns0=\"urn:\"&<>\"");
    EXPECT_EQ(stream.endTag(uri, "a<b"), "</ns0:a<b>");
}

TEST(XmlStreamTags, EndStartTag) {
    XmlStream stream;
    EXPECT_EQ(stream.endStartTag(true), "/>");
    EXPECT_EQ(stream.endStartTag(false), ">");
}

TEST(XmlStreamTags, TagsReachTheTextThroughOrdinaryInsertion) {
    XmlStream stream;
    stream.addNamespaces({uriA});
    stream << stream.startTag(uriA, "Doc") << stream.endStartTag(false) << 42
           << stream.endTag(uriA, "Doc");
    EXPECT_EQ(stream.str(), "\n<ns0:Doc xmlns:ns0=\"urn:a\">42</ns0:Doc>");
    std::string first;
    // Extraction skips the leading line feed and stops at the space before xmlns, so it yields
    // only the tag's opening.
    stream >> first;
    EXPECT_EQ(first, "<ns0:Doc");
}

TEST(XmlStreamPrefixes, CounterAdvancesOnlyForNewUris) {
    XmlStream stream;
    stream.addNamespaces({uriA, uriB});
    // urn:b keeps ns1 and only urn:c takes a new number, ns2. The third call adds nothing, so
    // urn:d later gets ns3 with no gap.
    stream.addNamespaces({uriB, uriC});
    stream.addNamespaces({uriA});
    EXPECT_EQ(stream.getPrefix(uriA), "ns0");
    EXPECT_EQ(stream.getPrefix(uriB), "ns1");
    EXPECT_EQ(stream.getPrefix(uriC), "ns2");
    stream.addNamespaces({"urn:d"});
    EXPECT_EQ(stream.getPrefix("urn:d"), "ns3");
}

TEST(XmlStreamPrefixes, AskingForAnUnregisteredPrefixRegistersNothing) {
    XmlStream stream;
    EXPECT_EQ(stream.getPrefix(uriB), "");
    stream.addNamespaces({uriA});
    EXPECT_EQ(stream.getPrefix(uriA), "ns0");
    EXPECT_EQ(stream.getPrefix(uriB), "");
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<ns0:Doc xmlns:ns0=\"urn:a\"");
}

TEST(XmlStreamPrefixes, PrefixesPastNineAreDecimalAndDeclaredInUriOrder) {
    XmlStream stream;
    std::string expected = "\n<ns0:Doc";
    // One call per URI, from urn:z down to urn:o, makes the numbers run against the URI order:
    // urn:z is ns0, urn:p is ns10 and urn:o is ns11.
    for (int i = 0; i < 12; ++i) {
        stream.addNamespaces({"urn:" + std::string(1, static_cast<char>('z' - i))});
    }
    EXPECT_EQ(stream.getPrefix("urn:p"), "ns10");
    EXPECT_EQ(stream.getPrefix("urn:o"), "ns11");
    // Declarations follow the URIs, so the expected text starts with ns11 (urn:o) and ends with
    // ns0 (urn:z). Sorting by prefix would give another order.
    for (int i = 11; i >= 0; --i) {
        expected += " xmlns:ns" + std::to_string(i) +
                    "=\"urn:" + std::string(1, static_cast<char>('z' - i)) + "\"";
    }
    EXPECT_EQ(stream.startTag("urn:z", "Doc"), expected);
}

// The stream escapes through the kernel that the service shares (tested in tests/markup): every
// byte value alone and framed comes out as the plain walk writes it.
TEST(XmlStreamEscape, EscapesAsTheSharedKernel) {
    // A literal expectation, since the loop below only shows that two implementations agree with
    // each other.
    EXPECT_EQ(XmlStream::escapeXml("50% <a & 'b'>"), "50&#x25; &lt;a &amp; &apos;b&apos;&gt;");
    for (int byte = 0; byte < 256; ++byte) {
        const std::string framed =
            std::string(40, 'x') + std::string(1, static_cast<char>(byte)) + std::string(40, 'y');
        EXPECT_EQ(XmlStream::escapeXml(framed), Markup::escapeXmlPortable(framed))
            << "byte " << byte;
    }
}

} // namespace
